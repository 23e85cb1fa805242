// The listening socket and the accept loop.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "server/connections.hpp"
#include "server/descriptors.hpp"
#include "server/dispatch.hpp"
#include "server/steering.hpp"
#include "server/stop.hpp"

namespace server {

enum class PortError { invalid = 1, unknownService };
std::error_code make_error_code(PortError e);

// A decimal port from 0 to 65535 (an optional + sign allowed; empty counts as 0) or a TCP
// service name the system knows; else a PortError.
using PortResult = base::Result<int>;
PortResult resolvePort(std::string_view port);

// `count` sockets listening on every local address at `port`, one for each event loop; the
// system spreads the incoming connections over them, so that a connection wakes only the
// loop that takes it. Each is one IPv6 socket that also takes IPv4, or an IPv4 socket where
// the system has no IPv6, with address re-use on, the system's largest backlog, and Nagle
// off with keep-alive on, which accepted connections inherit. Port "0" gives them all the
// one port the system chose. The port is this process's alone: opening fails at "bind"
// with EADDRINUSE when anything listens on it already, another program or another server
// like this one; of two servers like this one opening it at the same moment, one fails.
// A failure names the call that failed: "lookup", "socket", "bind", "listen".
struct Listeners {
  std::vector<base::UniqueFd> fds;  // `count` of them, at least one
  base::UniqueFd portClaim;         // keeps the port this process's while it is open
};
using ListenResult = base::Result<Listeners>;
ListenResult openListeners(std::string_view port, unsigned count);

// The port `listener` is bound to, or 0 when it cannot be told.
int boundPort(int listener);

// "listen tcp :PORT: STEP: REASON", the text that follows "Error listening:", for a failed
// `result`.
std::string listenErrorText(std::string_view port, const ListenResult& result);

// The pause after accepts that failed (for lack of resources, or any error that is not a
// connection aborted before it was taken), shared by the accept loops of
// all threads: the first loop to fail reports and sets the pause, the others wait it out
// without reporting, so the report's pace does not grow with the number of threads.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Step {
    bool report;            // whether this failure is the one to report
    Clock::duration pause;  // how long to wait before the next accept
  };
  Step failed(Clock::time_point now = Clock::now());
  void succeeded(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::chrono::milliseconds backoff_{0};  // guarded by mutex_
  Clock::time_point until_{};             // guarded by mutex_
  std::atomic<bool> active_{false};       // whether a pause has been set since the last reset
};

// Accepts connections on `listener`, the listener of loop number `loop` (owned by the
// caller), until `stop` (when given) is requested, giving each a task of its own on this
// loop's executor and telling `steering` of it. A failed accept is reported on standard
// output and followed by a pause that grows while the failures last (a connection aborted
// before it was taken is skipped at once). An exception is written on standard error and
// the loop goes on after the same pause; one that ends a connection's task is written there
// as "Error in connection: WHAT" and ends that connection alone. To stop a loop that waits for a
// connection, request the stop and shut the listener's reading side down, which wakes it.
// Each connection is a member of `connections`, when given, the table of this loop; and is
// admitted by `guard`, when given, which may close idle connections to make room for it, or
// refuse it (a reset, nothing logged). An accept that fails for lack of descriptors has the
// guard close the longest-idle connection before the pause.
asio::awaitable<void> acceptLoop(int listener, Services& services, AcceptBackoff& backoff,
                                 ConnectionSteering& steering, unsigned loop,
                                 StopSignal* stop = nullptr, ConnectionTable* connections = nullptr,
                                 DescriptorGuard* guard = nullptr);

}  // namespace server

template <>
struct std::is_error_code_enum<server::PortError> : std::true_type {};
