// The JSON string encoder: one pass over the bytes, decoding UTF-8 where a byte is 0x80 or
// above.
#include "text/json_string.hpp"

#include "text/utf8.hpp"

namespace text {
namespace {

void appendHex4(std::string& out, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Character character = decodeUtf8(s, i);
      if (character.length == 0) {
        out.append("\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in some readers of JSON text.
      if (character.code == 0x2028 || character.code == 0x2029) {
        appendHex4(out, character.code);
      } else {
        out.append(s.substr(i, character.length));
      }
      i += character.length;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
      case '>':
      case '&':
        appendHex4(out, c);
        break;
      default:
        if (c < 0x20) {
          appendHex4(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace text
