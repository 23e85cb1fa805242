// Slow, obviously correct versions of the text rules of requests, written straight from the
// rules and nothing else, for the fuzz targets to hold the fast versions against: strict
// UTF-8 decoding, the white space of requests, field splitting and number fields. Each
// function does one thing in the plainest way; none of them is tuned.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Stops the run with a message when a property does not hold; libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// The same, with the details of the failure built only when it fails.
template <typename Detail>
void check(bool ok, std::string_view what, Detail&& detail) {
  if (!ok) fail(what, detail());
}

// Bytes shown as C string escapes, for failure messages.
inline std::string printable(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out.append(hex);
    }
  }
  out.push_back('"');
  return out;
}

// One step of strict UTF-8 decoding at `s[i]`: the code point and how many bytes it takes,
// or `valid` false when the bytes there are not the shortest encoding of a code point up to
// U+10FFFF outside the surrogates (the caller then counts the one byte at `i` alone).
struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};

inline Decoded decodeStrict(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;  // below this the same code point has a shorter encoding
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {};
  }
  if (s.size() - i < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {};
    value = value << 6 | (c & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF) return {};
  if (value >= 0xD800 && value <= 0xDFFF) return {};
  return {value, length, true};
}

inline bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeStrict(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// `s` with every byte that is not part of a valid character replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeStrict(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

inline bool isAsciiWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isWhiteSpaceCharacter(char32_t c) {
  constexpr std::array<char32_t, 25> kSpaces = {
      U' ',   U'\t',  U'\n',  U'\v',  U'\f',  U'\r',  0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(kSpaces.begin(), kSpaces.end(), c) != kSpaces.end();
}

// A field as its place in the request.
struct FieldPlace {
  std::size_t offset;
  std::size_t length;
};

// The fields of `request`: cut into units (a byte when every byte is below 0x80, else a
// decoded character or one invalid byte), each unit white space or not, and the fields are
// the maximal runs of units that are not.
inline std::vector<FieldPlace> splitFieldsSlowly(std::string_view request) {
  struct Unit {
    std::size_t offset;
    std::size_t length;
    bool space;
  };
  std::vector<Unit> units;
  const bool ascii = std::all_of(request.begin(), request.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (std::size_t i = 0; i < request.size();) {
    if (ascii) {
      units.push_back({i, 1, isAsciiWhiteSpace(static_cast<unsigned char>(request[i]))});
      ++i;
      continue;
    }
    const Decoded d = decodeStrict(request, i);
    units.push_back({i, d.length, d.valid && isWhiteSpaceCharacter(d.codePoint)});
    i += d.length;
  }
  std::vector<FieldPlace> fields;
  bool inField = false;
  for (const Unit& u : units) {
    if (u.space) {
      inField = false;
    } else if (inField) {
      fields.back().length += u.length;
    } else {
      fields.push_back({u.offset, u.length});
      inField = true;
    }
  }
  return fields;
}

inline std::vector<std::string> fieldTexts(std::string_view request) {
  std::vector<std::string> out;
  for (const FieldPlace& f : splitFieldsSlowly(request)) {
    out.emplace_back(request.substr(f.offset, f.length));
  }
  return out;
}

// A number field read from the left in 128-bit arithmetic: an optional sign, then digits;
// anything else gives 0, unless the digits read before it already passed 2^64 - 1, which
// gives the bound on the sign's side. Values beyond the signed 64-bit range give its bound.
inline std::int64_t parseNumberSlowly(std::string_view field) {
  using Wide = unsigned __int128;
  constexpr Wide kUnsignedMax = std::numeric_limits<std::uint64_t>::max();
  constexpr Wide kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

  std::size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  if (i == field.size()) return 0;
  Wide value = 0;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<Wide>(c - '0');
    if (value > kUnsignedMax) return negative ? kMin : kMax;
  }
  if (!negative) return value > kMaxMagnitude ? kMax : static_cast<std::int64_t>(value);
  if (value > kMaxMagnitude) return kMin;
  return -static_cast<std::int64_t>(value);
}

// The request as the summary entry logs it: before the trailing white space (the bytes after
// which only ASCII white space follows), each CR or LF becomes the two characters \r or \n,
// tab, vertical tab and form feed stay, and every other byte below 0x20, and 0x7F, becomes
// \x and two lowercase hexadecimal digits.
inline std::string requestForLogSlowly(std::string_view request) {
  std::string out;
  for (std::size_t i = 0; i < request.size(); ++i) {
    const char c = request[i];
    const auto byte = static_cast<unsigned char>(c);
    bool textFollows = false;
    for (std::size_t k = i + 1; k < request.size(); ++k) {
      if (!isAsciiWhiteSpace(static_cast<unsigned char>(request[k]))) textFollows = true;
    }
    const bool control = byte < 0x20 || byte == 0x7F;
    if ((c == '\n' || c == '\r') && textFollows) {
      out += c == '\n' ? "\\n" : "\\r";
    } else if (control && !isAsciiWhiteSpace(byte)) {
      const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[byte / 16];
      out += digits[byte % 16];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the text starts with one well-formed JSON value, as the grammar has it and nothing
// else (numbers of any size, any \u escape, paired or not), after an optional UTF-8 byte
// order mark and white space; whatever follows the value is not looked at. Recursive
// descent: the fuzz inputs are small enough for its depth.
class JsonGrammar {
 public:
  static bool firstValue(std::string_view s) {
    JsonGrammar g{s};
    if (g.s_.substr(0, 3) == "\xEF\xBB\xBF") g.i_ = 3;
    g.space();
    return g.value();
  }

 private:
  explicit JsonGrammar(std::string_view s) : s_(s) {}

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void space() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  }
  bool number() {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= s_.size() ||
              std::string_view("0123456789abcdefABCDEF").find(s_[i_]) == std::string_view::npos) {
            return false;
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool value() {
    if (at('"')) return string();
    if (at('{')) {
      ++i_;
      space();
      if (at('}')) return ++i_, true;
      for (;;) {
        space();
        if (!at('"') || !string()) return false;
        space();
        if (!at(':')) return false;
        ++i_;
        space();
        if (!value()) return false;
        space();
        if (at('}')) return ++i_, true;
        if (!at(',')) return false;
        ++i_;
      }
    }
    if (at('[')) {
      ++i_;
      space();
      if (at(']')) return ++i_, true;
      for (;;) {
        space();
        if (!value()) return false;
        space();
        if (at(']')) return ++i_, true;
        if (!at(',')) return false;
        ++i_;
      }
    }
    if (at('-') || digit()) return number();
    return literal("true") || literal("false") || literal("null");
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace fuzz
