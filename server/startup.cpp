// Start-up in the order the server promises: log file, configuration, listener, the
// listening line, then the accept loop on a pool of threads, one per core.
#include "server/startup.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "index/nodes.hpp"
#include "query/flooding.hpp"
#include "server/config.hpp"
#include "server/listener.hpp"

namespace server {
namespace {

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

void writeError(std::string_view text) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

constexpr const char* kConfigPath = "./config.json";

// One thread per core the process may run on (a CPU affinity mask narrows it).
unsigned threadCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

int runServer(const base::ExchangeLimits& peerLimits) {
  ignoreBrokenPipes();
  raiseOpenFileLimit();

  base::Log& log = base::processLog();
  if (std::error_code error = log.open("logfile.txt")) {
    base::writeEntry(STDERR_FILENO,
                     {"Unable to open log file:", "open logfile.txt: ", error.message()});
    return 1;
  }

  ConfigResult loaded = loadConfig(kConfigPath);
  if (loaded.error) {
    // The server still starts, with the empty configuration; this line says why.
    writeError(configFailureText(kConfigPath, loaded) +
               "; starting with the empty configuration\n");
  }
  globalConfig = std::move(loaded.config);

  ListenResult listener = openListener(globalConfig.Port);
  if (listener.error) {
    base::printOut({"Error listening: ", listenErrorText(globalConfig.Port, listener), "\n"});
    log.close();
    return 1;
  }
  base::printOut({"Server listening on port ", globalConfig.Port, "\n"});

  nodes::NodeTable nodeTable;
  const auto forwarding = globalConfig.Forwarding == Forwarding::parallel
                              ? query::ForwardingMode::parallel
                              : query::ForwardingMode::sequential;
  query::Flooding flooding(
      query::Neighbourhood{globalConfig.Hostname + ":" + globalConfig.Port,
                           globalConfig.Peers.value_or(std::vector<std::string>{})},
      nodeTable, query::runUniqueFirstId(), peerLimits, forwarding);
  Services services{nodeTable, &flooding};

  // One event loop per thread, each with an accept loop of its own on the shared listener:
  // a connection lives on the thread that accepted it, so serving it takes no lock of the
  // event loop's and wakes no other thread.
  const unsigned threads = threadCount();
  AcceptBackoff backoff;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    asio::co_spawn(*loops.back(), acceptLoop(listener.fd.get(), services, backoff), asio::detached);
  }
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loop = *loops[i]] { loop.run(); });
  loops[0]->run();
  return 0;
}

int checkConfig() {
  const ConfigResult result = readConfig(kConfigPath);
  if (result.error) {
    writeError(configFailureText(kConfigPath, result) + "\n");
    return 1;
  }
  base::printOut({encodeConfig(result.config), "\n"});
  return 0;
}

}  // namespace server
