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

// The bytes `c` takes in the log once `escape` has written it: \n and \r two, \xHH four.
std::size_t escapedSizeInBody(unsigned char c) noexcept {
  if (!needsEscapeInBody(c)) return 1;
  return c == '\n' || c == '\r' ? 2 : 4;
}
std::size_t escapedSizeInField(unsigned char c) noexcept { return isControl(c) ? 4 : 1; }

constexpr bool isUtf8Continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// How many bytes of `text` to keep so that their text, each byte taking `size(c)`, is at most
// `limit` bytes, a UTF-8 sequence kept whole or not at all (a lone continuation byte counts
// as a character of its own); `text.size()` when all of it fits.
template <class Size>
std::size_t keptBytes(std::string_view text, std::size_t limit, Size size) {
  std::size_t used = 0;
  std::size_t kept = 0;
  while (kept < text.size()) {
    const auto c = static_cast<unsigned char>(text[kept]);
    if (used + size(c) > limit) break;
    used += size(c);
    ++kept;
  }
  if (kept == text.size()) return kept;
  // Back off to the lead byte of a sequence the cut would split (at most three bytes).
  std::size_t back = kept;
  while (back > 0 && kept - back < 3 && isUtf8Continuation(static_cast<unsigned char>(text[back])))
    --back;
  if (back < kept && !isUtf8Continuation(static_cast<unsigned char>(text[back])) &&
      static_cast<unsigned char>(text[back]) >= 0xC0) {
    return back;
  }
  return kept;
}

void appendCutMark(std::string& out, std::size_t leftOut) {
  out.append(" ... (").append(std::to_string(leftOut)).append(" bytes more)");
}

}  // namespace

void appendRequestForLog(std::string& out, std::string_view request) {
  std::size_t body = request.size();
  while (body > 0 && isAsciiSpace(static_cast<unsigned char>(request[body - 1]))) --body;
  appendEscaping(out, request.substr(0, body), needsEscapeInBody, appendEscapedInBody);
  out.append(request.substr(body));  // the trailing white space as it came
}

void appendRequestForLog(std::string& out, std::string_view request, std::size_t limit) {
  std::size_t body = request.size();
  while (body > 0 && isAsciiSpace(static_cast<unsigned char>(request[body - 1]))) --body;
  std::size_t whole = request.size() - body;
  for (std::size_t i = 0; i < body; ++i) {
    whole += escapedSizeInBody(static_cast<unsigned char>(request[i]));
  }
  if (whole <= limit) {
    appendRequestForLog(out, request);
    return;
  }
  const std::size_t kept = keptBytes(request, limit, escapedSizeInBody);
  appendEscaping(out, request.substr(0, kept), needsEscapeInBody, appendEscapedInBody);
  appendCutMark(out, request.size() - kept);
}

void appendFieldForLog(std::string& out, std::string_view field) {
  appendEscaping(out, field, isControl, appendHex);
}

void appendFieldForLog(std::string& out, std::string_view field, std::size_t limit) {
  const std::size_t kept = keptBytes(field, limit, escapedSizeInField);
  appendEscaping(out, field.substr(0, kept), isControl, appendHex);
  if (kept < field.size()) appendCutMark(out, field.size() - kept);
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
