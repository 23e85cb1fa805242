// The request as the connection summary logs it: as it came, except that a line break inside
// it is written as the two characters \n or \r, so that no client can begin a line of the
// log. The white space that ends the request, its newline included, stays as it came.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `request` to `out`. Every CR (0x0D) or LF (0x0A) byte that is followed, anywhere
// later in the request, by a byte other than the six ASCII white space bytes is written as
// "\r" or "\n"; every other byte, the trailing white space whole, is written as it is.
void appendRequestForLog(std::string& out, std::string_view request);

}  // namespace text
