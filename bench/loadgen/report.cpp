// The two lines of a load run: "RESULT mode=load key=value ..." for scripts, then one line
// for people, and the first reply that did not match, if any.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench/loadgen/modes.hpp"

namespace loadgen {
namespace {

// Divides as double to keep the fraction: 1234567 ns becomes "1234.6".
std::string microseconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1000.0);
  return text;
}

std::string millisecondsText(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  return text;
}

}  // namespace

// Works out the totals, rates and quantiles first, so that the line for scripts and the line for
// people show the same figures in different units. Nothing in the outcome is changed.
void printLoadReport(const Options& opt, const LoadOutcome& outcome) {
  const Stats& total = outcome.total;
  const unsigned threads = outcome.threads;
  const double wall = outcome.wall;
  const double selfCpu = outcome.selfCpu;
  const double targetCpu = outcome.targetCpu;
  std::uint64_t errors = 0;
  for (auto e : total.errors) errors += e;

  // A run with no measured time reports 0 instead of dividing by it; the CPU percentages below do
  // the same.
  const double rps = wall > 0 ? static_cast<double>(total.completed) / wall : 0;
  // The share of all generator threads together: 30 CPU seconds over 10 s with 4 threads is 75%,
  // so 100% means that every thread was busy throughout.
  const double cpuPercent = wall > 0 ? 100.0 * selfCpu / (wall * threads) : 0;
  const bool saturated = cpuPercent >= kSaturationPercent;
  const std::uint64_t p50 = total.latency.quantile(0.50);
  const std::uint64_t p90 = total.latency.quantile(0.90);
  const std::uint64_t p99 = total.latency.quantile(0.99);

  std::string line = "RESULT mode=load";
  auto add = [&line](std::string_view key, const std::string& value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  };
  // The format must take exactly one double, as snprintf cannot check a format passed in at run
  // time.
  auto fmt = [](const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  if (!opt.label.empty()) add("label", opt.label);
  add("target", opt.targetText);
  add("threads", std::to_string(threads));
  add("connections", std::to_string(opt.connections));
  add("completed", std::to_string(total.completed));
  add("errors", std::to_string(errors));
  // Every kind gets its key, even at 0, so a script finds the same err_ keys in each run. The
  // names are matched to the counters by index, so both must keep the order of ErrorKind.
  for (std::size_t k = 0; k < kErrorKinds; ++k)
    add(std::string("err_") + kErrorNames[k], std::to_string(total.errors[k]));
  add("wall_s", fmt("%.3f", wall));
  add("rps", fmt("%.1f", rps));
  add("p50_us", microseconds(p50));
  add("p90_us", microseconds(p90));
  add("p99_us", microseconds(p99));
  add("p999_us", microseconds(total.latency.quantile(0.999)));
  add("max_us", microseconds(total.latency.max()));
  add("over_1s", std::to_string(total.latency.countFrom(1'000'000'000)));
  add("cpu_s", fmt("%.3f", selfCpu));
  add("cpu_pct", fmt("%.1f", cpuPercent));
  add("saturated", saturated ? "1" : "0");
  // The target's keys appear only when processes were watched; otherwise a 0 would look like a
  // measurement.
  if (!opt.watch.empty()) {
    add("target_cpu_s", fmt("%.3f", targetCpu));
    // Relative to one core, not divided by threads as cpu_pct is: 15 CPU seconds over 10 s give
    // 150%.
    add("target_cpu_pct", fmt("%.1f", wall > 0 ? 100.0 * targetCpu / wall : 0));
    add("target_cpu_per_req_us",
        fmt("%.2f",
            total.completed > 0 ? 1e6 * targetCpu / static_cast<double>(total.completed) : 0));
  }
  add("next_n", std::to_string(outcome.nextNumber));
  // Present only when the run gave up, so a script must read a missing key as no.
  if (outcome.gaveUp) add("gave_up", "1");
  std::printf("%s\n", line.c_str());

  std::printf("%s: %" PRIu64
              " replies in %.2f s = %.0f req/s; latency p50 %s, p90 %s, p99 %s, "
              "max %s; errors %" PRIu64,
              opt.targetText.c_str(), total.completed, wall, rps, millisecondsText(p50).c_str(),
              millisecondsText(p90).c_str(), millisecondsText(p99).c_str(),
              millisecondsText(total.latency.max()).c_str(), errors);
  if (errors > 0) {
    std::printf(" (");
    bool first = true;
    // Unlike the line above, this names only the kinds that occurred, for example "(reset 2,
    // timeout 1)"; the flag keeps the comma off the first one.
    for (std::size_t k = 0; k < kErrorKinds; ++k) {
      if (total.errors[k] == 0) continue;
      std::printf("%s%s %" PRIu64, first ? "" : ", ", kErrorNames[k], total.errors[k]);
      first = false;
    }
    std::printf(")");
  }
  std::printf(
      "; generator CPU %.0f%% of %u threads%s", cpuPercent, threads,
      saturated ? " - SATURATED: this measures the generator, not the target" : " (not saturated)");
  if (!opt.watch.empty())
    std::printf("; target CPU %.0f%%, %.2f us per request", wall > 0 ? 100 * targetCpu / wall : 0,
                total.completed > 0 ? 1e6 * targetCpu / static_cast<double>(total.completed) : 0);
  std::printf("\n");
  if (!total.firstMismatch.empty()) {
    // Cut to 120 bytes and stripped of line breaks, so that a long reply of several lines still
    // takes one line of output.
    std::string shown = total.firstMismatch.substr(0, 120);
    for (char& c : shown)
      if (c == '\n' || c == '\r') c = ' ';
    std::printf("first mismatching reply: %s\n", shown.c_str());
  }
  // Output to a pipe or file is buffered in full, so the flush hands the report over now and not
  // at exit.
  std::fflush(stdout);
}

}  // namespace loadgen
