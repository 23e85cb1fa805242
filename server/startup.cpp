// Start-up in the order the server promises: log file, configuration, listener, the
// listening line, then the accept loop on a pool of threads, one per core.
#include "server/startup.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "base/log.hpp"
#include "base/socket_options.hpp"
#include "index/index_metrics.hpp"
#include "index/nodes.hpp"
#include "index/store.hpp"
#include "query/flooding.hpp"
#include "query/peer_client.hpp"
#include "query/peer_proof.hpp"
#include "query/query_metrics.hpp"
#include "server/config.hpp"
#include "server/config_check.hpp"
#include "server/descriptors.hpp"
#include "server/discovery.hpp"
#include "server/link_serve.hpp"
#include "server/listener.hpp"
#include "server/metrics_http.hpp"
#include "server/protection.hpp"
#include "server/reload.hpp"
#include "server/server_metrics.hpp"
#include "server/stop.hpp"

namespace server {
namespace {

// Whether the socket `fd` is listening (SO_ACCEPTCONN).
bool acceptsConnections(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// A peer that has gone makes a write fail with EPIPE instead of killing the process.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// The shell's default limit on open files would cap the connections served at once.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The descriptors the process may open, as far as a number can say it.
std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max() / 2;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The descriptors the process holds for itself with `threads` event loops.
std::size_t fixedDescriptors(unsigned threads) {
  return base::kDescriptorsPerLoop * threads + base::kDescriptorsOfTheProcess;
}

// Where the log goes: a file, opened again on SIGHUP, or standard output, kept as it is.
struct LogTarget {
  std::string path;
  bool standardOutput() const { return path == kLogToStandardOutput; }

  std::error_code open(base::Log& log) const {
    return standardOutput() ? log.openDuplicate(STDOUT_FILENO) : log.open(path.c_str());
  }
  std::error_code reopen(base::Log& log) const {
    return standardOutput() ? std::error_code() : log.reopen(path.c_str());
  }
};

// One thread per core the process may run on (a CPU affinity mask narrows it), fewer when
// the limit on open files is so low that the loops' own descriptors would take much of it.
unsigned threadCount() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // The smaller of the two is at most `cores`, so it fits.
    cores =
        static_cast<unsigned>(std::min<rlim_t>(cores, limit.rlim_cur / base::kOpenFilesPerLoop));
  }
  return cores == 0 ? 1 : cores;
}

// "Unable to open store: PATH: REASON", the one line that says why a store was refused.
void printStoreFailure(std::string_view path, std::string_view reason) {
  base::printErr({"Unable to open store: ", path, ": ", reason, "\n"});
}

// The store that `path` names, opened and loaded into `table` (its writer is started once
// the guard is made); or nothing, with the reason printed on standard error.
std::unique_ptr<nodes::Store> openStore(const std::string& path, nodes::Sync sync,
                                        nodes::NodeTable& table) {
  if (path.empty()) {
    printStoreFailure(path, "the file name is empty");
    return nullptr;
  }
  base::Result<std::unique_ptr<nodes::Store>> opened = nodes::Store::open(path, sync);
  if (!opened) {
    printStoreFailure(path, opened.failure().message());
    return nullptr;
  }
  const base::Result<nodes::StoreCounts> loaded = (*opened)->load(table);
  if (!loaded) {
    printStoreFailure(path, loaded.failure().message());
    return nullptr;
  }
  base::processLog().entry({"Loaded store ", path, ": ", std::to_string(loaded->nodes), " nodes, ",
                            std::to_string(loaded->files), " files\n"});
  return std::move(*opened);
}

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
  EventLoops(unsigned count, std::unique_ptr<nodes::Store> store, query::PeerClient& peerClient)
      : store_(std::move(store)), peerClient_(peerClient) {
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(1));
  }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  ~EventLoops() { stop(); }

  unsigned size() const { return static_cast<unsigned>(loops_.size()); }
  asio::io_context& operator[](unsigned i) { return *loops_[i]; }
  nodes::Store* store() const { return store_.get(); }

  // Runs the first loop on this thread and each other one on a thread of its own, until
  // they are stopped.
  void run(ConnectionSteering& steering) {
    for (unsigned i = 1; i < size(); ++i) {
      threads_.emplace_back([&steering, &loop = *loops_[i], i] {
        steering.runsHere(i);
        loop.run();
      });
    }
    steering.runsHere(0);
    loops_[0]->run();
  }

  // Makes every loop's run() return; callable from a task of one of them.
  void stopRunning() {
    for (auto& loop : loops_) loop->stop();
  }

  // The stop, in the order above; once stopped, a second call does nothing more.
  void stop() {
    stopRunning();
    threads_.clear();
    store_.reset();
    peerClient_.close();
    for (auto& loop : loops_) loop->shutdown();
  }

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

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// For log rotation: a log that cannot be reopened goes on in the old file, and says so
// there and on standard error, where the operator who rotated it looks.
void reopenLog(const LogTarget& target) {
  if (std::error_code failed = target.reopen(base::processLog())) {
    base::processLog().print({"Unable to reopen log file:", failed.message()});
    base::printErr({"Unable to reopen log file: open ", target.path, ": ", failed.message(),
                    "; the log goes on in the file it had\n"});
  }
}

