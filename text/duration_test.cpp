// Tests of duration text at each unit boundary, with fractions and negative durations.
#include "text/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using std::chrono::nanoseconds;

// Checks duration text against a table of nanosecond counts, with rows on both sides of each
// change of unit, and checks that appending leaves earlier text in place. The counts are plain
// 64-bit integers, so the table can name the exact ends of their range.
struct DurationCase {
  std::int64_t ns;
  std::string_view text;
};

TEST(DurationText, Values) {
  constexpr std::int64_t kUs = 1'000;
  constexpr std::int64_t kMs = 1'000'000;
  constexpr std::int64_t kS = 1'000'000'000;
  constexpr std::int64_t kM = 60 * kS;
  constexpr std::int64_t kH = 60 * kM;
  // As an example, 2 * kM + 3'500'000'000 is 123.5 seconds: 123 % 60 leaves 3 and 123 / 60 gives
  // 2, hence "2m3.5s". The lowest count has a magnitude one above the highest, so its text ends in
  // 808, not 807.
  const DurationCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {kUs, "1\xc2\xb5s"},
      {12'500, "12.5\xc2\xb5s"},
      {kUs + 1, "1.001\xc2\xb5s"},
      {kMs - 1, "999.999\xc2\xb5s"},
      {kMs, "1ms"},
      {kMs + 1, "1.000001ms"},
      {1'500'000, "1.5ms"},
      {kS - 1, "999.999999ms"},
      {kS, "1s"},
      {kS + 1, "1.000000001s"},
      {kM - 1, "59.999999999s"},
      {kM, "1m0s"},
      {2 * kM + 3'500'000'000, "2m3.5s"},
      {kH - 1, "59m59.999999999s"},
      {kH, "1h0m0s"},
      {kH + kS, "1h0m1s"},
      {25 * kH, "25h0m0s"},
      {-1, "-1ns"},
      {-1'500'000'000, "-1.5s"},
      {-kH, "-1h0m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(text::durationText(nanoseconds(c.ns)), c.text) << c.ns << "ns";
  }
}

TEST(DurationText, AppendKeepsWhatIsThere) {
  std::string out = "Transfer_Time: ";
  // The microseconds convert implicitly to 12,500,000 nanoseconds, which is 12.5 milliseconds.
  text::appendDuration(out, std::chrono::microseconds(12'500));
  EXPECT_EQ(out, "Transfer_Time: 12.5ms");
}

}  // namespace
