// Field splitting for requests. One pass over the bytes, decoding UTF-8 as it goes: a request
// made only of bytes below 0x80 decodes to the same characters as its bytes, and the wider
// white space needs bytes of 0x80 and above, so one UTF-8 reading covers both cases.
#include "text/fields.hpp"

namespace text {
namespace {

bool isWideSpace(char32_t c) {
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the white-space character that starts at `i`, or 0 when none starts there
// (an ASCII byte that is not white space, a valid character that is not white space, or a
// byte that is not part of a valid character). Valid sequences are the shortest form of a
// code point up to U+10FFFF outside the surrogates, which the ranges of the second byte
// enforce: E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates), F0 needs 90..BF
// (no overlong), F4 needs 80..8F (nothing above U+10FFFF).
std::size_t spaceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return isAsciiSpace(b0) ? 1 : 0;
  const std::size_t left = s.size() - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (!isContinuation(b1)) return 0;
    const char32_t c = (char32_t{b0} & 0x1F) << 6 | (char32_t{b1} & 0x3F);
    return isWideSpace(c) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < low || b1 > high || !isContinuation(b2)) return 0;
    const char32_t c =
        (char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 | (char32_t{b2} & 0x3F);
    return isWideSpace(c) ? 3 : 0;
  }
  // Four-byte characters (F0..F4) lie above U+FFFF, where there is no white space; whether
  // valid or not they are never separators, and each of their bytes is looked at in turn.
  return 0;
}

// Calls `emit` with each field of `request`, in order.
template <typename Emit>
void forEachField(std::string_view request, Emit&& emit) {
  std::size_t start = 0;
  bool inField = false;
  std::size_t i = 0;
  while (i < request.size()) {
    const std::size_t space = spaceLength(request, i);
    if (space == 0) {
      if (!inField) {
        start = i;
        inField = true;
      }
      ++i;
      continue;
    }
    if (inField) {
      emit(request.substr(start, i - start));
      inField = false;
    }
    i += space;
  }
  if (inField) emit(request.substr(start));
}

}  // namespace

std::size_t splitFields(std::string_view request, std::span<std::string_view> out) {
  std::size_t count = 0;
  forEachField(request, [&](std::string_view field) {
    if (count < out.size()) out[count] = field;
    ++count;
  });
  return count;
}

std::vector<std::string_view> splitFields(std::string_view request) {
  std::vector<std::string_view> fields;
  forEachField(request, [&](std::string_view field) { fields.push_back(field); });
  return fields;
}

}  // namespace text
