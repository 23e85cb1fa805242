// Field splitting for requests: a request is cut into fields at runs of white space.
//
// When every byte is below 0x80, white space is the six ASCII bytes space, \t, \n, \v, \f
// and \r. When any byte is 0x80 or above, the whole request is read as UTF-8 and white
// space also covers U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000, each only in its UTF-8 encoding. A byte that is not part of a valid UTF-8
// character is never white space and stays in its field. No other byte separates fields.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace text {

// The six ASCII white-space bytes: space, tab, newline, vertical tab, form feed, carriage
// return.
constexpr bool isAsciiSpace(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Splits `request` into its fields, in order, as views into `request`. White space at the
// start or the end yields no empty field. Writes at most `out.size()` fields into `out`
// and returns how many fields the request holds in all (which may be more).
std::size_t splitFields(std::string_view request, std::span<std::string_view> out);

// The same, returning every field.
std::vector<std::string_view> splitFields(std::string_view request);

}  // namespace text
