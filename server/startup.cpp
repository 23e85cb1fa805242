// Start-up in the order the server promises: log file, configuration, listener, the
// listening line, then the accept loop on a pool of threads, one per core.
#include "server/startup.hpp"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "index/nodes.hpp"
#include "query/flooding.hpp"
#include "server/config.hpp"
#include "server/listener.hpp"
#include "server/log.hpp"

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

unsigned threadCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

int runServer() {
  ignoreBrokenPipes();
  raiseOpenFileLimit();

  Log& log = processLog();
  if (std::error_code error = log.open("logfile.txt")) {
    writeEntry(STDERR_FILENO, {"Unable to open log file:", "open logfile.txt: ", error.message()});
    return 1;
  }

  globalConfig = loadConfig("./config.json").config;

  ListenResult listener = openListener(globalConfig.Port);
  if (listener.error) {
    printOut({"Error listening: ", listenErrorText(globalConfig.Port, listener), "\n"});
    log.close();
    return 1;
  }
  printOut({"Server listening on port ", globalConfig.Port, "\n"});

  nodes::NodeTable nodeTable;
  query::Flooding flooding(globalConfig, nodeTable, query::runUniqueFirstId());
  Services services{nodeTable, &flooding};

  const unsigned threads = threadCount();
  asio::io_context io(static_cast<int>(threads));
  asio::co_spawn(io, acceptLoop(listener.fd.get(), services), asio::detached);
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  return 0;
}

}  // namespace server
