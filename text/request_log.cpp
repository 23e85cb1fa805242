// Client text as the log shows it.
#include "text/request_log.hpp"

#include <algorithm>

#include "text/fields.hpp"

namespace text {
namespace {

constexpr bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

void appendHex(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0x0F]};
  out.append(escaped, sizeof escaped);
}

// Whether `c` inside the request's body is written escaped: a line break (as \n or \r) or a
// control byte that is no white space (as \xHH); tab, vertical tab and form feed stay.
bool needsEscapeInBody(unsigned char c) noexcept {
  return isControl(c) && (c == '\n' || c == '\r' || !isAsciiSpace(c));
}

void appendEscapedInBody(std::string& out, unsigned char c) {
  if (c == '\n') {
    out.append("\\n");
  } else if (c == '\r') {
    out.append("\\r");
  } else {
    appendHex(out, c);
  }
}

// Appends `text` with every byte that `needs` escaping written by `escape`.
template <class Needs, class Escape>
void appendEscaping(std::string& out, std::string_view text, Needs needs, Escape escape) {
  std::size_t done = 0;  // bytes of the text already appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs(c)) continue;
    out.append(text.substr(done, i - done));
    escape(out, c);
    done = i + 1;
  }
  out.append(text.substr(done));
}

}  // namespace

void appendRequestForLog(std::string& out, std::string_view request) {
  std::size_t body = request.size();
  while (body > 0 && isAsciiSpace(static_cast<unsigned char>(request[body - 1]))) --body;
  appendEscaping(out, request.substr(0, body), needsEscapeInBody, appendEscapedInBody);
  out.append(request.substr(body));  // the trailing white space as it came
}

void appendFieldForLog(std::string& out, std::string_view field) {
  appendEscaping(out, field, isControl, appendHex);
}

LogField::LogField(std::string_view field) : field_(field) {
  const bool clean = std::none_of(field.begin(), field.end(),
                                  [](char c) { return isControl(static_cast<unsigned char>(c)); });
  if (clean) return;
  copy_.reserve(field.size() + 8);
  appendFieldForLog(copy_, field);
  escaped_ = true;
}

}  // namespace text
