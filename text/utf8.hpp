// UTF-8 as this server reads it: a well-formed character is the shortest form of a code
// point up to U+10FFFF outside the surrogates; any other byte (an overlong form, a
// surrogate, a stray continuation byte, a truncated sequence) is not part of a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The Unicode replacement character, U+FFFD, in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Character {
  char32_t code = 0;
  std::size_t length = 0;  // bytes; 0 when no well-formed character starts there
};

// The well-formed character that starts at `s[i]` (`i` < `s.size()`), or one of length 0.
Utf8Character decodeUtf8(std::string_view s, std::size_t i) noexcept;

// The position of the first byte of `s` that is not part of a well-formed character, or npos.
std::size_t firstInvalidUtf8(std::string_view s) noexcept;

// `s` with each byte that is not part of a well-formed character replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace text
