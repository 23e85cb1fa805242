// Duration text: the largest fitting unit below one second, and hours, minutes and seconds
// from one second up, with the fraction written to nanosecond precision.
#include "text/duration.hpp"

#include <cstdint>

namespace text {
namespace {

constexpr std::uint64_t kMicrosecond = 1'000;
constexpr std::uint64_t kMillisecond = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

// Writes `value` backwards into the buffer ending at `end`; returns the new start.
char* putInteger(char* end, std::uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// Writes backwards the `digits` lowest decimal digits of `value` as a fraction, trailing
// zeros dropped and the point left out when nothing remains; `value` loses those digits.
char* putFraction(char* end, std::uint64_t& value, int digits) {
  bool printing = false;
  for (int i = 0; i < digits; ++i) {
    const auto digit = static_cast<char>(value % 10);
    printing = printing || digit != 0;
    if (printing) *--end = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (printing) *--end = '.';
  return end;
}

}  // namespace

void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Negated as unsigned so that the most negative count keeps its magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = 0 - u;

  // The longest text, of the most negative count, is "-2562047h47m16.854775808s".
  char buffer[32];
  char* const end = buffer + sizeof buffer;
  char* p = end;

  if (u < kSecond) {
    if (u == 0) {
      out += "0s";
      return;
    }
    int digits = 0;
    if (u < kMicrosecond) {
      p -= 2;
      p[0] = 'n';
      p[1] = 's';
    } else if (u < kMillisecond) {
      digits = 3;
      p -= 3;  // the micro sign U+00B5 in UTF-8, then "s"
      p[0] = static_cast<char>(0xC2);
      p[1] = static_cast<char>(0xB5);
      p[2] = 's';
    } else {
      digits = 6;
      p -= 2;
      p[0] = 'm';
      p[1] = 's';
    }
    p = putFraction(p, u, digits);
    p = putInteger(p, u);
  } else {
    *--p = 's';
    p = putFraction(p, u, 9);
    p = putInteger(p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = putInteger(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = putInteger(p, u);
      }
    }
  }
  if (negative) *--p = '-';
  out.append(p, end);
}

std::string durationText(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

}  // namespace text
