// Tests of the throttle of repeated lines, on a clock the test moves: each case is a script
// of lines offered and summaries asked for, with what each step writes.
#include "base/throttled_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds at;
  const char* key;  // nullptr: ask for the summaries due
  const char* line;
  std::vector<std::string> written;
};

void play(const std::vector<Step>& script) {
  ThrottledLines lines(10s);
  const ThrottledLines::Clock::time_point start{};
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step& step = script[i];
    SCOPED_TRACE("step " + std::to_string(i));
    std::vector<std::string> written;
    if (step.key == nullptr) {
      written = lines.due(start + step.at);
    } else if (auto line = lines.offer(step.key, step.line, start + step.at)) {
      written.push_back(*line);
    }
    EXPECT_EQ(written, step.written);
  }
}

TEST(ThrottledLinesTest, FirstLineAtOnceTheRestCountedUntilThePeriodEnds) {
  play({
      {0ms, "a", "a: refused 1", {"a: refused 1"}},
      {1ms, "a", "a: refused 2", {}},
      {5s, "a", "a: refused 3", {}},
      {9999ms, nullptr, nullptr, {}},
      {10s, nullptr, nullptr, {"a: refused 3 (x2 in 10 s)"}},
      // A new period opened with the summary: the next line waits for its end.
      {11s, "a", "a: refused 4", {}},
      {20s, nullptr, nullptr, {"a: refused 4 (x1 in 10 s)"}},
      // A period without lines forgets the key: the next line is written at once.
      {30s, nullptr, nullptr, {}},
      {31s, "a", "a: refused 5", {"a: refused 5"}},
  });
}

TEST(ThrottledLinesTest, KeysAreThrottledApart) {
  play({
      {0ms, "a refused", "a: refused", {"a: refused"}},
      {1ms, "a timeout", "a: timed out", {"a: timed out"}},
      {2ms, "b refused", "b: refused", {"b: refused"}},
      {3ms, "a refused", "a: refused", {}},
      {10s, nullptr, nullptr, {"a: refused (x1 in 10 s)"}},
  });
}

TEST(ThrottledLinesTest, LineAfterThePeriodWithoutSummaryAskedFor) {
  play({
      {0ms, "a", "a 1", {"a 1"}},
      // Nothing kept back: the period's end lets the next line through.
      {12s, "a", "a 2", {"a 2"}},
      {13s, "a", "a 3", {}},
      {14s, "a", "a 4", {}},
      // The summary comes with the next line; that line opens the next period's count.
      {25s, "a", "a 5", {"a 4 (x2 in 10 s)"}},
      {35s, nullptr, nullptr, {"a 5 (x1 in 10 s)"}},
  });
}

}  // namespace
}  // namespace base
