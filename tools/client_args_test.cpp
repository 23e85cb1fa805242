// Tests of p2p-client's command line: the request line each command sends, the options,
// and the malformed command lines that must never reach a server.
#include "tools/client_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tools::ClientAction;
using tools::parseClientArgs;

// The reading as the cases check it: the command, or the default one with why there is
// none ("" when there is one).
struct Parsed {
  // Stays at its defaults after a failure, so its request is then empty; the malformed cases rely
  // on that.
  tools::ClientCommand command;
  std::string error;
};

// The strings in the result are copies, so a caller may read them from a temporary Parsed. The
// views in `args` must stay valid only during the call.
Parsed parse(const std::vector<std::string_view>& args) {
  const tools::ClientArgsResult result = parseClientArgs(args);
  if (!result) return {{}, result.failure().message()};
  return {*result, ""};
}

// Each row gives the exact bytes to send. Signs are kept as typed ("+5", "-0"), a lone "-5" is a
// SIZE and not an option, and a query gains its three leading fields wherever --ttl stands.
TEST(ClientArgs, CommandsBecomeTheirRequestLines) {
  struct Case {
    std::vector<std::string_view> args;
    std::string request;
  };
  const Case cases[] = {
      {{"register", "10.0.0.7", "7000"}, "register 10.0.0.7 7000"},
      {{"add", "10.0.0.7:7000", "song.mp3", "4096"}, "add 10.0.0.7:7000 song.mp3 4096"},
      {{"add", "n", "f", "-5"}, "add n f -5"},
      {{"add", "n", "f", "+5"}, "add n f +5"},
      {{"rm", "10.0.0.7:7000", "song.mp3"}, "rm 10.0.0.7:7000 song.mp3"},
      {{"unregister", "10.0.0.7:7000"}, "unregister 10.0.0.7:7000"},
      {{"state"}, "state"},
      {{"query", "song.mp3"}, "query 0 p2p-client 3 song.mp3"},
      {{"query", "song.mp3", "--ttl", "0"}, "query 0 p2p-client 0 song.mp3"},
      {{"query", "song.mp3", "--ttl", "-0"}, "query 0 p2p-client -0 song.mp3"},
      {{"query", "--ttl=7", "song.mp3"}, "query 0 p2p-client 7 song.mp3"},
      {{"--ttl", "1", "query", "song.mp3"}, "query 0 p2p-client 1 song.mp3"},
      // UTF-8 that is not white space, and control bytes the server keeps in a field.
      {{"add", "n", "caf\xC3\xA9.txt", "1"}, "add n caf\xC3\xA9.txt 1"},
      {{"rm", "n",
        "a\x1F"
        "b"},
       "rm n a\x1F"
       "b"},
      {{"rm", "n", "--", "--odd-name"}, "rm n --odd-name"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // The request labels a failure, since these rows have no name of their own.
    EXPECT_EQ(result.error, "") << c.request;
    EXPECT_EQ(result.command.action, ClientAction::sendRequest);
    EXPECT_EQ(result.command.request, c.request);
    // No row names a server, so each must end up with the default one.
    EXPECT_EQ(result.command.server, "127.0.0.1:8001");
  }
}

// Covers both spellings, "--server X" and "--server=X", before and after the command, with ports
// at both ends of the range. In the row with two servers the later one, b:2, wins.
TEST(ClientArgs, ServerOptionStandsAnywhere) {
  struct Case {
    std::vector<std::string_view> args;
    std::string server;
  };
  const Case cases[] = {
      {{"--server", "127.0.0.1:9000", "state"}, "127.0.0.1:9000"},
      {{"state", "--server=localhost:9001"}, "localhost:9001"},
      {{"--server", "[::1]:9002", "state"}, "[::1]:9002"},
      {{"--server", "h:1", "state"}, "h:1"},
      {{"--server", "h:65535", "state"}, "h:65535"},
      {{"--server", "a:1", "--server", "b:2", "state"}, "b:2"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    EXPECT_EQ(result.error, "") << c.server;
    EXPECT_EQ(result.command.server, c.server);
    EXPECT_EQ(result.command.request, "state");
  }
}

TEST(ClientArgs, RawSendsTheLineUnchanged) {
  // These lines would fail as commands: outer spaces, an upper-case word, a query with too few
  // fields, white space alone. All pass because --raw checks only that the line is not empty and
  // not too long.
  for (std::string_view line :
       {"register a b\n", "  state  ", "REGISTER a b", "query 0 c", "\t\r\n"}) {
    auto result = parse({"--server", "h:1", "--raw", line});
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.command.request, line);
    EXPECT_EQ(result.command.server, "h:1");
  }
  // Only the first "=" separates the option from its value; the second belongs to the request.
  EXPECT_EQ(parse({"--raw=a=b"}).command.request, "a=b");
}

TEST(ClientArgs, HelpWinsUnlessAfterDoubleDash) {
  // The last row has an unknown command and an operand too many, yet gives help, because help is
  // answered before the command is looked up.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--help"}, {"-h"}, {"state", "--help"}, {"bogus", "extra", "-h"}}) {
    auto result = parse(args);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.command.action, ClientAction::showHelp);
  }
  // After "--" the word "--help" is an ordinary operand. With "x" behind it unregister has two
  // operands and is refused; alone it becomes the ID.
  EXPECT_NE(parse({"unregister", "--", "--help", "x"}).error, "");
  EXPECT_EQ(parse({"unregister", "--", "--help"}).command.request, "unregister --help");
}

