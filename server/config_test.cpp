// Tests of the configuration reader: decoding tables, the escaping of the JSON writer, the
// exact indented text, and loadConfig with the two log entries read back from a file.
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace server {
namespace {

using Peers = std::vector<std::string>;
using testing_support::TempDir;

Configuracion makeConfig(std::string hostname, std::string port,
                         std::optional<Peers> peers = std::nullopt,
                         std::optional<Forwarding> forwarding = std::nullopt) {
  return {std::move(hostname), std::move(port), std::move(peers), forwarding};
}

struct DecodeCase {
  const char* name;
  std::string input;
  Configuracion expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesWithoutError) {
  const ConfigResult result = decodeConfig(GetParam().input);
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.config, GetParam().expected);
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Config, DecodeTest,
    testing::Values(
        DecodeCase{"ExactKeys",
                   R"({"hostname": "127.0.0.1", "port": "8001",
                       "peers": ["127.0.0.1:8002", "127.0.0.1:8003"]})",
                   makeConfig("127.0.0.1", "8001", Peers{"127.0.0.1:8002", "127.0.0.1:8003"})},
        DecodeCase{"ForwardingParallel", R"({"port": "1", "Forwarding": "parallel"})",
                   makeConfig("", "1", std::nullopt, Forwarding::parallel)},
        DecodeCase{"ForwardingSequentialLaterWins",
                   R"({"forwarding": "parallel", "forwarding": "sequential"})",
                   makeConfig("", "", std::nullopt, Forwarding::sequential)},
        DecodeCase{"KeysIgnoreAsciiCase", R"({"Hostname": "h", "PORT": "1", "pEErs": ["x"]})",
                   makeConfig("h", "1", Peers{"x"})},
        // U+017F folds to s outside ASCII; only ASCII letters are folded here.
        DecodeCase{"NonAsciiLookalikeKeyIsUnknown", "{\"ho\xC5\xBFtname\": \"h\"}", {}},
        DecodeCase{"EscapedKeyMatches", R"({"\u0068ostname": "caf\u00e9"})",
                   makeConfig("caf\xC3\xA9", "")},
        DecodeCase{"UnknownKeysSkippedWithNestedValues",
                   R"({"hostname": "h", "foo": {"hostname": "inner", "peers": [1, {"a": []}]},
                       "bar": [{"port": "9"}, [null, "x"]], "baz": 1.5, "qux": true,
                       "nul": null, "str": "s", "deep": {"a": {}, "port": "9"},
                       "deeper": [[], {"port": "9"}]})",
                   makeConfig("h", "")},
        DecodeCase{"LaterKeyWins",
                   R"({"hostname": "a", "HOSTNAME": "b", "peers": ["1", "2"], "Peers": ["3"]})",
                   makeConfig("b", "", Peers{"3"})},
        DecodeCase{"NullLeavesTextAsItWas", R"({"hostname": "a", "hostname": null, "port": null})",
                   makeConfig("a", "")},
        DecodeCase{"NullPeersRemovesList", R"({"peers": ["a"], "peers": null})", {}},
        DecodeCase{"EmptyPeersIsPresentList", R"({"peers": []})", makeConfig("", "", Peers{})},
        DecodeCase{"NullPeerIsEmptyText", R"({"peers": ["a", null, "b"]})",
                   makeConfig("", "", Peers{"a", "", "b"})},
        DecodeCase{"EmptyObject", "{}", {}}, DecodeCase{"TopLevelNull", " null ", {}},
        DecodeCase{"TrailingContentIgnored", "{\"port\": \"1\"} } [ garbage \xFF",
                   makeConfig("", "1")},
        DecodeCase{"TrailingContentAfterNullIgnored", "null,{", {}},
        DecodeCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF{\"port\": \"1\"}", makeConfig("", "1")},
        DecodeCase{"ValidUtf8Kept", "{\"hostname\": \"\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}",
                   makeConfig("\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "")},
        DecodeCase{"Latin1ByteBecomesReplacement", "{\"hostname\": \"caf\xE9\"}",
                   makeConfig("caf" + kFffd, "")},
        // One replacement character for each byte of an invalid sequence.
        DecodeCase{"InvalidSequencesReplacedPerByte",
                   "{\"hostname\": \"\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82\"}",
                   makeConfig(kFffd + kFffd + "|" + kFffd + kFffd + kFffd + "|" + kFffd + kFffd +
                                  kFffd + kFffd + "|" + kFffd + kFffd,
                              "")},
        DecodeCase{"InvalidBytesInPeersReplaced", "{\"peers\": [\"\x80:1\"]}",
                   makeConfig("", "", Peers{kFffd + ":1"})}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

struct DecodeErrorCase {
  const char* name;
  std::string input;
  ConfigError expected;
};

void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.name; }

class DecodeErrorTest : public testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeErrorTest, FailsWithEmptyConfiguration) {
  const ConfigResult result = decodeConfig(GetParam().input);
  EXPECT_EQ(result.error, GetParam().expected) << result.error.message();
  EXPECT_EQ(result.config, Configuracion{});
}

