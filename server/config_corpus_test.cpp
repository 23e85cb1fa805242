// The configuration decoder against a corpus of JSON documents: every well-formed document
// decodes, with the known keys read exactly and everything else ignored, whatever its
// numbers, strings, escapes or nesting; every malformed one is a syntax error whose reason
// gives the line and column. The failures of a document that is well-formed but unusable
// name the key and what it held.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "server/config.hpp"

namespace server {
namespace {

using Peers = std::vector<std::string>;

// One well-formed document and the configuration it must decode to. The name ends up in the test's
// name, so it must be unique in the table and made of letters and digits only, as GoogleTest
// requires.
struct ValidCase {
  const char* name;
  std::string document;
  // Compared as a whole, so a case also checks that keys its document leaves out stay at their
  // defaults.
  Configuracion expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ValidCase. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class WellFormedDocumentTest : public testing::TestWithParam<ValidCase> {};

// Runs once for each row of the Corpus table below, as a test of its own, so one failing document
// does not hide the others.
TEST_P(WellFormedDocumentTest, Decodes) {
  const ConfigResult result = decodeConfig(GetParam().document);
  // Must be an ASSERT: the next line dereferences the result, which holds a configuration only on
  // success. The message is built only when the check fails.
  ASSERT_TRUE(result) << result.failure().message();
  EXPECT_EQ(*result, GetParam().expected);
}

// Each document carries the port "1" beside the value under test, so that a value skipped
// wrongly (or a parse that stopped early) shows.
std::string withPort(const std::string& member) { return "{" + member + ", \"port\": \"1\"}"; }

// What each document made by withPort decodes to when the value under test is ignored: an empty
// hostname, port "1" and no list of peers. The members not given here keep their defaults.
const Configuracion kPortOne{"", "1", std::nullopt};

// Repeats open, then inner, then close, depth times on each side: nested(2, "[", "]", "") gives
// "[[]]", and nested(2, "{\"a\":", "}", "1") gives {"a":{"a":1}}. It loops instead of recursing,
// so a depth of 100000 costs no stack here.
std::string nested(int depth, const char* open, const char* close, const std::string& inner) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, WellFormedDocumentTest,
    testing::Values(
        // Numbers of any size and precision are well-formed, though a double holds none of
        // these exactly and the first two not at all.
        ValidCase{"HugeExponent", withPort(R"("x": 1e400)"), kPortOne},
        ValidCase{"HugeNegativeExponent", withPort(R"("x": -1E+99999)"), kPortOne},
        ValidCase{"TinyExponent", withPort(R"("x": 1e-99999)"), kPortOne},
        ValidCase{"FourHundredDigitInteger", withPort("\"x\": " + std::string(400, '9')), kPortOne},
        ValidCase{"LongFraction", withPort("\"x\": -0." + std::string(500, '1') + "e-7"), kPortOne},
        ValidCase{"IntegerBeyond64Bits", withPort(R"("x": -18446744073709551617)"), kPortOne},
        ValidCase{"NegativeZero", withPort(R"("x": [-0, -0.0, 0e0, 0E-0])"), kPortOne},
        ValidCase{"NumbersInsideSkippedList",
                  withPort(R"("x": [1e400, {"y": 123456789012345678901234567890.5}])"), kPortOne},
        ValidCase{"NumberLastInObject", R"({"port": "1", "x": 1e400})", kPortOne},
        ValidCase{"NumberBeforeTrailingContent", R"({"port": "1"} 1e400)", kPortOne},
        // Strings and escapes.
        ValidCase{"EveryShortEscape",
                  R"({"hostname": "\"\\\/\b\f\n\r\t"})",
                  {"\"\\/\b\f\n\r\t", "", std::nullopt}},
        ValidCase{"UnicodeEscapes",
                  R"({"hostname": "\u0041\u00e9\u20AC\uFFFF"})",
                  {"A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", "", std::nullopt}},
        ValidCase{"EscapedNul",
                  R"({"hostname": "a\u0000b"})",
                  {std::string("a\0b", 3), "", std::nullopt}},
        ValidCase{"SurrogatePair",
                  R"({"hostname": "\ud83d\ude00\uDBFF\uDFFF"})",
                  {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "", std::nullopt}},
        // The grammar allows an unpaired surrogate; it reads as U+FFFD, like a bad byte.
        ValidCase{"LoneHighSurrogate",
                  R"({"hostname": "a\ud800b"})",
                  {"a\xEF\xBF\xBD"
                   "b",
                   "", std::nullopt}},
        ValidCase{"LoneLowSurrogate", R"({"peers": ["\udc00"]})", {"", "", Peers{"\xEF\xBF\xBD"}}},
        ValidCase{"HighSurrogateBeforeOtherEscape",
                  R"({"hostname": "\ud800\u0041\ud800"})",
                  {"\xEF\xBF\xBD"
                   "A\xEF\xBF\xBD",
                   "", std::nullopt}},
        ValidCase{"ReversedPair",
                  R"({"hostname": "\ude00\ud83d"})",
                  {"\xEF\xBF\xBD\xEF\xBF\xBD", "", std::nullopt}},
        ValidCase{"DigitsInsideStringsKept",
                  R"({"hostname": "1e400", "port": "-0.5"})",
                  {"1e400", "-0.5", std::nullopt}},
        ValidCase{"EscapedQuoteBeforeDigits",
                  R"({"hostname": "a\"1e400\\", "x": 2})",
                  {"a\"1e400\\", "", std::nullopt}},
        ValidCase{"LoneSurrogateInSkippedKey", withPort(R"("\ud800": "\udfff")"), kPortOne},
        ValidCase{"EmptyKey", withPort(R"("": "x")"), kPortOne},
        ValidCase{"RawUnicodeAndDelete",
                  "{\"hostname\": \"\xE6\x97\xA5\x7F\xF0\x9F\x98\x80\"}",
                  {"\xE6\x97\xA5\x7F\xF0\x9F\x98\x80", "", std::nullopt}},
        ValidCase{"LongString",
                  "{\"hostname\": \"" + std::string(100000, 'h') + "\"}",
                  {std::string(100000, 'h'), "", std::nullopt}},
        // Nesting of any depth inside values the server ignores.
        ValidCase{"DeepLists", withPort("\"x\": " + nested(100000, "[", "]", "")), kPortOne},
        ValidCase{"DeepObjects",
                  withPort("\"x\": " + nested(100000, "{\"a\":", "}", R"({"port": "9"})")),
                  kPortOne},
        ValidCase{"DeepMixed", withPort("\"x\": " + nested(50000, "[{\"k\":", "}]", "1e400")),
                  kPortOne},
        ValidCase{"LiteralsInSkippedValues", withPort(R"("x": [true, false, null, {}, []])"),
                  kPortOne},
        // White space of every kind the grammar allows, and none at all.
        ValidCase{"AllWhiteSpace", " \t\n\r{ \t\n\r\"port\" \t\n\r: \t\n\r\"1\" \t\n\r} \t\n\r",
                  kPortOne},
        ValidCase{"NoWhiteSpace", R"({"x":[1,{"y":null}],"port":"1"})", kPortOne},
        ValidCase{"CrLfLines",
                  "{\r\n  \"port\": \"1\",\r\n  \"peers\": [\"a:1\"]\r\n}\r\n",
                  {"", "1", Peers{"a:1"}}},
        // Only the first value is read.
        ValidCase{"TrailingGarbage", "{\"port\": \"1\"}\n// a comment\n{\"port\": ", kPortOne},
        ValidCase{"TrailingSecondDocument", R"({"port": "1"}{"port": "2"})", kPortOne}),
    [](const testing::TestParamInfo<ValidCase>& caseInfo) { return caseInfo.param.name; });

