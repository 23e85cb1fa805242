// End-to-end tests of the binary as an operator meets it: a configuration that cannot be
// used is named on standard error while the server still starts, with the empty one, unless
// the file names a key beyond hostname, port and peers; the command-line options that check
// the configuration, print the version and the usage; a
// request cannot forge a log line; SIGHUP reopens the log, SIGTERM and SIGINT stop it in
// order; --log puts the log elsewhere or on standard output; a port left to the system is
// named on standard error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "server/build_info.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

const std::string kBinary = serverBinary();

const std::regex kChosenPortLine("Port chosen by the system: [1-9][0-9]*\n");

// A configuration that cannot be used gives the empty configuration, with its log entries and
// its listening line, and one line on standard error says why.
TEST(ConfigFailureTest, ServerStartsEmptyAndSaysWhyOnStandardError) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no config.json at all
    std::string line;
  } cases[] = {
      {"missing", std::nullopt,
       "./config.json: No such file or directory; starting with the empty configuration\n"},
      {"port as number", R"({"port": 8203})",
       "./config.json: key \"port\" holds a number, expected a string; starting with the empty "
       "configuration\n"},
      {"trailing comma", "{\n    \"port\": \"8203\",\n}\n",
       "./config.json: parse error at line 3, column 1: syntax error while parsing object key - "
       "unexpected '}'; expected string literal; starting with the empty configuration\n"},
      {"top-level list", R"(["8203"])",
       "./config.json: the top-level value is a list, not an object; starting with the empty "
       "configuration\n"},
      // Only the keys every server reads, and one none does: as any server of the network.
      {"three keys and an unknown one", R"({"hostname": "h", "port": 8203, "peer": []})",
       "./config.json: key \"port\" holds a number, expected a string; starting with the empty "
       "configuration\n"},
      // Not valid JSON, whatever keys it names.
      {"invalid beside a store", "{\"port\": 8203, \"store\": \"index.db\",}",
       "./config.json: parse error at line 1, column 36: syntax error while parsing object key - "
       "unexpected '}'; expected string literal; starting with the empty configuration\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.errorsToFile = true});
    if (c.file) writeFile(server.dir().file("config.json"), *c.file);
    ChildProcess& process = server.launch();
    EXPECT_TRUE(process.waitForOutput("Server listening on port \n")) << process.output();
    EXPECT_EQ(process.output(), "Server listening on port \n");
    // The lines are written before the listening line, so they are there now: why, and the
    // port the system chose, as the empty configuration leaves it to the system.
    const std::string errors = server.errors();
    EXPECT_EQ(errors.substr(0, c.line.size()), c.line);
    EXPECT_TRUE(std::regex_match(errors.substr(c.line.size()), kChosenPortLine)) << errors;
    EXPECT_EQ(server.log(), "");
  }
}

// A valid file that names a key beyond hostname, port and peers is written for this server:
// when it does not decode, start-up ends with status 1 and says why, before it opens the
// store or listens, instead of running without the store, metrics or protections it names.
TEST(ConfigFailureTest, FileNamingThisServersKeysThatDoesNotDecodeEndsStartUp) {
  struct Case {
    const char* name;
    std::string file;
    std::string line;
  } cases[] = {
      {"metrics as number", R"({"port": "0", "metrics": 5})",
       "./config.json: key \"metrics\" holds a number, expected a string; not starting, as the "
       "file names \"metrics\"\n"},
      {"misspelt bound", R"({"port": "0", "limits": {"nodez": 3}})",
       "./config.json: key \"limits\" has no member \"nodez\"; not starting, as the file names "
       "\"limits\"\n"},
      {"port wrong beside a store in another case", R"({"port": 0, "Store": "index.db"})",
       "./config.json: key \"port\" holds a number, expected a string; not starting, as the "
       "file names \"Store\"\n"},
      {"key after the wrong value", R"({"peers": "a:1", "x": [1], "forwarding": "parallel"})",
       "./config.json: key \"peers\" holds a string, expected a list of strings; not starting, "
       "as the file names \"forwarding\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.errorsToFile = true});
    writeFile(server.dir().file("config.json"), c.file);
    ChildProcess& process = server.launch();
    EXPECT_EQ(process.waitForExit(10s), 1);
    EXPECT_EQ(process.output(), "");
    EXPECT_EQ(server.errors(), c.line);
    EXPECT_EQ(server.log(), "");
    EXPECT_FALSE(std::filesystem::exists(server.dir().file("index.db")));
  }
}

TEST(ConfigFailureTest, UsableConfigurationWritesNothingOnStandardError) {
  TestServer server({.errorsToFile = true});
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.errors(), "");
  EXPECT_NE(server.log().find("Decoded Configuration:"), std::string::npos);
}

