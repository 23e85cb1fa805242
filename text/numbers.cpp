// Number fields of requests: an optional sign and decimal digits, read from the left, with
// the signed 64-bit bounds standing in for values outside the range.
#include "text/numbers.hpp"

#include <limits>

namespace text {

std::int64_t parseNumberField(std::string_view field) {
  constexpr std::uint64_t kUnsignedMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return 0;

  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Passing 2^64 - 1 settles the field before the rest is looked at.
    if (value > (kUnsignedMax - digit) / 10) return negative ? kMin : kMax;
    value = value * 10 + digit;
  }

  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(kMax);
  if (!negative) return value > kMaxMagnitude ? kMax : static_cast<std::int64_t>(value);
  if (value > kMaxMagnitude) return kMin;  // 2^63 itself is exactly the lower bound
  return -static_cast<std::int64_t>(value);
}

}  // namespace text