TEST(ClientArgs, UsageNamesEveryCommandAndOption) {
  const std::string usage(tools::clientUsage());
  // The command entries repeat the words and operand names of the parser's table, so a renamed
  // operand has to be changed in the help text and here as well.
  for (const char* word :
       {"register IP PORT", "add ID FILE SIZE", "rm ID FILE", "unregister ID", "state",
        "query FILE [--ttl N]", "--server HOST:PORT", "--raw", "--help", "Exit status"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

TEST(ClientArgs, MalformedCommandLinesAreRefused) {
  // Fits the limit by itself, but the 21 bytes that a query puts before FILE bring the request to
  // 1045.
  const std::string longName(1024, 'f');
  // One byte over the 1024 that the server reads, the smallest raw line to be refused.
  const std::string longLine(1025, 'x');
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // A part of the message that must appear, not the whole of it, so a row can leave out the
    // quoted value or the wording around it.
    std::string error;
  };
  // The white space rows include U+00A0 and U+3000, so a field is held to more than the ASCII
  // white space. The port rows stand just outside the range (0 and 65536) or are not plain digits
  // ("+80", "http"). "-9223372036854775808" is the lowest 64-bit number: it passes as a number and
  // is refused only for being negative.
  const Case cases[] = {
      {"Nothing", {}, "no command given"},
      {"UnknownCommand", {"list"}, "unknown command 'list'"},
      {"CaseMatters", {"STATE"}, "unknown command 'STATE'"},
      {"TooFew", {"register", "10.0.0.7"}, "register takes 2 arguments (register IP PORT), not 1"},
      {"TooMany", {"state", "x"}, "state takes 0 arguments (state), not 1"},
      {"AddTooFew", {"add", "n", "f"}, "add takes 3 arguments (add ID FILE SIZE), not 2"},
      {"QueryNoFile", {"query"}, "query takes 1 argument (query FILE), not 0"},
      {"Space", {"add", "n", "my song.mp3", "1"}, "FILE holds white space: 'my song.mp3'"},
      {"Tab", {"unregister", "a\tb"}, "ID holds white space"},
      {"Newline", {"register", "1.2.3.4\n", "5"}, "IP holds white space"},
      {"NoBreakSpace",
       {"rm", "n",
        "a\xC2\xA0"
        "b"},
       "FILE holds white space"},
      {"IdeographicSpace", {"rm", "n", "a\xE3\x80\x80"}, "FILE holds white space"},
      {"Empty", {"rm", "", "f"}, "ID is empty"},
      {"SizeNotNumber", {"add", "n", "f", "big"}, "SIZE must be a whole number, not 'big'"},
      {"SizeOutOfRange", {"add", "n", "f", "9223372036854775808"}, "SIZE must be a whole number"},
      {"SizeSigns", {"add", "n", "f", "+-1"}, "SIZE must be a whole number"},
      {"TtlNotNumber", {"query", "f", "--ttl", "x"}, "--ttl must be a whole number, not 'x'"},
      {"TtlElsewhere", {"state", "--ttl", "1"}, "--ttl belongs to the query command"},
      {"TtlWithRaw", {"--raw", "state", "--ttl", "1"}, "--ttl belongs to the query command"},
      {"MissingValue", {"state", "--server"}, "--server needs a value"},
      {"BadServer", {"--server", "localhost", "state"}, "--server wants HOST:PORT"},
      {"NoPort", {"--server", "localhost:", "state"}, "--server wants HOST:PORT"},
      {"PortZero",
       {"--server", "localhost:0", "state"},
       "--server wants a port from 1 to 65535, not '0'"},
      {"PortTooLarge",
       {"--server", "127.0.0.1:99999", "state"},
       "--server wants a port from 1 to 65535, not '99999'"},
      {"PortJustAbove", {"--server", "[::1]:65536", "state"}, "a port from 1 to 65535"},
      {"PortNotNumber", {"--server", "h:http", "state"}, "a port from 1 to 65535, not 'http'"},
      {"PortSigned", {"--server", "h:+80", "state"}, "a port from 1 to 65535"},
      {"NegativeTtl", {"query", "f", "--ttl", "-1"}, "--ttl must be 0 or more, not '-1'"},
      {"VeryNegativeTtl", {"query", "f", "--ttl=-9223372036854775808"}, "must be 0 or more"},
      {"UnknownOption", {"--verbose", "state"}, "unknown option --verbose"},
      {"RawAndCommand", {"--raw", "state", "state"}, "--raw is the whole request"},
      {"RawTwice", {"--raw", "a", "--raw", "b"}, "--raw given twice"},
      {"RawEmpty", {"--raw", ""}, "--raw needs a request that is not empty"},
      {"RawTooLong", {"--raw", longLine}, "the request is 1025 bytes"},
      {"QueryTooLong", {"query", longName}, "the request is 1045 bytes"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // Also fails when a line is wrongly accepted: its error is then "", in which no expected text
    // can be found.
    EXPECT_NE(result.error.find(c.error), std::string::npos)
        << c.name << ": got '" << result.error << "'";
    // A refused line must leave no request behind that could be sent.
    EXPECT_EQ(result.command.request, "") << c.name;
  }
}

// The other side of the limit: exactly 1024 bytes pass, both as a raw line and as a query, where
// the 21 bytes of prefix leave 1003 for FILE.
TEST(ClientArgs, RequestsUpToTheReadSizeAreAccepted) {
  const std::string line(1024, 'x');
  EXPECT_EQ(parse({"--raw", line}).command.request, line);
  // "query 0 p2p-client 3 " is 21 bytes.
  const std::string file(1024 - 21, 'f');
  EXPECT_EQ(parse({"query", file}).command.request.size(), 1024u);
}

}  // namespace
