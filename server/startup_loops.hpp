// The running server's threads and its stop: the event loops and the order in which they and
// the threads posting into them stop, where the log goes, the handling of SIGHUP, SIGTERM and
// SIGINT, and the periodic summary of failed peer exchanges. runServer (server/startup.cpp)
// makes these and hands them what they act on.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "index/store.hpp"
#include "query/flooding.hpp"
#include "query/peer_client.hpp"
#include "server/connections.hpp"
#include "server/reload.hpp"
#include "server/steering.hpp"
#include "server/stop.hpp"

namespace server {

// Where the log goes: a file, opened again on SIGHUP, or standard output, kept as it is.
struct LogTarget {
  std::string path;
  bool standardOutput() const;

  // Opens the log there; returns the failure of the open, if any.
  std::error_code open(base::Log& log) const;
  // Opens the file again (log rotation); with standard output, does nothing and succeeds.
  std::error_code reopen(base::Log& log) const;
};

// The event loops, the threads that run them, and the two kinds of thread that post into
// them: the store's writer, which posts the outcome of each change into the loop of the
// request that made it, and the peer client's name lookups, which post only into the loop
// of an exchange still waiting for them. Whichever way runServer ends (SIGTERM or SIGINT, a
// failed start), they stop in this order, in stop() and nowhere else:
//   1. every loop stops, and the threads that ran them are joined: no handler runs again;
//   2. the store's writer writes the changes queued and is joined; it hands their outcomes
//      to loops that are still there, where they never run;
//   3. the peer client's lookups are closed: a lookup that ends later posts nothing;
//   4. the tasks still in the loops (connections cut at the stop's bound, the outcomes of
//      step 2, the accept loops) are destroyed, while everything they use is still there:
//      runServer stops the loops before it lets go of the connection tables, the flooding
//      and the rest.
// The loops themselves go with this object, after the objects made on them.
class EventLoops {
 public:
  EventLoops(unsigned count, std::unique_ptr<nodes::Store> store, query::PeerClient& peerClient);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  ~EventLoops() { stop(); }

  unsigned size() const { return static_cast<unsigned>(loops_.size()); }
  asio::io_context& operator[](unsigned i) { return *loops_[i]; }
  nodes::Store* store() const { return store_.get(); }

  // Runs the first loop on this thread and each other one on a thread of its own, until
  // they are stopped.
  void run(ConnectionSteering& steering);

  // Makes every loop's run() return; callable from a task of one of them.
  void stopRunning();

  // The stop, in the order above; once stopped, a second call does nothing more.
  void stop();

 private:
  // An event loop whose pending tasks can be destroyed before the loop itself.
  struct Loop : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  std::unique_ptr<nodes::Store> store_;
  query::PeerClient& peerClient_;  // made before this object, and so gone after it
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::jthread> threads_;
};

// What an orderly stop acts on.
struct Stopping {
  const LogTarget& logTarget;
  StopSignal& stop;
  const std::vector<base::UniqueFd>& listeners;
  asio::ip::tcp::acceptor& metricsListener;
  EventLoops& loops;
  std::vector<std::unique_ptr<ConnectionTable>>& connections;  // one table per loop
};

// SIGHUP reopens the log and reads the configuration again. SIGTERM and SIGINT stop
// accepting, give the connections in flight up to kStopGrace to finish, then stop every
// loop, so that runServer returns and the process exits with status 0. A reply still being
// written then is cut, and its connection reset. Ends early, doing nothing more, when the
// wait on `signals` fails.
asio::awaitable<void> handleSignals(asio::signal_set& signals, Reloader& reloader,
                                    Stopping& stopping);

// The failed exchanges with peers kept back from standard error, counted once their
// period ends; until the stop is requested.
asio::awaitable<void> writeFailureSummaries(query::Flooding& flooding, const StopSignal& stop);

}  // namespace server