TEST(CheckConfigTest, PrintsConfigurationOrReasonWithoutLogOrListener) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"usable", R"({"Hostname": "127.0.0.1", "port": "8203", "x": 1e400, "peers": ["a:1"]})", 0,
       "{\n    \"hostname\": \"127.0.0.1\",\n    \"port\": \"8203\",\n    \"peers\": [\n"
       "        \"a:1\"\n    ]\n}\n",
       "./config.json: key \"x\" is not known\n"},
      {"null", "null", 0,
       "{\n    \"hostname\": \"\",\n    \"port\": \"\",\n    \"peers\": null\n}\n", ""},
      {"missing", std::nullopt, 1, "", "./config.json: No such file or directory\n"},
      {"wrong type", R"({"peers": "a:1"})", 1, "",
       "./config.json: key \"peers\" holds a string, expected a list of strings\n"},
      {"comment", "{\"port\": \"1\" // here\n}", 1, "",
       "./config.json: parse error at line 1, column 14: syntax error while parsing object - "
       "invalid literal; last read: '\"1\" /'; expected '}'\n"},
      // What decodes but would not start a server.
      {"port out of range", R"({"port": "99999"})", 1, "",
       "./config.json: key \"port\" holds \"99999\": invalid port\n"},
      {"unknown service", R"({"port": "no-such-service"})", 1, "",
       "./config.json: key \"port\" holds \"no-such-service\": unknown port\n"},
      {"metrics without port", R"({"metrics": "127.0.0.1"})", 1, "",
       "./config.json: key \"metrics\" holds \"127.0.0.1\": expected HOST:PORT, the port a "
       "number from 0 to 65535\n"},
      {"metrics port out of range", R"({"metrics": "127.0.0.1:99999"})", 1, "",
       "./config.json: key \"metrics\" holds \"127.0.0.1:99999\": expected HOST:PORT, the port "
       "a number from 0 to 65535\n"},
      {"store beside a protection", R"({"store": "index.db", "owners": "source-address"})", 0,
       "{\n    \"hostname\": \"\",\n    \"port\": \"\",\n    \"peers\": null,\n"
       "    \"owners\": \"source-address\",\n    \"store\": \"index.db\"\n}\n"
       "Store index.db: no file yet\n",
       ""},
      {"service and metrics", R"({"port": "http", "metrics": "[::1]:9464"})", 0,
       "{\n    \"hostname\": \"\",\n    \"port\": \"http\",\n    \"peers\": null,\n"
       "    \"metrics\": \"[::1]:9464\"\n}\n",
       ""},
      // What start-up refuses with status 1 is refused alike.
      {"wrong type beside metrics", R"({"port": "1", "metrics": 5})", 1, "",
       "./config.json: key \"metrics\" holds a number, expected a string\n"},
      {"store in a missing folder", R"({"port": "1", "store": "missing/index.db"})", 1,
       "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null,\n"
       "    \"store\": \"missing/index.db\"\n}\n",
       "Unable to open store: missing/index.db: its folder missing: No such file or directory\n"},
      // Keys the server does not know are ignored, and named.
      {"unknown key near one", R"({"port": "1", "peer": ["a:1"]})", 0,
       "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null\n}\n",
       "./config.json: key \"peer\" is not known; did you mean \"peers\"?\n"},
      {"unknown key near none", R"({"port": "1", "neighbours": ["a:1"]})", 0,
       "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null\n}\n",
       "./config.json: key \"neighbours\" is not known\n"},
      {"several unknown keys, each once",
       R"({"Prot": "1", "sotre": "a", "x\ny": 1, "Prot": "2", "port": "1", "metric": null})", 0,
       "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null\n}\n",
       "./config.json: key \"Prot\" is not known; did you mean \"port\"?\n"
       "./config.json: key \"sotre\" is not known; did you mean \"store\"?\n"
       "./config.json: key \"x\\ny\" is not known\n"
       "./config.json: key \"metric\" is not known; did you mean \"metrics\"?\n"},
      {"unknown key beside a wrong type", R"({"peer": [], "port": 1})", 1, "",
       "./config.json: key \"peer\" is not known; did you mean \"peers\"?\n"
       "./config.json: key \"port\" holds a number, expected a string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) writeFile(dir.file("config.json"), *c.file);
    const ToolRun run = runToEnd(kBinary, dir.path(), {"--check-config"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir.file("logfile.txt")));
  }
}

