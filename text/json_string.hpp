// Text as a JSON string, escaped so that any reader of JSON, and a log read line by line,
// takes it as one string.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `s` to `out` as a JSON string in double quotes: \" and \\, \n \r \t, other bytes
// below 0x20 as \u00xx (lower-case hex), < > & as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 and \u2029, each byte that is not valid UTF-8 as \ufffd, all else as it is.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace text
