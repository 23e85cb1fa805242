// Tests of number fields: signs, the signed bounds, and the left-to-right reading that lets
// an overflow settle a field before a later character that is not a digit.
#include "text/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct NumberCase {
  std::string field;
  std::int64_t value;
};

TEST(ParseNumberField, Values) {
  const std::string nineteenNines(19, '9');
  const std::string twentyNines(20, '9');
  const NumberCase cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"-0", 0},
      // Not numbers.
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"5-", 0},
      {"12x", 0},
      {"x12", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"1.5", 0},
      // The signed bounds.
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775807", -kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"18446744073709551615", kMax},
      {"-18446744073709551615", kMin},
      {"18446744073709551616", kMax},
      {"-18446744073709551616", kMin},
      {"000000000000000000000000009", 9},
      // Read from the left: an overflow decides before a later non-digit; a non-digit
      // met while the value still fits gives 0.
      {nineteenNines, kMax},
      {nineteenNines + "x", 0},
      {twentyNines, kMax},
      {twentyNines + "x", kMax},
      {"-" + twentyNines + "x", kMin},
      {"+" + twentyNines + "-", kMax},
      {"18446744073709551615x", 0},
      {"18446744073709551616x", kMax},
      {"-18446744073709551616x", kMin},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(text::parseNumberField(c.field), c.value) << '"' << c.field << '"';
  }
}

}  // namespace
