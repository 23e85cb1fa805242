// Field splitting for requests. One pass over the bytes, decoding UTF-8 as it goes: a request
// made only of bytes below 0x80 decodes to the same characters as its bytes, and the wider
// white space needs bytes of 0x80 and above, so one UTF-8 reading covers both cases.
#include "text/fields.hpp"

#include "text/utf8.hpp"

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

// The length of the white-space character that starts at `i`, or 0 when none starts there
// (an ASCII byte that is not white space, a well-formed character that is not white space,
// or a byte that is not part of a well-formed character). Characters above U+FFFF hold no
// white space; whether well-formed or not they are never separators.
std::size_t spaceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return isAsciiSpace(b0) ? 1 : 0;
  const Utf8Character c = decodeUtf8(s, i);
  return c.length > 0 && isWideSpace(c.code) ? c.length : 0;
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