INSTANTIATE_TEST_SUITE_P(
    Config, DecodeErrorTest,
    testing::Values(
        // The fields read before the bad one are not kept either.
        DecodeErrorCase{"PortAsNumber", R"({"hostname": "h", "peers": [], "port": 8001})",
                        ConfigError::wrongType},
        DecodeErrorCase{"WrongTypeNotUndoneByLaterKey", R"({"port": 1, "port": "2"})",
                        ConfigError::wrongType},
        DecodeErrorCase{"HostnameBool", R"({"hostname": true})", ConfigError::wrongType},
        DecodeErrorCase{"HostnameObject", R"({"hostname": {}})", ConfigError::wrongType},
        DecodeErrorCase{"PortArray", R"({"port": ["1"]})", ConfigError::wrongType},
        DecodeErrorCase{"PeersString", R"({"peers": "a:1"})", ConfigError::wrongType},
        DecodeErrorCase{"PeersObject", R"({"peers": {"a": "b"}})", ConfigError::wrongType},
        DecodeErrorCase{"PeerNumber", R"({"peers": ["a", 1]})", ConfigError::wrongType},
        DecodeErrorCase{"PeerArray", R"({"peers": [["a"]]})", ConfigError::wrongType},
        DecodeErrorCase{"PeerObject", R"({"peers": [{}]})", ConfigError::wrongType},
        DecodeErrorCase{"ForwardingUnknownMode", R"({"port": "1", "forwarding": "Parallel"})",
                        ConfigError::wrongType},
        DecodeErrorCase{"ForwardingNull", R"({"forwarding": null})", ConfigError::wrongType},
        DecodeErrorCase{"ForwardingBool", R"({"forwarding": true})", ConfigError::wrongType},
        DecodeErrorCase{"ForwardingArray", R"({"forwarding": ["parallel"]})",
                        ConfigError::wrongType},
        DecodeErrorCase{"TopLevelArray", R"([{"port": "1"}])", ConfigError::notAnObject},
        DecodeErrorCase{"TopLevelString", R"("x")", ConfigError::notAnObject},
        DecodeErrorCase{"TopLevelNumber", "8001", ConfigError::notAnObject},
        DecodeErrorCase{"TopLevelTrue", "true", ConfigError::notAnObject},
        DecodeErrorCase{"TopLevelFalse", "false", ConfigError::notAnObject},
        DecodeErrorCase{"Empty", "", ConfigError::syntax},
        DecodeErrorCase{"OnlyWhiteSpace", " \n\t", ConfigError::syntax},
        DecodeErrorCase{"Unterminated", R"({"port": "1")", ConfigError::syntax},
        // A value that is not well-formed is a syntax error whatever it holds.
        DecodeErrorCase{"UnterminatedAfterWrongType", R"({"port": 1, "x": )", ConfigError::syntax},
        DecodeErrorCase{"UnterminatedArray", "[1, 2", ConfigError::syntax},
        DecodeErrorCase{"TrailingComma", R"({"port": "1",})", ConfigError::syntax},
        DecodeErrorCase{"SingleQuotes", "{'port': '1'}", ConfigError::syntax},
        DecodeErrorCase{"ControlByteInString", "{\"port\": \"1\n\"}", ConfigError::syntax},
        DecodeErrorCase{"InvalidByteOutsideString", "{\xFF}", ConfigError::syntax},
        DecodeErrorCase{"BadLiteral", "nul", ConfigError::syntax}),
    [](const testing::TestParamInfo<DecodeErrorCase>& info) { return info.param.name; });

