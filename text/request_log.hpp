// Client text as the log shows it, so that no client can begin a line of the log or reach the
// terminal of whoever reads it. A control byte (below 0x20, or 0x7F) is written as \xHH, two
// lowercase hexadecimal digits, except the white space the summary entry keeps: inside the
// request a line break is written as the two characters \n or \r and tab, vertical tab and
// form feed stay; the white space that ends the request, its newline included, stays as it
// came. Every other byte, UTF-8 included, is written as it is.
//
// Where the log must stay small whatever a client sends (the protections' entries), a text
// is cut: at most a given number of bytes of log text, then " ... (N bytes more)", N the
// bytes of the client's text left out, counted as they came. The cut never splits an escape
// nor a UTF-8 sequence, and a text that is cut has every line break of what is kept escaped,
// its trailing white space included, since that is no longer where the entry ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Appends `request` to `out`. Every CR (0x0D) or LF (0x0A) byte that is followed, anywhere
// later in the request, by a byte other than the six ASCII white space bytes is written as
// "\r" or "\n", and every other control byte before that point, but tab, vertical tab and
// form feed, as "\xHH"; the trailing white space is written whole as it is.
void appendRequestForLog(std::string& out, std::string_view request);

// Appends `request` as above when that writes at most `limit` bytes; else the longest start
// of it whose text, with every CR and LF escaped, is at most `limit` bytes, then
// " ... (N bytes more)".
void appendRequestForLog(std::string& out, std::string_view request, std::size_t limit);

// Appends `field`, a field of a request or text made of fields, to `out` with every control
// byte written as "\xHH".
void appendFieldForLog(std::string& out, std::string_view field);

// Appends `field` as above when that writes at most `limit` bytes; else the longest start of
// it whose text is at most `limit` bytes, then " ... (N bytes more)".
void appendFieldForLog(std::string& out, std::string_view field, std::size_t limit);

// A field as a log entry shows it: a view of the field itself when it holds no control byte,
// else of its escaped copy, which this object owns. Made for one entry's parts:
// `log.entry({"Node ", LogField(id).view(), "\n"})`.
class LogField {
 public:
  explicit LogField(std::string_view field);
  LogField(const LogField&) = delete;
  LogField& operator=(const LogField&) = delete;
  std::string_view view() const noexcept { return escaped_ ? std::string_view(copy_) : field_; }

 private:
  std::string_view field_;
  std::string copy_;
  bool escaped_ = false;
};

}  // namespace text
