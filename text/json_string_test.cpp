// Tests of the JSON string encoder: each kind of byte, by name, with its exact text.
#include "text/json_string.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace text {
namespace {

// Runs the JSON string encoder over a table of named inputs, one test for each row. The
// parameterized fixture hands a row to the test body, which appends to a string that already has
// text and compares the whole result, quotes included.
struct EscapeCase {
  const char* name;
  // A std::string with an explicit length can hold the NUL byte that would end a C string.
  std::string input;
  std::string expected;  // without the surrounding quotes
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the raw case.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, AppendsQuotedText) {
  // Starting with text shows that the encoder appends and does not overwrite.
  std::string out = "x";
  appendJsonString(out, GetParam().input);
  EXPECT_EQ(out, "x\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    JsonString, EscapeTest,
    testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", "127.0.0.1:8002", "127.0.0.1:8002"},
        EscapeCase{"PrintableAsciiKept", " !#$%'()*+,-./~", " !#$%'()*+,-./~"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", R"(a\"b\\c)"},
        EscapeCase{"NewlineReturnTab", "\n\r\t", R"(\n\r\t)"},
        EscapeCase{"OtherControlBytes", std::string("\0\x01\b\f\x1F", 5),
                   R"(\u0000\u0001\u0008\u000c\u001f)"},
        EscapeCase{"HtmlCharacters", "<a&b>", R"(\u003ca\u0026b\u003e)"},
        EscapeCase{"DeleteKept", "\x7F", "\x7F"},
        EscapeCase{"LineAndParagraphSeparators", "\xE2\x80\xA8|\xE2\x80\xA9", R"(\u2028|\u2029)"},
        EscapeCase{"NeighboursOfSeparatorsKept", "\xE2\x80\xA7\xE2\x80\xAA",
                   "\xE2\x80\xA7\xE2\x80\xAA"},
        EscapeCase{"ValidMultiByteKept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        EscapeCase{"ReplacementCharacterKept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        EscapeCase{"Latin1Byte", "caf\xE9", R"(caf\ufffd)"},
        EscapeCase{"StrayContinuationByte", "\x80", R"(\ufffd)"},
        EscapeCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"Surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"AboveLastCodePoint", "\xF4\x90\x80\x80\xF5",
                   R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"TruncatedBeforeAscii", "\xE2\x80<", R"(\ufffd\ufffd\u003c)"},
        EscapeCase{"TruncatedAtEnd", "a\xF0\x9F\x98", R"(a\ufffd\ufffd\ufffd)"}),
    [](const testing::TestParamInfo<EscapeCase>& caseInfo) { return caseInfo.param.name; });

}  // namespace
}  // namespace text