TEST(ConfigErrorTest, CategoryNamesEachError) {
  const std::error_code e = ConfigError::wrongType;
  EXPECT_EQ(&e.category(), &configCategory());
  EXPECT_STREQ(configCategory().name(), "config");
  for (ConfigError c : {ConfigError::syntax, ConfigError::wrongType, ConfigError::notAnObject}) {
    EXPECT_NE(make_error_code(c).message(), make_error_code(ConfigError{}).message());
  }
  EXPECT_NE(make_error_code(ConfigError::syntax).message(),
            make_error_code(ConfigError::notAnObject).message());
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, AppendsQuotedText) {
  std::string out = "x";
  appendJsonString(out, GetParam().input);
  EXPECT_EQ(out, "x\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Config, EscapeTest,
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
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(EncodeConfigTest, WritesIndentedJson) {
  EXPECT_EQ(
      encodeConfig(makeConfig("127.0.0.1", "8001", Peers{"127.0.0.1:8002", "127.0.0.1:8003"})),
      "{\n"
      "    \"hostname\": \"127.0.0.1\",\n"
      "    \"port\": \"8001\",\n"
      "    \"peers\": [\n"
      "        \"127.0.0.1:8002\",\n"
      "        \"127.0.0.1:8003\"\n"
      "    ]\n"
      "}");
  EXPECT_EQ(encodeConfig(makeConfig("h<", "", Peers{})),
            "{\n"
            "    \"hostname\": \"h\\u003c\",\n"
            "    \"port\": \"\",\n"
            "    \"peers\": []\n"
            "}");
  EXPECT_EQ(encodeConfig({}),
            "{\n"
            "    \"hostname\": \"\",\n"
            "    \"port\": \"\",\n"
            "    \"peers\": null\n"
            "}");
  // The forwarding mode is written only when the file gave it, so a file without it logs
  // the same text as before the key existed.
  EXPECT_EQ(encodeConfig(makeConfig("h", "1", Peers{}, Forwarding::parallel)),
            "{\n"
            "    \"hostname\": \"h\",\n"
            "    \"port\": \"1\",\n"
            "    \"peers\": [],\n"
            "    \"forwarding\": \"parallel\"\n"
            "}");
  EXPECT_EQ(decodeConfig(encodeConfig(makeConfig("", "", {}, Forwarding::sequential))).config,
            makeConfig("", "", {}, Forwarding::sequential));
}

TEST(EncodeConfigTest, DecodesBackToSameConfiguration) {
  const Configuracion config =
      makeConfig("a\"\\\n\x01<&>\xE2\x80\xA8\xC3\xA9", "http", Peers{"x:1", "", "\t\x7F:2"});
  const ConfigResult result = decodeConfig(encodeConfig(config));
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.config, config);
}

// Writes `content` to the file `name` of `dir`; its path.
std::string writeIn(const TempDir& dir, const std::string& name, const std::string& content) {
  testing_support::writeFile(dir.file(name), content);
  return dir.file(name);
}

// Runs loadConfig on `configPath` with the process log open on a file of its own, and
// returns what was logged.
std::string loadConfigLogged(const std::string& configPath, ConfigResult& result) {
  testing_support::LogCapture log;
  result = loadConfig(configPath);
  return log.raw();
}

// The log text, less the date-time prefix before each entry; `entries` counts the prefixes.
std::string withoutPrefixes(const std::string& log, int& entries) {
  static const std::regex prefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  entries = static_cast<int>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), prefix), std::sregex_iterator()));
  return std::regex_replace(log, prefix, "$1");
}

TEST(LoadConfigTest, LogsDecodedConfiguration) {
  TempDir dir;
  const std::string example = R"({"Hostname": "127.0.0.1", "port": "8001", "foo": 1,
      "peers": ["127.0.0.1:8002", "127.0.0.1:8003"]})";
  const Configuracion expected =
      makeConfig("127.0.0.1", "8001", Peers{"127.0.0.1:8002", "127.0.0.1:8003"});
  struct {
    std::string file;
    Configuracion config;
  } cases[] = {{example, expected}, {"null", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ConfigResult result;
    const std::string log = loadConfigLogged(writeIn(dir, "config.json", c.file), result);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.config, c.config);
    int entries = 0;
    EXPECT_EQ(withoutPrefixes(log, entries),
              "Decoded Configuration:\n" + encodeConfig(c.config) + "\n");
    EXPECT_EQ(entries, 2);
  }
}

TEST(LoadConfigTest, FailureLogsNothing) {
  TempDir dir;
  struct {
    std::string path;
    std::error_code error;
  } cases[] = {
      {dir.file("missing.json"), std::make_error_code(std::errc::no_such_file_or_directory)},
      {dir.path(), std::make_error_code(std::errc::is_a_directory)},
      {writeIn(dir, "number.json", R"({"hostname": "h", "port": 8001})"), ConfigError::wrongType},
      {writeIn(dir, "empty.json", ""), ConfigError::syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ConfigResult result;
    EXPECT_EQ(loadConfigLogged(c.path, result), "");
    // A system error compares with its portable condition.
    EXPECT_EQ(result.error.default_error_condition(), c.error.default_error_condition())
        << result.error.message();
    EXPECT_EQ(result.config, Configuracion{});
  }
}

}  // namespace
}  // namespace server
