// p2p-loadgen: a closed-loop load generator for servers that answer one request per
// connection, on loopback only. Each of its threads (one per core it is allowed to run on)
// keeps its share of the connections in flight: connect, one write of the request, read to
// the end of the stream, close, and straight away the next one. It runs for a count of
// requests or a duration after a warm-up, checks every reply, and prints one key=value line
// ("RESULT ...") for scripts and one line for people. A second mode opens idle connections
// and holds them until it is told to stop.
//
// The options are in options.cpp, the load mode in load.cpp (its report in report.cpp),
// the idle mode in idle.cpp, CPU time, cores and sockets in system.cpp.
#include <signal.h>

#include <optional>

#include "bench/loadgen/modes.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/system.hpp"

int main(int argc, char** argv) {
  std::optional<loadgen::Options> opt = loadgen::parseOptions(argc, argv);
  if (!opt) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  loadgen::raiseOpenFileLimit();
  return opt->idle > 0 ? loadgen::runIdle(*opt) : loadgen::runLoad(*opt);
}
