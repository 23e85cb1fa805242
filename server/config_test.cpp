// Tests of the configuration reader: decoding tables, the escaping of the JSON writer, the
// exact indented text, and loadConfig with the two log entries read back from a file.
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "server/config_keys.hpp"
#include "testing/support.hpp"

namespace server {
namespace {

using Peers = std::vector<std::string>;
using testing_support::TempDir;

// Omitting `peers` gives std::nullopt, a configuration without a list, which is not the same as
// passing Peers{}, a list that is there but empty. `forwarding` works alike: std::nullopt stands
// for a file that named no mode. The cases below depend on both distinctions.
Configuracion makeConfig(std::string hostname, std::string port,
                         std::optional<Peers> peers = std::nullopt,
                         std::optional<Forwarding> forwarding = std::nullopt) {
  // The values fill Configuracion by position, so their order must follow its members. Hostname
  // and port are both strings: swapping them would still compile and only show up as failing
  // comparisons.
  return {std::move(hostname), std::move(port), std::move(peers), forwarding};
}

// `name` becomes part of the test's name, so GoogleTest requires it to be unique in its suite and
// made of ASCII letters, digits and underscores only. `input` is raw bytes and need not be valid
// UTF-8.
struct DecodeCase {
  const char* name;
  std::string input;
  Configuracion expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesWithoutError) {
  const ConfigResult result = decodeConfig(GetParam().input);
  // ASSERT rather than EXPECT: the next line dereferences the result, which holds a configuration
  // only on success.
  ASSERT_TRUE(result) << result.failure().message();
  // Equality of std::optional tells an absent peer list from an empty one, so the cases for null
  // and for [] cannot pass for each other.
  EXPECT_EQ(*result, GetParam().expected);
}

// U+FFFD in UTF-8, three bytes long. As one stands in for each invalid byte, the two bytes C0 AF
// come out as six.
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
    [](const testing::TestParamInfo<DecodeCase>& caseInfo) { return caseInfo.param.name; });

// Only the error code is expected, not the message, so the wording can change without touching the
// table.
struct DecodeErrorCase {
  const char* name;
  std::string input;
  ConfigError expected;
};

void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.name; }

// A suite of its own, because a TEST_P body runs for all parameters of its fixture and these carry
// an error in place of a configuration.
class DecodeErrorTest : public testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeErrorTest, FailsWithEmptyConfiguration) {
  const ConfigResult result = decodeConfig(GetParam().input);
  ASSERT_FALSE(result);
  // The enumerator converts implicitly to std::error_code, so value and category are both
  // compared.
  EXPECT_EQ(result.error(), GetParam().expected) << result.failure().message();
  // The step names the stage that failed; here no file is involved, so it must be the decoding.
  EXPECT_EQ(result.failure().step, "decode");
}

// The table fixes which error wins. Malformed text comes first: {"port": 1, "x": is a syntax error
// although port already had the wrong type, and "[1, 2" is one although it could never be an
// object. In well-formed text a wrong type sticks, even when a later duplicate key is right. Mode
// names are matched with their case, unlike keys, and forwarding refuses null, which the other
// three keys accept.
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
    [](const testing::TestParamInfo<DecodeErrorCase>& caseInfo) { return caseInfo.param.name; });

TEST(ConfigErrorTest, CategoryNamesEachError) {
  const std::error_code e = ConfigError::wrongType;
  // Error categories compare by address, so configCategory() has to return the same object on each
  // call, or equal errors would stop comparing equal.
  EXPECT_EQ(&e.category(), &configCategory());
  EXPECT_STREQ(configCategory().name(), "config");
  // ConfigError{} is the value zero. An enumerator whose message matched the one for zero would
  // fail here, for instance one added to the enum without a text of its own.
  for (ConfigError c : {ConfigError::syntax, ConfigError::wrongType, ConfigError::notAnObject}) {
    EXPECT_NE(make_error_code(c).message(), make_error_code(ConfigError{}).message());
  }
  EXPECT_NE(make_error_code(ConfigError::syntax).message(),
            make_error_code(ConfigError::notAnObject).message());
}

TEST(EncodeConfigTest, WritesIndentedJson) {
  // Four spaces a level and no newline after the last brace; the caller that logs the text
  // supplies that newline.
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
  // Empty strings are still written, and an absent list is written as null, which keeps it apart
  // from the [] above.
  EXPECT_EQ(encodeConfig({}),
            "{\n"
            "    \"hostname\": \"\",\n"
            "    \"port\": \"\",\n"
            "    \"peers\": null\n"
            "}");
  // The forwarding mode is written only when the file gave it: a file without it logs no
  // "forwarding" key.
  EXPECT_EQ(encodeConfig(makeConfig("h", "1", Peers{}, Forwarding::parallel)),
            "{\n"
            "    \"hostname\": \"h\",\n"
            "    \"port\": \"1\",\n"
            "    \"peers\": [],\n"
            "    \"forwarding\": \"parallel\"\n"
            "}");
  // The {} passed for peers is an empty optional, not an empty list. It is written as null and
  // must come back as absent, together with the mode.
  EXPECT_EQ(decodeConfig(encodeConfig(makeConfig("", "", {}, Forwarding::sequential))).value(),
            makeConfig("", "", {}, Forwarding::sequential));
}

