// Number fields of requests (the size of "add", the TTL of "query").
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

// Reads an optional + or - sign followed by decimal digits. A field that is not such a
// number gives 0; a number outside the signed 64-bit range gives the nearest bound. The
// characters are read from the left: once the digits read so far pass 2^64 - 1 the field
// gives the bound on its sign's side, even if a character that is not a digit follows.
std::int64_t parseNumberField(std::string_view field);

}  // namespace text