// SIGHUP reopens the log and reads the configuration again. SIGTERM and SIGINT stop
// accepting, give the connections in flight up to kStopGrace to finish, then stop every
// loop, so that runServer returns and the process exits with status 0. A reply still being
// written then is cut, and its connection reset.
asio::awaitable<void> handleSignals(asio::signal_set& signals, Reloader& reloader,
                                    Stopping& stopping) {
  for (;;) {
    auto waiting = signals.async_wait(asTuple);
    auto [error, number] = co_await std::move(waiting);
    if (error) co_return;
    if (number != SIGHUP) break;
    reopenLog(stopping.logTarget);
    reloader.reload();
  }
  stopping.stop.request();
  // Refuses new connections and wakes every accept loop, which then sees the request.
  for (const base::UniqueFd& listener : stopping.listeners) ::shutdown(listener.get(), SHUT_RD);
  std::error_code ignored;
  stopping.metricsListener.close(ignored);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer poll(executor);
  const auto deadline = std::chrono::steady_clock::now() + base::kStopGrace;
  // A link served here is a connection, but no work in flight while no query is served on it.
  while ((stopping.stop.acceptLoops() > 0 || metrics::connectionsOpen() > idleLinks()) &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(base::kStopPollPeriod);
    auto waited = poll.async_wait(asTuple);
    co_await std::move(waited);
  }
  for (auto& table : stopping.connections) table->resetServing();
  stopping.loops.stopRunning();
}

// The failed exchanges with peers kept back from standard error, counted once their
// period ends.
asio::awaitable<void> writeFailureSummaries(query::Flooding& flooding, const StopSignal& stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  while (!stop.requested()) {
    tick.expires_after(base::kPeerFailureSummaryCheck);
    auto waited = tick.async_wait(asTuple);
    co_await std::move(waited);
    flooding.writeFailureSummaries();
  }
}

}  // namespace

