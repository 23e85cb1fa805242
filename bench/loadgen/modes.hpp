// The two modes of p2p-loadgen and what a load run hands to its report.
#pragma once

#include <cstdint>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/stats.hpp"

namespace loadgen {

// Above this share of its threads' time the generator is the bottleneck, not the target.
inline constexpr double kSaturationPercent = 90.0;

// Keeps opt.connections exchanges in flight on its threads for the count or duration asked,
// after the warm-up, and prints the report. 0, or 1 when a count-mode run gave up.
int runLoad(const Options& opt);

// Opens opt.idle connections, prints "IDLE open=...", holds them until opt.hold passes or
// SIGTERM or SIGINT comes, closes them and prints "RESULT mode=idle ...". Returns 0.
int runIdle(const Options& opt);

struct LoadOutcome {
  unsigned threads = 0;
  Stats total;           // of all threads
  double wall = 0;       // seconds measured
  double selfCpu = 0;    // the generator's CPU seconds over them
  double targetCpu = 0;  // the watched processes' CPU seconds over them
  std::uint64_t nextNumber = 0;
  bool gaveUp = false;  // a count-mode run that ran out of time
};

// Prints the RESULT line and the line for people of a load run.
void printLoadReport(const Options& opt, const LoadOutcome& outcome);

}  // namespace loadgen
