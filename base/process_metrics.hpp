// The figures of the process itself that every operator's dashboard starts from, under the
// names Prometheus' client libraries give them: start time, CPU time, resident memory, open
// and allowed descriptors. Read from the system when the page is asked for.
#pragma once

#include <cstdint>
#include <string>

namespace base::metrics {

struct ProcessFigures {
  double startTimeSeconds = 0;  // since the epoch
  double cpuSeconds = 0;        // user and system
  std::uint64_t residentBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;  // the soft limit on open files
};

// The figures now; one the system cannot tell is 0.
ProcessFigures readProcessFigures();

// process_start_time_seconds, process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds and process_max_fds, in the text format.
void appendProcessMetrics(std::string& out);

}  // namespace base::metrics