int runServer(const Invocation& invocation, const base::ExchangeLimits& peerLimits,
              std::size_t clientAddresses, std::chrono::milliseconds summaryPeriod) {
  const std::string& configPath = invocation.configPath;
  const std::string_view logPath = invocation.logPath;
  ignoreBrokenPipes();
  raiseOpenFileLimit();

  base::Log& log = base::processLog();
  const LogTarget logTarget{std::string(logPath)};
  if (std::error_code error = logTarget.open(log)) {
    base::writeEntry(STDERR_FILENO,
                     {"Unable to open log file:", "open ", logPath, ": ", error.message()});
    return 1;
  }

  ConfigRead loaded = loadConfig(configPath);
  if (!loaded.config) {
    // A file written for this server does not leave it running without what it asks for.
    if (const std::optional<std::string> key = keyRefusingEmptyStart(loaded)) {
      base::printErr({configFailureText(configPath, loaded.config),
                      "; not starting, as the file names \"", *key, "\"\n"});
      log.close();
      return 1;
    }
    // The server still starts, with the empty configuration; this line says why.
    base::printErr({configFailureText(configPath, loaded.config),
                    "; starting with the empty configuration\n"});
  }
  globalConfig = std::move(loaded.config).valueOr({});

  // With a peer key, forwarded queries are signed and those received checked; a key that
  // cannot be read ends start-up, as a server of the network would otherwise go unproven.
  std::shared_ptr<const query::ProofSigner> signer;
  std::optional<query::ProofChecker> proofs;
  if (globalConfig.PeerKey || globalConfig.PeerKeyAccepted) {
    base::Result<std::shared_ptr<const query::PeerKeys>> keys =
        globalConfig.PeerKey
            ? query::readPeerKeys(*globalConfig.PeerKey, globalConfig.PeerKeyAccepted)
            : base::Result<std::shared_ptr<const query::PeerKeys>>(
                  base::fail(std::make_error_code(std::errc::invalid_argument), "check",
                             "peer_key_accepted needs peer_key"));
    if (!keys) {
      base::printErr({configPath, ": peer key: ", keys.failure().message(), "; not starting\n"});
      log.close();
      return 1;
    }
    signer = std::make_shared<const query::ProofSigner>(*keys);
    proofs.emplace(*keys);
  }

  // The table is whole before the listener opens: with a store, what the store holds.
  nodes::NodeTable nodeTable;
  std::unique_ptr<nodes::Store> store;
  if (globalConfig.Store) {
    const auto sync = globalConfig.Sync == Sync::full ? nodes::Sync::full : nodes::Sync::normal;
    store = openStore(*globalConfig.Store, sync, nodeTable);
    if (!store) {
      log.close();
      return 1;
    }
  }

  // One event loop per thread, each with a listener and an accept loop of its own: a
  // connection lives on the thread whose listener the system gave it to, so serving it
  // takes no lock of the event loop's and wakes no other thread.
  const unsigned threads = threadCount();
  ListenResult listeners = openListeners(globalConfig.Port, threads);
  if (!listeners) {
    base::printOut({"Error listening: ", listenErrorText(globalConfig.Port, listeners), "\n"});
    log.close();
    return 1;
  }

  // Under a bound on the reply bytes queued for clients, each accepted socket inherits a
  // modest send buffer from its listener, so that unread replies hold little of the host's
  // TCP memory.
  if (globalConfig.Limits && globalConfig.Limits->client_reply_bytes) {
    for (const base::UniqueFd& listener : listeners->fds) {
      base::setSocketOption(listener.get(), SOL_SOCKET, SO_SNDBUF, base::kClientSendBuffer);
    }
  }

  // The first loop also takes the signals and the metrics listener. The connection tables
  // outlive the loops, whose connection tasks leave them when destroyed.
  std::vector<std::unique_ptr<ConnectionTable>> connections;
  std::vector<ConnectionTable*> tables;
  for (unsigned i = 0; i < threads; ++i) {
    connections.push_back(std::make_unique<ConnectionTable>());
    tables.push_back(connections.back().get());
  }
  // With the protections on, connections being served are shed too when descriptors run short.
  const bool protectionsOn = globalConfig.Owners.has_value() || globalConfig.Trusted.has_value() ||
                             globalConfig.Limits.has_value();
  metrics::sheddingOn.store(protectionsOn, std::memory_order_relaxed);
  DescriptorGuard descriptors(
      std::move(tables), connectionShare(openFileLimit(), fixedDescriptors(threads)),
      globalConfig.Limits ? globalConfig.Limits->connections_per_address : std::nullopt,
      protectionsOn, globalConfig.Limits ? globalConfig.Limits->client_reply_bytes : std::nullopt);
  // The exchanges with peers, which the flooding makes. Made before the loops and so gone
  // after them: the connection tasks a loop destroys hold replies against its budget.
  query::PeerClient peerClient(base::kPeerRepliesMaxBytes, signer);
  // The store goes with the loops, which its writer posts into.
  EventLoops loops(threads, std::move(store), peerClient);
  // Taken before the listening line, so that a signal sent once the line is out is handled
  // (it waits in the set until its handler runs), never the default action that ends the
  // process.
  asio::signal_set signals(loops[0], SIGHUP, SIGTERM, SIGINT);

  asio::ip::tcp::acceptor metricsListener(loops[0]);
  if (globalConfig.Metrics) {
    if (std::error_code error = openMetricsListener(metricsListener, *globalConfig.Metrics)) {
      base::printOut(
          {"Error listening for metrics: ", *globalConfig.Metrics, ": ", error.message(), "\n"});
      log.close();
      return 1;
    }
  }
  const std::vector<std::string> peers = globalConfig.Peers.value_or(std::vector<std::string>{});
  std::optional<Guard> guard;
  if (auto settings = protectionSettings(globalConfig.Owners, globalConfig.Trusted,
                                         globalConfig.Limits, peers)) {
    settings->addressCapacity = clientAddresses;
    if (proofs) {
      settings->peerRule =
          globalConfig.PeerKeyTransition ? PeerRule::signedOrAddress : PeerRule::signedOnly;
    }
    settings->forwards = settings->forwards || globalConfig.Discover.has_value();
    guard.emplace(std::move(*settings));
    guard->restore(nodeTable);  // what the store held counts as registered through the guard
  }
  // With summary routing, what each peer may hold within a few hops (before the metrics page).
  std::unique_ptr<query::Summaries> summaries;
  if (globalConfig.Routing == Routing::summaries) {
    summaries = std::make_unique<query::Summaries>(globalConfig.Hostname + ":" + globalConfig.Port,
                                                   peers, nodeTable, summaryPeriod);
  }
  // The store's writer judges with the guard; it starts before any request.
  if (nodes::Store* opened = loops.store()) opened->start(nodeTable, guard ? &*guard : nullptr);
  StopSignal stop;
  if (globalConfig.Metrics) {
    MorePage more;
    if (guard || proofs || summaries) {
      more = [&guard, &proofs, &signer, &summaries] {
        std::string page = guard ? guard->exposition() : std::string();
        if (proofs) page += query::proofExposition(*proofs, *signer);
        if (summaries) page += summaries->exposition();
        return page;
      };
    }
    // Ready while the listener accepts and the store, loaded before, still writes; not once
    // the stop has begun, so that no new client is sent here.
    const int listening = listeners->fds[0].get();
    Readiness ready = [&stop, listening] {
      return !stop.requested() && acceptsConnections(listening) &&
             nodes::metrics::storeStopped.value() == 0;
    };
    asio::co_spawn(loops[0], serveMetrics(metricsListener, std::move(more), std::move(ready)),
                   asio::detached);
  }
  if (resolvePort(globalConfig.Port).valueOr(-1) == 0) {
    // The listening line names the configured text; this one the port a client needs. It
    // comes first, so that whoever waits for the listening line finds it written.
    base::printErr(
        {"Port chosen by the system: ", std::to_string(boundPort(listeners->fds[0].get())), "\n"});
  }
  base::printOut({"Server listening on port ", globalConfig.Port, "\n"});

  const auto forwarding = globalConfig.Forwarding == Forwarding::parallel
                              ? query::ForwardingMode::parallel
                              : query::ForwardingMode::sequential;
  // With the protections on, ids step by random amounts, so that no client predicts them.
  const auto idSteps = guard ? query::IdSteps::random : query::IdSteps::one;
  query::Flooding flooding(
      query::Neighbourhood{globalConfig.Hostname + ":" + globalConfig.Port, peers}, nodeTable,
      peerClient, query::runUniqueFirstId(idSteps), peerLimits, forwarding, idSteps);
  flooding.routeBy(summaries.get());
  Services services{nodeTable, &flooding, guard ? &*guard : nullptr, loops.store(),
                    proofs ? &*proofs : nullptr};
  services.summaries = summaries.get();
  if (globalConfig.PeerLinks == PeerLinks::kept) {
    // Before the loops run: no exchange has started.
    peerClient.keepLinks(globalConfig.Hostname + ":" + globalConfig.Port);
    services.keepsLinks = true;
    metrics::linksOn.store(true, std::memory_order_relaxed);
  }
  PeerSet peerSet(flooding, guard ? &*guard : nullptr, peers, forwarding, summaries.get());
  PeerDiscovery discovery(globalConfig.Discover, globalConfig.Port, peerSet);
  Reloader reloader(configPath, globalConfig, peerSet, discovery);

  AcceptBackoff backoff;
  ConnectionSteering steering(listeners->fds[0].get(), threads, loops[0].get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    auto accepting = acceptLoop(listeners->fds[i].get(), services, backoff, steering, i, &stop,
                                connections[i].get(), &descriptors);
    asio::co_spawn(loops[i], std::move(accepting), asio::detached);
  }
  Stopping stopping{logTarget, stop, listeners->fds, metricsListener, loops, connections};
  asio::co_spawn(loops[0], handleSignals(signals, reloader, stopping), asio::detached);
  asio::co_spawn(loops[0], writeFailureSummaries(flooding, stop), asio::detached);
  asio::co_spawn(loops[0], discovery.run(stop), asio::detached);
  if (summaries) {
    auto stopped = [&stop] { return stop.requested(); };
    asio::co_spawn(loops[0], summaries->pullEvery(peerClient, stopped), asio::detached);
  }

  loops.run(steering);
  // Before anything the loops' tasks use goes.
  loops.stop();
  return 0;
}