// --config names the file for checking as for serving; the lines name it as given.
TEST(CheckConfigTest, ReadsTheFileConfigNames) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("etc"));
  writeFile(dir.file("etc/p2p.json"), R"({"port": "8203"})");
  writeFile(dir.file("config.json"), R"({"port": 1})");
  const ToolRun good =
      runToEnd(kBinary, dir.path(), {"--check-config", "--config", "etc/p2p.json"});
  EXPECT_EQ(good.status, 0);
  EXPECT_NE(good.out.find("\"port\": \"8203\""), std::string::npos) << good.out;

  const ToolRun missing =
      runToEnd(kBinary, dir.path(), {"--config", "etc/none.json", "--check-config"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "etc/none.json: No such file or directory\n");

  const ToolRun bad = runToEnd(kBinary, dir.path(), {"--check-config", "--config"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("p2p-server: --config needs a value\nusage: p2p-server", 0), 0u)
      << bad.err;
}

// A port left to the system: standard output keeps the configured text, standard error
// names the port taken, which serves.
TEST(ChosenPortTest, StandardErrorNamesThePortTaken) {
  TestServer server({.errorsToFile = true});
  writeFile(server.dir().file("config.json"), R"({"port": "0"})");
  ChildProcess& process = server.launch();
  ASSERT_TRUE(process.waitForOutput("Server listening on port 0\n")) << process.output();
  const std::string errors = server.errors();
  ASSERT_TRUE(std::regex_match(errors, kChosenPortLine)) << errors;
  const int port = std::stoi(errors.substr(errors.rfind(' ') + 1));
  EXPECT_EQ(testing_support::exchange(port, "state"), "");
}

TEST(CommandLineTest, VersionHelpAndUnknownArguments) {
  TempDir dir;
  const ToolRun version = runToEnd(kBinary, dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  // The version and the commit of this build, which a checkout names in 12 hex digits.
  EXPECT_EQ(version.out,
            "p2p-server " P2P_VERSION " (commit " + std::string(server::buildRevision()) + ")\n");
  EXPECT_TRUE(
      std::regex_match(std::string(server::buildRevision()), std::regex("[0-9a-f]{12}|unknown")));
  EXPECT_EQ(version.err, "");

  const ToolRun help = runToEnd(kBinary, dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: p2p-server", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--version", "x"}, {"config.json"}}) {
    SCOPED_TRACE(args[0]);
    const ToolRun bad = runToEnd(kBinary, dir.path(), args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("usage: p2p-server"), std::string::npos) << bad.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("logfile.txt")));
}

}  // namespace

namespace {

// A client cannot begin a line of the log: a line break inside its request is logged
// escaped, while the request's own trailing newline stays as it was.
TEST(SummaryEntryTest, LineBreaksInsideRequestAreEscaped) {
  TestServer server({.errorsToFile = true});
  ASSERT_TRUE(server.start());
  const std::string forged = "2026/12/20 00:00:00 Node 6.6.6.6:666 has been registered";
  ASSERT_TRUE(server.ask("state\n" + forged + "\n"));
  ASSERT_TRUE(server.ask("state\r\n"));
  server.stop();

  const std::string log = server.log();
  // No line of the log begins with the forged entry.
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find('\n', start);
    EXPECT_NE(log.compare(start, forged.size(), forged), 0) << log.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_NE(log.find(" Command: state\\n" + forged + "\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Command: state\r\n\n"), std::string::npos) << log;
}

}  // namespace

