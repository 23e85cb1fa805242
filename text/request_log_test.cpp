// Tests of the request as the summary entry logs it: a table of requests and their text.
#include "text/request_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

// Covers the overload without a limit. The rows turn on where the last byte that is not white
// space stands: "a\r\nb\r\n" has it at b, so the first pair comes out as the four characters \r\n
// while the last pair stays as raw bytes.
TEST(RequestForLogTest, EscapesInnerLineBreaksAndControlBytesKeepsTrailingWhiteSpace) {
  struct {
    const char* name;
    // A std::string and not a const char*, so that a row can give an explicit length and carry a
    // NUL. Literals are split after a hexadecimal escape when the next character is itself a
    // hexadecimal digit, since "\x0Bb" would be read as one escape.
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
      {"control bytes escaped, vertical tab kept",
       std::string("a\0\x1F\x0B"
                   "b\n",
                   6),
       "a\\x00\\x1f\x0B"
       "b\n"},
      {"terminal escape sequences escaped", "register 10.9.0.1\x1b[2J\x1b]0;owned\x07 1\n",
       "register 10.9.0.1\\x1b[2J\\x1b]0;owned\\x07 1\n"},
      {"DEL escaped",
       "a\x7F"
       "b",
       "a\\x7fb"},
      {"tab and form feed inside kept", "a\tb\fc", "a\tb\fc"},
      {"every control byte but white space escaped", std::string("\x01\x08\x0E\x1B\x7F!", 6),
       "\\x01\\x08\\x0e\\x1b\\x7f!"},
      {"control byte at the end escaped before trailing white space", "a\x07\r\n", "a\\x07\r\n"},
      {"non-ASCII white space is text", "a\n\xC2\xA0", "a\\n\xC2\xA0"},
      {"backslash n text kept", "a\\nb", "a\\nb"},
      {"only white space kept", "\r\n \n", "\r\n \n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in `out` shows that the function appends and leaves what was there alone.
    std::string out = "Command: ";
    appendRequestForLog(out, c.request);
    EXPECT_EQ(out, "Command: " + c.logged);
  }
}

// Unlike a request, a field has no white space to spare: CR, LF and tab become \x0d, \x0a and \x09
// wherever they stand. The bytes C2 9B stay, since the rule looks at single bytes and both are
// above 0x7F.
TEST(RequestForLogTest, FieldEscapesEveryControlByte) {
  struct {
    const char* name;
    std::string field;
    std::string logged;
  } cases[] = {
      {"plain", "10.0.0.5:6000", "10.0.0.5:6000"},
      {"empty", "", ""},
      {"escape sequence", "10.9.0.1\x1b[2J", "10.9.0.1\\x1b[2J"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"line breaks and tab", "a\r\n\tb", "a\\x0d\\x0a\\x09b"},
      {"DEL and the byte below space", "\x7F\x1F", "\\x7f\\x1f"},
      {"UTF-8 and space kept", "caf\xC3\xA9 \xC2\x9B", "caf\xC3\xA9 \xC2\x9B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "Node ";
    appendFieldForLog(out, c.field);
    EXPECT_EQ(out, "Node " + c.logged);
    // LogField must show the same text as appendFieldForLog. Its view may point into `c.field`,
    // which outlives it here.
    const LogField logged(c.field);
    EXPECT_EQ(logged.view(), c.logged);
    // A clean field is shown in place, without a copy.
    if (c.field == c.logged) {
      // Equal pointers, not just equal text, are what prove that nothing was copied; the empty
      // field is held to this too.
      EXPECT_EQ(logged.view().data(), c.field.data());
    }
  }
}

// The cut texts, at a limit of 10 bytes of log text.
TEST(RequestForLogTest, CutKeepsAtMostTheLimitWithoutSplittingAnEscapeOrACharacter) {
  // Whether a text fits is judged with its trailing white space raw: "registe 1\n" is exactly 10
  // bytes and stays whole. Once cut, breaks cost two bytes: "stat" and three escaped breaks make
  // 10, so 7 of the 12 bytes are kept and 5 are counted as left out.
  struct {
    const char* name;
    std::string request;
    std::string logged;
  } cases[] = {
      {"fits", "state", "state"},
      {"fits exactly with its trailing newline", "registe 1\n", "registe 1\n"},
      {"plain text cut", "register 10.0.0.5 6000", "register 1 ... (12 bytes more)"},
      {"an escape is never split", "abcdefghi\x01", "abcdefghi ... (1 bytes more)"},
      {"escapes counted as written", std::string(6, '\x01'), "\\x01\\x01 ... (4 bytes more)"},
      {"line breaks escaped, two bytes each", std::string(20, '\n'),
       "\\n\\n\\n\\n\\n ... (15 bytes more)"},
      {"trailing white space of a cut text escaped", "stat\r\n\r\n\r\n\r\n",
       "stat\\r\\n\\r ... (5 bytes more)"},
      {"a character is never split", "abcdefghi\xC3\xA9", "abcdefghi ... (2 bytes more)"},
      {"a four-byte character is never split", "abcdefg\xF0\x9F\x98\x80",
       "abcdefg ... (4 bytes more)"},
      {"lone continuation bytes cut anywhere", "abcdefghi\xA9\xA9",
       "abcdefghi\xA9 ... (1 bytes more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "Command: ";
    appendRequestForLog(out, c.request, 10);
    EXPECT_EQ(out, "Command: " + c.logged);
  }
}

// The limit is 19, so four escapes take 16 bytes and a fifth would need 20: four of the eight
// bytes are kept.
TEST(RequestForLogTest, FieldCutKeepsAtMostTheLimit) {
  struct {
    const char* name;
    std::string field;
    std::string logged;
  } cases[] = {
      {"fits", "register 10.0.0.5:1", "register 10.0.0.5:1"},
      {"plain text cut", "register 10.0.0.5:6000", "register 10.0.0.5:6 ... (3 bytes more)"},
      {"escapes counted as written", std::string(8, '\x1b'),
       "\\x1b\\x1b\\x1b\\x1b ... (4 bytes more)"},
      {"an escape is never split", "register 10.0.0.5\n", "register 10.0.0.5 ... (1 bytes more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendFieldForLog(out, c.field, 19);
    EXPECT_EQ(out, c.logged);
  }
}

// However escape-heavy the text, the cut text is the limit and the mark at most.
TEST(RequestForLogTest, CutTextOfAnyRequestIsBounded) {
  // One kind for each cost per byte: four for \x01, two for a line break in a request (four in a
  // field), one for the rest. A lone C3 begins no well-formed character, so it must not hold the
  // cut back.
  const std::string kinds[] = {std::string(1024, '\x01'), std::string(1024, '\n'),
                               std::string(1024, '\xC3'), std::string(1024, ' '),
                               std::string(1024, 'a')};
  for (const std::string& request : kinds) {
    std::string out;
    appendRequestForLog(out, request, 256);
    // At most 1024 bytes can be left out, so this mark is as long as any real one: 22 bytes, for a
    // bound of 278.
    EXPECT_LE(out.size(), 256u + std::string_view(" ... (1024 bytes more)").size()) << out;
    // The request made only of line breaks is all trailing white space, which would stay raw if it
    // were not cut.
    EXPECT_EQ(out.find('\n'), std::string::npos);
    std::string field;
    appendFieldForLog(field, request, 256);
    EXPECT_LE(field.size(), 256u + std::string_view(" ... (1024 bytes more)").size()) << field;
  }
}

}  // namespace
}  // namespace text