int checkConfig(const Invocation& invocation) {
  const std::string& configPath = invocation.configPath;
  const ConfigRead read = readConfigKeys(configPath);
  for (const std::string& note : unknownKeyNotes(read.keys)) {
    base::printErr({configPath, ": ", note, "\n"});
  }
  const ConfigResult& result = read.config;
  if (!result) {
    base::printErr({configFailureText(configPath, result), "\n"});
    return 1;
  }
  if (const std::optional<std::string> refusal = startRefusal(*result)) {
    base::printErr({configPath, ": ", *refusal, "\n"});
    return 1;
  }
  base::printOut({encodeConfig(*result), "\n"});
  if (!result->Store) return 0;
  const std::string& path = *result->Store;
  if (const std::optional<std::string> refusal = storePlaceRefusal(path)) {
    printStoreFailure(path, *refusal);
    return 1;
  }
  const base::Result<std::optional<nodes::StoreCounts>> counted = nodes::Store::count(path);
  if (!counted) {
    printStoreFailure(path, counted.failure().message());
    return 1;
  }
  if (!*counted) {
    base::printOut({"Store ", path, ": no file yet\n"});
    return 0;
  }
  base::printOut({"Store ", path, ": ", std::to_string((*counted)->nodes), " nodes, ",
                  std::to_string((*counted)->files), " files\n"});
  return 0;
}

}  // namespace server