namespace {

// Sends `request` on `fd` and reads until the server closes, for at most 10 s.
std::string sendAndRead(int fd, std::string_view request) {
  EXPECT_TRUE(sendAll(fd, request));
  return readUntilClosed(fd, 10s).value_or("(nothing)");
}

bool logHas(const TestServer& server, std::string_view text) {
  return server.waitForLog(
      [&](const std::string& log) { return log.find(text) != std::string::npos; }, 10s);
}

TEST(SignalTest, HangupReopensTheLogForRotation) {
  TestServer s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ask("register 10.0.0.1 1"));
  std::filesystem::rename(s.dir().file("logfile.txt"), s.dir().file("logfile.txt.1"));
  ASSERT_EQ(::kill(s.process().pid(), SIGHUP), 0);
  ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(s.dir().file("logfile.txt")); }));
  ASSERT_TRUE(s.ask("register 10.0.0.2 2"));

  const std::string rotated = readFile(s.dir().file("logfile.txt.1"));
  const std::string fresh = s.log();
  EXPECT_NE(rotated.find("Node 10.0.0.1:1 has been registered"), std::string::npos);
  EXPECT_EQ(rotated.find("10.0.0.2"), std::string::npos) << rotated;
  EXPECT_NE(fresh.find("Node 10.0.0.2:2 has been registered"), std::string::npos) << fresh;
  // The fresh log begins with the configuration read again, then the next connection.
  const std::string entries = stripLogPrefixes(fresh);
  EXPECT_EQ(entries.rfind("Decoded Configuration:\n{\n", 0), 0u) << fresh;
  EXPECT_NE(entries.find("\n}\nClient connected: 127.0.0.1:"), std::string::npos) << fresh;
  // The server goes on serving after the signal, with its tables as they were.
  EXPECT_NE(s.ask("state").value_or("").find("Node ID: 10.0.0.1:1,"), std::string::npos);
}

// A log that cannot be reopened goes on in the old file, and standard error says so.
TEST(SignalTest, FailedReopenIsSaidOnStandardError) {
  TestServer s({.errorsToFile = true});
  ASSERT_TRUE(s.start());
  std::filesystem::rename(s.dir().file("logfile.txt"), s.dir().file("logfile.txt.1"));
  std::filesystem::create_directory(s.dir().file("logfile.txt"));  // where no file can be opened
  ASSERT_EQ(::kill(s.process().pid(), SIGHUP), 0);
  const std::string line =
      "Unable to reopen log file: open logfile.txt: Is a directory; the log goes on in the file "
      "it had\n";
  EXPECT_TRUE(pollUntil([&] { return s.errors() == line; })) << s.errors();
  ASSERT_EQ(s.ask("register 10.0.0.3 3"), "Node: 10.0.0.3:3 registered");
  const std::string old = readFile(s.dir().file("logfile.txt.1"));
  EXPECT_NE(old.find("Unable to reopen log file: Is a directory"), std::string::npos) << old;
  EXPECT_NE(old.find("Node 10.0.0.3:3 has been registered"), std::string::npos) << old;
}

// SIGTERM and SIGINT: new connections are refused at once, the connection already accepted
// is still served, and the process exits with status 0.
TEST(SignalTest, StopServesConnectionsInFlightThenExitsZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TestServer s;
    ASSERT_TRUE(s.start());
    base::UniqueFd held = connectTo(s.port());
    ASSERT_TRUE(held);
    ASSERT_TRUE(logHas(s, "Client connected: "));
    ASSERT_EQ(::kill(s.process().pid(), signal), 0);
    EXPECT_TRUE(pollUntil([&] { return !connectTo(s.port()); }));
    EXPECT_EQ(sendAndRead(held.get(), "register 10.0.0.5 6000\n"),
              "Node: 10.0.0.5:6000 registered");
    EXPECT_EQ(s.process().waitForExit(10s), 0);
    EXPECT_EQ(s.process().output(), "Server listening on port " + std::to_string(s.port()) + "\n");
    EXPECT_TRUE(logHas(s, "Command: register 10.0.0.5 6000\n\n"));
  }
}

