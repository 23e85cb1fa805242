// Settling the configuration's text before parsing: numbers become "0" and spaces, unpaired
// surrogate escapes "\ufffd", byte for byte, so that every document the grammar allows is
// one the parser reads, and the numbers' own text is kept for the values read as numbers.
#include "server/config_settle.hpp"

#include <cstddef>
#include <string_view>

namespace server {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" that starts at `s[i]`, or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t i) noexcept {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The end of the string whose opening quote is at `s[i]` (the closing quote's position, or
// the end of the text), overwriting the escape of each unpaired surrogate with \ufffd.
std::size_t settleString(std::string& s, std::size_t i) noexcept {
  std::size_t k = i + 1;
  while (k < s.size() && s[k] != '"') {
    if (s[k] != '\\') {
      ++k;
      continue;
    }
    const long unit = escapedUnit(s, k);
    if (unit < 0) {
      k += 2;  // any other escape, or a malformed one the parser reports
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = k + 6 < s.size() ? escapedUnit(s, k + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        k += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(k + 2, 4, "fffd");
    k += 6;
  }
  return k;
}

// The end of the number token at `s[i]` when the bytes there start a whole number as the
// grammar has it, else npos (the parser then reports what is wrong).
std::size_t numberEnd(std::string_view s, std::size_t i) noexcept {
  std::size_t j = i;
  if (s[j] == '-') ++j;
  if (j < s.size() && s[j] == '0') {
    ++j;
  } else if (j < s.size() && isDigit(s[j])) {
    while (j < s.size() && isDigit(s[j])) ++j;
  } else {
    return std::string_view::npos;
  }
  if (j < s.size() && s[j] == '.') {
    if (++j >= s.size() || !isDigit(s[j])) return std::string_view::npos;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || !isDigit(s[j])) return std::string_view::npos;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  // Like the parser, the token ends at the longest number: "1.5.3" is "1.5" and then ".3".
  return j;
}

}  // namespace

std::vector<std::string> settleForParser(std::string& s) {
  std::vector<std::string> numbers;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      i = settleString(s, i) + 1;
    } else if (c == '-' || isDigit(c)) {
      const std::size_t end = numberEnd(s, i);
      if (end == std::string_view::npos) return numbers;  // not well-formed from here on
      numbers.emplace_back(s, i, end - i);
      s[i] = '0';
      for (std::size_t k = i + 1; k < end; ++k) s[k] = ' ';
      i = end;
    } else {
      ++i;
    }
  }
  return numbers;
}

}  // namespace server