// One malformed document and the place its syntax error must name. There is no expected
// configuration, since decoding has to fail.
struct InvalidCase {
  const char* name;
  std::string document;
  const char* where;  // the line and column the reason gives
};

// Prints the name alone; the document of UnclosedDeepNesting would add 100000 brackets to a
// failure.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class MalformedDocumentTest : public testing::TestWithParam<InvalidCase> {};

// Checks the kind of error and the place in the reason, but not the rest of the wording, which may
// change without touching this table.
TEST_P(MalformedDocumentTest, IsSyntaxErrorWithPlace) {
  const ConfigResult result = decodeConfig(GetParam().document);
  // A document accepted by mistake stops the test here, before the failure that a successful
  // result does not have is read.
  ASSERT_FALSE(result);
  const std::string& reason = result.failure().reason;
  EXPECT_EQ(result.error(), ConfigError::syntax) << reason;
  // Looks for the place as a substring, because the reason has other words around it.
  EXPECT_NE(reason.find(GetParam().where), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, MalformedDocumentTest,
    testing::Values(
        InvalidCase{"LeadingZero", R"({"x": 01})", "line 1, column 8"},
        InvalidCase{"LeadingZeroNegative", R"({"x": -012})", "line 1, column 9"},
        InvalidCase{"FractionWithoutDigits", R"({"x": 1.})", "line 1, column 9"},
        InvalidCase{"FractionWithoutInteger", R"({"x": .5})", "line 1, column 7"},
        InvalidCase{"PlusSign", R"({"x": +1})", "line 1, column 7"},
        InvalidCase{"ExponentWithoutDigits", R"({"x": 1e})", "line 1, column 9"},
        InvalidCase{"ExponentSignOnly", R"({"x": 1E+})", "line 1, column 10"},
        InvalidCase{"MinusAlone", R"({"x": -})", "line 1, column 8"},
        InvalidCase{"MinusBeforeLetter", R"({"x": -a})", "line 1, column 8"},
        InvalidCase{"HexNumber", R"({"x": 0x1})", "line 1, column 8"},
        InvalidCase{"NotANumber", R"({"x": NaN})", "line 1, column 7"},
        InvalidCase{"Infinity", R"({"x": -Infinity})", "line 1, column 8"},
        InvalidCase{"TwoDots", R"({"x": 1.2.3})", "line 1, column 10"},
        InvalidCase{"NumberGluedToLiteral", R"({"x": 1true})", "line 1, column 11"},
        InvalidCase{"BadEscape", R"({"hostname": "\x"})", "line 1, column 16"},
        InvalidCase{"ShortUnicodeEscape", R"({"hostname": "\u12"})", "line 1, column 19"},
        InvalidCase{"RawTab", "{\"hostname\": \"a\tb\"}", "line 1, column 16"},
        InvalidCase{"RawNewline", "{\"port\": \"1\n\"}", "line 2, column 0"},
        InvalidCase{"UnclosedString", R"({"port": "1)", "line 1, column 12"},
        InvalidCase{"UnquotedKey", R"({port: "1"})", "line 1, column 2"},
        InvalidCase{"SingleQuotes", R"({'port': '1'})", "line 1, column 2"},
        InvalidCase{"MissingColon", R"({"port" "1"})", "line 1, column 11"},
        InvalidCase{"MissingComma", R"({"port": "1" "x": 2})", "line 1, column 16"},
        InvalidCase{"TrailingCommaInObject", "{\"port\": \"1\",\n}", "line 2, column 1"},
        InvalidCase{"TrailingCommaInList", R"({"peers": ["a",]})", "line 1, column 16"},
        InvalidCase{"LineComment", "{\n  // the port\n  \"port\": \"1\"\n}", "line 2, column 3"},
        InvalidCase{"BlockComment", "{/* */\"port\": \"1\"}", "line 1, column 2"},
        InvalidCase{"CapitalisedLiteral", R"({"x": True})", "line 1, column 7"},
        InvalidCase{"UnclosedDeepNesting", "{\"x\": " + std::string(100000, '['),
                    "line 1, column 100007"},
        InvalidCase{"MismatchedBrackets", R"({"x": [}})", "line 1, column 8"},
        InvalidCase{"Empty", "", "line 1, column 1"}),
    [](const testing::TestParamInfo<InvalidCase>& caseInfo) { return caseInfo.param.name; });

// Pins the full wording of the reasons, unlike the malformed documents above. A key is quoted as
// the document spells it ("Hostname", "PEERS"), and a bad list element is named by its type. The
// top-level 1e400 shows that a number too large for a double is still a number, so the error is
// notAnObject and not syntax.
TEST(ConfigReasonTest, NamesKeyAndWhatItHeld) {
  struct {
    std::string document;
    ConfigError error;
    std::string reason;
  } cases[] = {
      {R"({"port": 8203})", ConfigError::wrongType,
       R"(key "port" holds a number, expected a string)"},
      {R"({"Hostname": ["a"]})", ConfigError::wrongType,
       R"(key "Hostname" holds a list, expected a string)"},
      {R"({"x": 1, "peers": "a:1"})", ConfigError::wrongType,
       R"(key "peers" holds a string, expected a list of strings)"},
      {R"({"PEERS": ["a:1", true]})", ConfigError::wrongType,
       R"(key "PEERS" holds a list with a boolean in it, expected strings)"},
      {R"({"port": {}})", ConfigError::wrongType,
       R"(key "port" holds an object, expected a string)"},
      {R"({"forwarding": "fast"})", ConfigError::wrongType,
       R"(key "forwarding" holds the string "fast", expected "sequential" or "parallel")"},
      {R"({"Forwarding": null})", ConfigError::wrongType,
       R"(key "Forwarding" holds null, expected "sequential" or "parallel")"},
      {R"([])", ConfigError::notAnObject, "the top-level value is a list, not an object"},
      {R"(1e400)", ConfigError::notAnObject, "the top-level value is a number, not an object"},
  };
  for (const auto& c : cases) {
    // The cases share one test, so the trace is what tells which document failed.
    SCOPED_TRACE(c.document);
    const ConfigResult result = decodeConfig(c.document);
    // Leaves the whole test, not just this round of the loop: the cases after an accepted document
    // are not run.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.failure().reason, c.reason);
    // The path is only put in front of the reason and no file is opened, so the document need not
    // exist on disk.
    EXPECT_EQ(configFailureText("./config.json", result), "./config.json: " + c.reason);
  }
}

// The optional key "metrics": read like "hostname", and written back only when present, so
// the logged JSON of a configuration without it stays as it was.
TEST(MetricsKeyTest, DecodedLikeATextAndEncodedOnlyWhenPresent) {
  // The capital M shows that this key ignores ASCII case like the others.
  const ConfigResult with = decodeConfig(R"({"port": "1", "Metrics": "127.0.0.1:9464"})");
  ASSERT_TRUE(with) << with.failure().message();
  EXPECT_EQ(with->Metrics, "127.0.0.1:9464");
  // The key is written in lower case whatever the file's spelling, and after "peers".
  EXPECT_EQ(encodeConfig(*with),
            "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null,\n"
            "    \"metrics\": \"127.0.0.1:9464\"\n}");
  // Reading the written text back must give an equal configuration, so the writer loses nothing
  // the reader keeps.
  EXPECT_EQ(decodeConfig(encodeConfig(*with)).value(), *with);

  // "metric" is one letter short of the key and must be skipped as unknown, not matched as a
  // prefix.
  const ConfigResult without = decodeConfig(R"({"port": "1", "metric": "x"})");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->Metrics, std::nullopt);
  EXPECT_EQ(encodeConfig(*without),
            "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null\n}");

  // A later null leaves the earlier text in place, as it does for "hostname"; it does not clear
  // the member.
  EXPECT_EQ(decodeConfig(R"({"metrics": "a:1", "metrics": null})")->Metrics, "a:1");
  // A port number alone is refused for its type: the value has to be a JSON string.
  const ConfigResult wrong = decodeConfig(R"({"metrics": 9464})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ConfigError::wrongType);
  EXPECT_EQ(wrong.failure().reason, R"(key "metrics" holds a number, expected a string)");
}

}  // namespace
}  // namespace server