// A reply still being written when the stop's bound is spent is cut, and the client learns it
// by a reset instead of the clean end a whole reply has.
TEST(SignalTest, ReplyCutByTheStopEndsWithAReset) {
  TestServer s;
  ASSERT_TRUE(s.start());
  // Some 8 MB of listing, more than the socket buffers on both sides hold.
  const std::string ip(1000, 'h');
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(s.ask("register " + ip + " " + std::to_string(i)).has_value());
  }
  base::UniqueFd reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in address = loopback(s.port());
  ASSERT_EQ(::connect(reader.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  ASSERT_TRUE(sendAll(reader.get(), "state"));
  // The reply has begun: its first bytes are there to read.
  pollfd ready{reader.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  ASSERT_EQ(::kill(s.process().pid(), SIGTERM), 0);
  EXPECT_EQ(s.process().waitForExit(30s), 0);
  std::size_t received = 0;
  char buffer[64 * 1024];
  ssize_t n;
  while ((n = ::recv(reader.get(), buffer, sizeof buffer, 0)) > 0) {
    received += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_LT(received, 4000u * 2000u);
}

// A connection that never sends its request holds the stop no longer than the bound.
TEST(SignalTest, StopWaitsForAStalledConnectionAtMostTheBound) {
  TestServer s;
  ASSERT_TRUE(s.start());
  base::UniqueFd held = connectTo(s.port());
  ASSERT_TRUE(held);
  ASSERT_TRUE(logHas(s, "Client connected: "));
  ASSERT_EQ(::kill(s.process().pid(), SIGTERM), 0);
  // The bound is 10 s; the read time-out (60 s) would end the connection much later.
  EXPECT_EQ(s.process().waitForExit(30s), 0);
}

// --log PATH: the entries go to PATH (and SIGHUP opens PATH anew) or, for "-", to standard
// output after the listening line; logfile.txt is never made.
TEST(LogOptionTest, LogGoesToTheGivenFileOrStandardOutput) {
  TempDir dir;
  const int port = freePort();
  writeFile(dir.file("config.json"), configJson(port));
  std::filesystem::create_directory(dir.file("logs"));
  const std::string listening = "Server listening on port " + std::to_string(port) + "\n";
  {
    ChildProcess server(kBinary, dir.path(), {.args = {"--log", "logs/server.log"}});
    ASSERT_TRUE(server.waitForOutput(listening)) << server.output();
    ASSERT_TRUE(testing_support::exchange(port, "register 10.0.0.1 1"));
    std::filesystem::rename(dir.file("logs/server.log"), dir.file("logs/server.log.1"));
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(dir.file("logs/server.log")); }));
    ASSERT_TRUE(testing_support::exchange(port, "register 10.0.0.2 2"));
    server.kill();
    EXPECT_NE(readFile(dir.file("logs/server.log.1")).find("Node 10.0.0.1:1 has been registered"),
              std::string::npos);
    EXPECT_NE(readFile(dir.file("logs/server.log")).find("Node 10.0.0.2:2 has been registered"),
              std::string::npos);
    EXPECT_EQ(server.output(), listening);
  }
  {
    ChildProcess server(kBinary, dir.path(), {.args = {"--log", "-"}});
    ASSERT_TRUE(server.waitForOutput(listening)) << server.output();
    ASSERT_TRUE(testing_support::exchange(port, "register 10.0.0.3 3"));
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(testing_support::exchange(port, "register 10.0.0.4 4"));
    EXPECT_TRUE(server.waitForOutput("Node 10.0.0.4:4 has been registered")) << server.output();
    server.kill();
    const std::string out = server.output();
    // The configuration's entry comes before the listening line, as in a log file.
    EXPECT_LT(out.find("Decoded Configuration:"), out.find(listening)) << out;
    const std::size_t registered = out.find("Node 10.0.0.3:3 has been registered");
    EXPECT_NE(registered, std::string::npos) << out;
    EXPECT_GT(registered, out.find(listening)) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("logfile.txt")));

  const ToolRun unopenable = runToEnd(kBinary, dir.path(), {"--log", "missing/server.log"});
  EXPECT_EQ(unopenable.status, 1);
  EXPECT_NE(unopenable.err.find("Unable to open log file:open missing/server.log: No such file"),
            std::string::npos)
      << unopenable.err;
}

}  // namespace
