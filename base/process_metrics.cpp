// The start time is the kernel's, in clock ticks after boot (/proc/self/stat), added to the
// boot time (/proc/stat); the CPU time comes from getrusage, the resident size from
// /proc/self/statm, the open descriptors from the entries of /proc/self/fd.
#include "base/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/metrics.hpp"

namespace base::metrics {
namespace {

// Gathers five figures about the running process and writes them as metrics text.
// appendProcessMetrics takes one snapshot through readProcessFigures, which uses startTimeSeconds
// and openDescriptors for two of the figures, then hands each figure to appendFigure, which adds
// to the caller's string. A source that cannot be opened, or a call that fails, leaves its figure
// at 0 instead of raising an error. The start time is the only state kept between calls.
double startTimeSeconds() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: count the fields after its end.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first field read is the third of the
  // line; that is why i starts at 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 22) {
      std::from_chars(field.data(), field.data() + field.size(), ticks);
      break;
    }
  }
  std::ifstream system("/proc/stat");
  std::string key;
  unsigned long long bootTime = 0;
  while (system >> key) {
    if (key == "btime") {
      system >> bootTime;
      break;
    }
  }
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (bootTime == 0 || ticksPerSecond <= 0) return 0;
  // With a boot time of 1700000000, 12345 ticks and 100 ticks per second, this gives
  // 1700000123.45.
  return static_cast<double>(bootTime) +
         static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
}

std::uint64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the walk also sees its own descriptor, counts 4 and returns 3. The test
  // for 0 keeps the unsigned subtraction from wrapping.
  return count > 0 ? count - 1 : 0;  // less the one this walk opened
}

void appendFigure(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);  // exact for counts below 10^15
  appendHeader(out, name, type, help);
  out.append(name).append(" ").append(text).append("\n");
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  // Set on the first call only, so later calls skip both /proc reads; concurrent first calls wait
  // for the one that sets it.
  static const double started = startTimeSeconds();  // it never changes
  figures.startTimeSeconds = started;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    figures.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // Both numbers are in pages, and the total size is read only to reach the second: 2560 resident
  // pages of 4096 bytes make 10485760.
  if (statm >> size >> resident) {
    figures.residentBytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  figures.openFds = openDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.maxFds = limit.rlim_cur;
  return figures;
}

void appendProcessMetrics(std::string& out) {
  // One snapshot feeds all the lines below.
  const ProcessFigures f = readProcessFigures();
  appendFigure(out, "process_start_time_seconds", "gauge",
               "Start time of the process since the epoch, in seconds.", f.startTimeSeconds);
  appendFigure(out, "process_cpu_seconds_total", "counter",
               "User and system CPU time spent, in seconds.", f.cpuSeconds);
  appendFigure(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               static_cast<double>(f.residentBytes));
  appendFigure(out, "process_open_fds", "gauge", "Open file descriptors.",
               static_cast<double>(f.openFds));
  appendFigure(out, "process_max_fds", "gauge", "The limit on open file descriptors.",
               static_cast<double>(f.maxFds));
}

}  // namespace base::metrics