TEST(EncodeConfigTest, DecodesBackToSameConfiguration) {
  // Picks the characters an escaping writer can get wrong: quote, backslash, newline, a control
  // byte, the HTML characters, U+2028 and a two-byte letter, and in the peers a tab, DEL and an
  // empty entry. The port "http" shows that it is carried as text, not as a number.
  const Configuracion config =
      makeConfig("a\"\\\n\x01<&>\xE2\x80\xA8\xC3\xA9", "http", Peers{"x:1", "", "\t\x7F:2"});
  const ConfigResult result = decodeConfig(encodeConfig(config));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, config);
}

// Writes `content` to the file `name` of `dir`; its path.
std::string writeIn(const TempDir& dir, const std::string& name, const std::string& content) {
  testing_support::writeFile(dir.file(name), content);
  return dir.file(name);
}

// Runs loadConfig on `configPath` with the process log open on a file of its own, and
// sets `logged` to what was logged.
ConfigResult loadConfigLogged(const std::string& configPath, std::string& logged) {
  // Must be constructed before loadConfig runs and still be alive when raw() is called below.
  testing_support::LogCapture log;
  // Only the configuration is taken out of what loadConfig returns; the keys read along with it
  // are dropped here.
  ConfigResult result = std::move(loadConfig(configPath).config);
  logged = log.raw();
  return result;
}

// The log text, less the date-time prefix before each entry; `entries` counts the prefixes.
std::string withoutPrefixes(const std::string& log, int& entries) {
  // Matches only at the start of the text or after a newline, so the lines of a multi-line entry,
  // which carry no prefix, are not counted as entries. Static, so the pattern is compiled once.
  static const std::regex prefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  entries = static_cast<int>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), prefix), std::sregex_iterator()));
  // $1 puts back the newline that the match consumed; otherwise adjacent entries would run
  // together. With P for a prefix, "P A\nP B\n" becomes "A\nB\n" and `entries` is 2.
  return std::regex_replace(log, prefix, "$1");
}

TEST(LoadConfigTest, LogsDecodedConfiguration) {
  TempDir dir;
  // The capitalised key and the unknown "foo" make the file differ from its encoded form, so the
  // test shows that the decoded configuration is logged and not the file's text.
  const std::string example = R"({"Hostname": "127.0.0.1", "port": "8001", "foo": 1,
      "peers": ["127.0.0.1:8002", "127.0.0.1:8003"]})";
  const Configuracion expected =
      makeConfig("127.0.0.1", "8001", Peers{"127.0.0.1:8002", "127.0.0.1:8003"});
  // A file holding just null also loads, as an empty configuration, and is logged like any other.
  struct {
    std::string file;
    Configuracion config;
  } cases[] = {{example, expected}, {"null", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string log;
    const ConfigResult result = loadConfigLogged(writeIn(dir, "config.json", c.file), log);
    ASSERT_TRUE(result) << result.failure().message();
    EXPECT_EQ(*result, c.config);
    int entries = 0;
    EXPECT_EQ(withoutPrefixes(log, entries),
              "Decoded Configuration:\n" + encodeConfig(c.config) + "\n");
    // The heading is one entry and the whole indented JSON the other, however many lines it spans.
    EXPECT_EQ(entries, 2);
  }
}

