// The configuration's text made fit for the JSON parser without moving a byte. The parser
// refuses two things the JSON grammar allows: a number too large for a double (1e400, a
// 400-digit integer) and the escape of an unpaired surrogate ("\ud800").
#pragma once

#include <string>
#include <vector>

namespace server {

// Overwrites in `text`, in place, each complete number token by "0" and spaces and each
// unpaired surrogate escape by "\ufffd": every byte stays where it was, so the parser's line
// and column still point into the file. Returns each number's own text, in order, for the
// values that are read as numbers. From the first byte that cannot start a well-formed
// number on, nothing more is changed (the parser reports what is wrong there).
std::vector<std::string> settleForParser(std::string& text);

}  // namespace server
