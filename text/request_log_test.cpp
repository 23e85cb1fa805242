// Tests of the request as the summary entry logs it: a table of requests and their text.
#include "text/request_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

TEST(RequestForLogTest, EscapesInnerLineBreaksKeepsTrailingWhiteSpace) {
  struct {
    const char* name;
    std::string request;
    std::string logged;
  } cases[] = {
      {"no line break", "register 10.0.0.5 6000", "register 10.0.0.5 6000"},
      {"trailing newline kept", "register 10.0.0.5 6000\n", "register 10.0.0.5 6000\n"},
      {"trailing CR LF kept", "state\r\n", "state\r\n"},
      {"trailing mixed white space kept", "state \r\n\t\v\f\n ", "state \r\n\t\v\f\n "},
      {"forged entry escaped", "state\n2026/12/20 00:00:00 Node 6.6.6.6:666 has been registered\n",
       "state\\n2026/12/20 00:00:00 Node 6.6.6.6:666 has been registered\n"},
      {"CR alone escaped", "a\rb", "a\\rb"},
      {"CR LF inside escaped", "a\r\nb\r\n", "a\\r\\nb\r\n"},
      {"leading newlines escaped", "\n\nstate", "\\n\\nstate"},
      {"break before white space then text escaped", "a\n  b", "a\\n  b"},
      {"other control bytes kept",
       std::string("a\0\x1F\x0B"
                   "b\n",
                   6),
       std::string("a\0\x1F\x0B"
                   "b\n",
                   6)},
      {"non-ASCII white space is text", "a\n\xC2\xA0", "a\\n\xC2\xA0"},
      {"backslash n text kept", "a\\nb", "a\\nb"},
      {"only white space kept", "\r\n \n", "\r\n \n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "Command: ";
    appendRequestForLog(out, c.request);
    EXPECT_EQ(out, "Command: " + c.logged);
  }
}

}  // namespace
}  // namespace text