TEST(LoadConfigTest, FailureLogsNothing) {
  TempDir dir;
  struct {
    std::string path;
    // A std::error_code can hold both the system's errors and ConfigError, so one table serves for
    // both.
    std::error_code error;
  } cases[] = {
      {dir.file("missing.json"), std::make_error_code(std::errc::no_such_file_or_directory)},
      {dir.path(), std::make_error_code(std::errc::is_a_directory)},
      {writeIn(dir, "number.json", R"({"hostname": "h", "port": 8001})"), ConfigError::wrongType},
      {writeIn(dir, "empty.json", ""), ConfigError::syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string log;
    const ConfigResult result = loadConfigLogged(c.path, log);
    // Checked ahead of the ASSERT, which would leave the test before the log was looked at.
    EXPECT_EQ(log, "");
    ASSERT_FALSE(result);
    // A system error compares with its portable condition.
    EXPECT_EQ(result.error().default_error_condition(), c.error.default_error_condition())
        << result.failure().message();
  }
}

// The top-level keys as the file spells them, also those after a value of the wrong type,
// and none from a file that is not well-formed or not an object.
TEST(ConfigKeysReadTest, TopLevelKeysAsTheFileSpellsThem) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> keys;
  } cases[] = {
      {"repeats and unknown keys", R"({"a": 1, "Port": "1", "a": [2]})", {"a", "Port", "a"}},
      {"not those inside values",
       R"({"x": {"store": 1, "y": [{"metrics": 1}]}, "limits": {"nodes": 3}, "port": "1"})",
       {"x", "limits", "port"}},
      {"after a wrong type",
       R"({"port": 1, "Store": {"q": [1]}, "limits": {"nodez": 1}, "sync": "x"})",
       {"port", "Store", "limits", "sync"}},
      {"after a wrong member of limits",
       R"({"limits": {"nodez": {"a": 1}}, "metrics": 1})",
       {"limits", "metrics"}},
      {"only the first value", R"({"port": "1"} {"store": 1})", {"port"}},
      {"not well-formed", R"({"store": "a", "port": "1",})", {}},
      {"a list", R"([{"store": 1}])", {}},
      {"null", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigRead read = decodeConfigKeys(c.file);
    // Holds whether or not decoding succeeded: in "after a wrong type" the configuration fails at
    // port, yet all four keys are expected, in file order and with their own capitals.
    EXPECT_EQ(read.keys, c.keys);
    // Collecting the keys must not change the verdict: both entry points have to agree on whether
    // the file decodes.
    EXPECT_EQ(read.config.ok(), decodeConfig(c.file).ok());
  }
}

// Start-up ends on a failure to decode only for a valid file that names a key of this
// server beyond the three every server reads.
TEST(ConfigKeysReadTest, FailureEndsStartUpForAFileNamingThisServersKeys) {
  // Runs over the table itself, so a key added there is tested without a change here, provided it
  // is not one that `shared` below has to list.
  for (const ConfigKey& key : kConfigKeys) {
    SCOPED_TRACE(key.name);
    // true is a wrong type for every key.
    const std::string upper = [&] {
      std::string out(key.name);
      for (char& c : out) {
        // Plain ASCII arithmetic, independent of the locale: 'p' is 112, and 112 - 97 + 65 = 80 is
        // 'P'.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return out;
    }();
    const bool shared = key.name == "hostname" || key.name == "port" || key.name == "peers";
    for (const std::string& spelt : {std::string(key.name), upper}) {
      // The key is expected back as the file spells it, not as the table does: "STORE" in the file
      // yields "STORE".
      const std::optional<std::string> expected =
          shared ? std::nullopt : std::optional<std::string>(spelt);
      EXPECT_EQ(keyRefusingEmptyStart(decodeConfigKeys("{\"" + spelt + "\": true}")), expected);
    }
  }
  // A key is returned only when decoding failed, the text was well-formed and one of this server's
  // own keys stands at the top level. It need not be the key with the bad value: in {"peers": "a",
  // "forwarding": "parallel"} peers is wrong, but forwarding is named. Of several, the first in
  // the file counts.
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> key;
  } cases[] = {
      {"the three and unknown ones", R"({"hostname": 1, "port": 5, "peers": [], "stores": 1})",
       std::nullopt},
      {"the first of several", R"({"port": 5, "x": 1, "Store": "a", "metrics": "m"})", "Store"},
      {"named after the wrong value", R"({"peers": "a", "forwarding": "parallel"})", "forwarding"},
      {"decodes", R"({"store": "a", "metrics": "127.0.0.1:1"})", std::nullopt},
      {"not well-formed", R"({"port": 5, "store": "a",})", std::nullopt},
      {"inside another value", R"({"port": 5, "x": {"store": "a"}})", std::nullopt},
      {"a list", R"([{"store": 5}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyRefusingEmptyStart(decodeConfigKeys(c.file)), c.key);
  }
  TempDir dir;
  // A file that cannot be read yields no keys, so its absence does not end start-up.
  EXPECT_EQ(keyRefusingEmptyStart(readConfigKeys(dir.file("missing.json"))), std::nullopt);
  // The same through loadConfig: although the load fails, its result must still carry the keys,
  // since the decision about start-up is made from them.
  const ConfigRead loaded = loadConfig(writeIn(dir, "config.json", R"({"metrics": 5})"));
  EXPECT_EQ(loaded.keys, std::vector<std::string>{"metrics"});
  EXPECT_EQ(keyRefusingEmptyStart(loaded), "metrics");
}

}  // namespace
}  // namespace server
