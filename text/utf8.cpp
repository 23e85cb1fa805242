// The ranges of the second byte keep out what is not well-formed: E0 needs A0..BF (no
// overlong form), ED needs 80..9F (no surrogates), F0 needs 90..BF (no overlong form), F4
// needs 80..8F (nothing above U+10FFFF).
#include "text/utf8.hpp"

namespace text {

Utf8Character decodeUtf8(std::string_view s, std::size_t i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range allowed for the second byte
  unsigned char high = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (s.size() - i < length) return {};
  if (byte(i + 1) < low || byte(i + 1) > high) return {};
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return {};
  }
  for (std::size_t k = 1; k < length; ++k) code = code << 6 | (byte(i + k) & 0x3F);
  return {code, length};
}

std::size_t firstInvalidUtf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decodeUtf8(s, i).length;
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string replaceInvalidUtf8(std::string_view s) {
  const std::size_t from = firstInvalidUtf8(s);
  if (from == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, from));
  for (std::size_t i = from; i < s.size();) {
    const std::size_t n = decodeUtf8(s, i).length;
    if (n == 0) {
      out.append(kReplacementCharacter);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace text
