// Tests of the process figures against what the test itself can tell of its process.
#include "base/process_metrics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace base::metrics {
namespace {

TEST(ProcessMetricsTest, FiguresFollowTheProcess) {
  const ProcessFigures before = readProcessFigures();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ProcessFigures opened = readProcessFigures();
  ::close(fd);
  EXPECT_EQ(opened.openFds, before.openFds + 1);
  EXPECT_GE(before.openFds, 3u);  // standard input, output and error at least

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started before now, and not long before: this test runs for seconds.
  EXPECT_LE(before.startTimeSeconds, now + 1);
  EXPECT_GT(before.startTimeSeconds, now - 600);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(before.maxFds, limit.rlim_cur);
  EXPECT_GT(before.residentBytes, 1024u * 1024u);
  EXPECT_GE(opened.cpuSeconds, before.cpuSeconds);
}

TEST(ProcessMetricsTest, TextHasTheFiveStandardMetrics) {
  std::string out;
  appendProcessMetrics(out);
  for (const char* line :
       {"# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds ",
        "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total ",
        "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes ",
        "# TYPE process_open_fds gauge\nprocess_open_fds ",
        "# TYPE process_max_fds gauge\nprocess_max_fds "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
}  // namespace base::metrics
