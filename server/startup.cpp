// Start-up in the order the server promises: log file, configuration, listener, the
// listening line, then the accept loop on a pool of threads, one per core; and the check of
// a configuration (--check-config). The loops those threads run, the signals and the
// orderly stop are in server/startup_loops.cpp.
#include "server/startup.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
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
#include "server/listener.hpp"
#include "server/metrics_http.hpp"
#include "server/protection.hpp"
#include "server/reload.hpp"
#include "server/server_metrics.hpp"
#include "server/startup_loops.hpp"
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
