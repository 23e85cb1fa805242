// End-to-end tests of the tools: p2p-client against a real server, and p2p-net starting,
// listing and stopping a network of real servers, all on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::processGone;
using testing_support::readFile;
using testing_support::runToEnd;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::ToolRun;
using testing_support::writeFile;

// The paths are macros that the build defines. kServer is also what the tests pass as
// --server-binary, and NetworkCleanup relies on that when it compares it with the first argument
// of a running process.
const std::string kServer = P2P_SERVER_BINARY;
const std::string kClient = P2P_CLIENT_BINARY;
const std::string kNet = P2P_NET_BINARY;

// The first of `count` consecutive free ports, each kept from other use for the life of
// the test process (a port free a moment ago can become the source port of another test's
// connection before the server binds it).
int freePortRun(int count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int base = testing_support::freePort();
    // A run must end at port 65535 or below: from 65534, three ports would need 65536, so another
    // start is drawn. freePort has given the first port, and only those after it are tested below.
    if (base + count - 1 > 65535) continue;
    bool free = true;
    for (int i = 1; i < count && free; ++i) {
      // Nothing listens there (the listening socket closes before the reservation binds).
      free = static_cast<bool>(testing_support::listenOnLoopback(base + i));
      free = free && testing_support::reservePort(base + i);
    }
    if (free) return base;
  }
  // ASSERT_* needs a function returning void, so the failure is recorded here and the caller goes
  // on with port 0.
  ADD_FAILURE() << "no run of " << count << " free ports";
  return 0;
}

std::string readLink(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

struct Record {
  int index;
  pid_t pid;
};

// For "2 4711 /bin/server" the numbers become index 2 and id 4711, and getline takes the rest of
// the line, so a path with spaces does not upset the next record. Reading stops at the first line
// that does not fit.
std::vector<Record> readPids(const std::string& dir) {
  std::vector<Record> records;
  std::istringstream lines(readFile(dir + "/pids"));
  Record r{};
  std::string binary;
  while (lines >> r.index >> r.pid && std::getline(lines, binary)) records.push_back(r);
  return records;
}

// Kills, by their recorded ids, the servers p2p-net left running in `dir` when a test ends
// early; a recorded id counts only while it still runs the server binary.
class NetworkCleanup {
 public:
  // Declare it after the TempDir that holds dir: locals are destroyed in reverse order, so the
  // destructor then reads the pids file before the TempDir is destroyed.
  explicit NetworkCleanup(std::string dir) : dir_(std::move(dir)) {}
  ~NetworkCleanup() {
    for (const Record& r : readPids(dir_)) {
      std::string cmdline = readFile("/proc/" + std::to_string(r.pid) + "/cmdline");
      // /proc gives the arguments with a null after each, so c_str() cuts the text down to the
      // program's own path. An id that has passed to another program fails this comparison and is
      // left alone.
      if (std::string_view(cmdline.c_str()) == kServer) ::kill(r.pid, SIGKILL);
    }
  }

 private:
  std::string dir_;
};

std::vector<std::string> withServer(const std::string& address, std::vector<std::string> args) {
  args.insert(args.begin(), {"--server", address});
  return args;
}

bool hasLine(const std::string& text, const std::regex& pattern) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, pattern)) return true;
  }
  return false;
}

TEST(ClientE2E, EveryCommandPrintsTheReplyAsItCame) {
  TestServer server;
  ASSERT_TRUE(server.start());
  TempDir cwd;
  struct Step {
    std::vector<std::string> args;
    std::string reply;
  };
  // The steps share one server and run in order, each reply resting on what the earlier ones left:
  // song.mp3 is found after add and gives an empty reply after rm. File names are case-sensitive,
  // and a TTL of 0 still finds a file in the index of the server asked.
  const Step steps[] = {
      {{"register", "10.0.0.7", "7000"}, "Node: 10.0.0.7:7000 registered"},
      {{"add", "10.0.0.7:7000", "song.mp3", "4096"}, "Node 10.0.0.7:7000 Added file song.mp3"},
      {{"state"},
       "Node ID: 10.0.0.7:7000, IP: 10.0.0.7, Port: 7000\nFiles:\n  song.mp3: 4096 bytes\n\n"},
      {{"query", "song.mp3"}, "10.0.0.7:7000\n"},
      {{"query", "--ttl", "0", "song.mp3"}, "10.0.0.7:7000\n"},
      {{"query", "Song.mp3"}, ""},
      {{"rm", "10.0.0.7:7000", "song.mp3"}, "removed file"},
      {{"query", "song.mp3"}, ""},
      {{"unregister", "10.0.0.7:7000"}, "Node: 10.0.0.7:7000 unregistered"},
      {{"state"}, ""},
      {{"--raw", "REGISTER a b"}, "orden dosent exist\n"},
      {{"--raw", "query 0 c"}, ""},
      {{"--raw", "register 10.0.0.8 1\r\n"}, "Node: 10.0.0.8:1 registered"},
  };
  for (const auto& step : steps) {
    ToolRun run = runToEnd(kClient, cwd.path(), withServer(server.address(), step.args));
    EXPECT_EQ(run.status, 0) << step.args[0];
    EXPECT_EQ(run.out, step.reply) << step.args[0];
    EXPECT_EQ(run.err, "") << step.args[0];
  }
  // The client's own lines reached the server unchanged, and the client logged nothing.
  const std::string log = server.log();
  // These lines show what the client adds to a query: its name, and a TTL of 3 where none was
  // given or the 0 from --ttl. The raw line keeps its own line ending.
  EXPECT_NE(log.find("Command: query 0 p2p-client 3 song.mp3\n"), std::string::npos);
  EXPECT_NE(log.find("Command: query 0 p2p-client 0 song.mp3\n"), std::string::npos);
  EXPECT_NE(log.find("Command: register 10.0.0.8 1\r\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(ClientE2E, HelpListsTheCommands) {
  ToolRun run = runToEnd(kClient, ".", {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* text : {"Usage: p2p-client", "register IP PORT", "query FILE [--ttl N]", "--raw",
                           "--server HOST:PORT"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST(ClientE2E, UnreachableServerFailsWithAMessage) {
  // Nothing should listen on this port, so the connection is refused at once. A failed exchange
  // exits with 1, against 2 for a wrong command line.
  const std::string address = "127.0.0.1:" + std::to_string(testing_support::freePort());
  ToolRun run = runToEnd(kClient, ".", withServer(address, {"state"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "p2p-client: no reply from " + address + ": Connection refused\n");
}

TEST(ClientE2E, MalformedRequestsNeverReachTheServer) {
  TestServer server;
  ASSERT_TRUE(server.start());
  // The cases are a missing operand, a space or a no-break space (C2 A0 in UTF-8) inside a name, a
  // raw line of 1025 characters, and a command or an option that does not exist. The name with the
  // no-break space is split into two literals because the b would otherwise be read as one more
  // hex digit of the escape before it.
  const std::vector<std::vector<std::string>> cases = {
      {"register", "10.0.0.7"},
      {"add", "n", "my song.mp3", "1"},
      {"rm", "n",
       "a\xC2\xA0"
       "b"},
      {"--raw", std::string(1025, 'x')},
      {"query"},
      {"frobnicate"},
      {"state", "--bogus"},
  };
  for (const auto& args : cases) {
    ToolRun run = runToEnd(kClient, ".", withServer(server.address(), args));
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_TRUE(run.err.starts_with("p2p-client: ")) << run.err;
    EXPECT_NE(run.err.find("p2p-client --help"), std::string::npos) << run.err;
  }
  ToolRun badServer = runToEnd(kClient, ".", {"--server", "localhost", "state"});
  EXPECT_EQ(badServer.status, 2);
  // No connection in the server's log means that the client refused each line before it connected.
  EXPECT_EQ(server.log().find("Client connected"), std::string::npos);
}

// Takes one network through its life: up, a query across it, status, a second up that is refused,
// down, and down again. The file is added at server 0 and asked for at server 2, so the query can
// only succeed by way of server 1.
TEST(NetE2E, ChainOfThreeFindsANodeTwoHopsAway) {
  TempDir temp;
  const std::string dir = temp.file("net");
  NetworkCleanup cleanup(dir);
  const int base = freePortRun(3);
  auto address = [&](int i) { return "127.0.0.1:" + std::to_string(base + i); };
  const std::vector<std::string> upArgs = {
      "up",          "--servers",          "3",     "--topology", "chain",
      "--base-port", std::to_string(base), "--dir", dir,          "--server-binary",
      kServer};

  ToolRun up = runToEnd(kNet, ".", upArgs);
  ASSERT_EQ(up.status, 0) << up.err;
  const std::vector<Record> records = readPids(dir);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(up.out.substr(0, up.out.find('\n')), "3 servers up in " + dir + " (chain)");
  // Indexed by server: in a chain the ends have one peer each and server 1 has both neighbours,
  // the lower first.
  const std::string peers[] = {address(1), address(0) + " " + address(2), address(1)};
  for (const Record& r : records) {
    std::string row = std::to_string(r.index) + " +" + std::to_string(base + r.index) + " +" +
                      std::to_string(r.pid) + " +" + peers[r.index];
    EXPECT_TRUE(hasLine(up.out, std::regex(row))) << row << " in\n" << up.out;
    const std::string folder = dir + "/server-" + std::to_string(r.index);
    EXPECT_EQ(readLink("/proc/" + std::to_string(r.pid) + "/cwd"), folder);
  }
  EXPECT_EQ(readFile(dir + "/server-1/config.json"),
            "{\n    \"hostname\": \"127.0.0.1\",\n    \"port\": \"" + std::to_string(base + 1) +
                "\",\n    \"peers\": [\n        \"" + address(0) + "\",\n        \"" + address(2) +
                "\"\n    ]\n}\n");

  EXPECT_EQ(runToEnd(kClient, ".", withServer(address(0), {"register", "10.0.0.7", "7000"})).status,
            0);
  EXPECT_EQ(
      runToEnd(kClient, ".", withServer(address(0), {"add", "10.0.0.7:7000", "song.mp3", "1"}))
          .status,
      0);
  ToolRun found = runToEnd(kClient, ".", withServer(address(2), {"query", "song.mp3"}));
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "10.0.0.7:7000\n");
  // One hop reaches server 1 only.
  EXPECT_EQ(runToEnd(kClient, ".", withServer(address(2), {"query", "song.mp3", "--ttl", "1"})).out,
            "");

  ToolRun status = runToEnd(kNet, ".", {"status", "--dir", dir});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "3 of 3 servers running in " + dir);
  for (const Record& r : records) {
    std::string row = std::to_string(r.index) + " +" + std::to_string(base + r.index) + " +" +
                      std::to_string(r.pid) + " +running +" + peers[r.index];
    EXPECT_TRUE(hasLine(status.out, std::regex(row))) << row << " in\n" << status.out;
  }

  // The refused second up must leave the pids file as it was, since down below still has to stop
  // the servers recorded by the first.
  ToolRun again = runToEnd(kNet, ".", upArgs);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("a network is already up in " + dir), std::string::npos) << again.err;

  ToolRun down = runToEnd(kNet, ".", {"down", "--dir", dir});
  EXPECT_EQ(down.status, 0) << down.err;
  for (const Record& r : records) {
    EXPECT_NE(down.out.find("stopped server " + std::to_string(r.index) + " (pid " +
                            std::to_string(r.pid) + ")"),
              std::string::npos)
        << down.out;
    EXPECT_TRUE(processGone(r.pid)) << r.pid;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/pids"));
  // Without a pids file status fails with 1, while down counts as done and can be repeated.
  EXPECT_EQ(runToEnd(kNet, ".", {"status", "--dir", dir}).status, 1);
  ToolRun downAgain = runToEnd(kNet, ".", {"down", "--dir", dir});
  EXPECT_EQ(downAgain.status, 0);
  EXPECT_NE(downAgain.out.find("nothing to stop"), std::string::npos);
}

TEST(NetE2E, DownSignalsOnlyTheServersItStarted) {
  TempDir temp;
  const std::string dir = temp.file("net");
  std::filesystem::create_directories(dir + "/server-0");
  std::filesystem::create_directories(dir + "/server-1");
  // After the fork only EXPECT is used, as a failed ASSERT would return before the sleep is killed
  // and waited for at the end.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "/bin/sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the exec, so that /proc shows sleep's own command line.
  EXPECT_TRUE(testing_support::pollUntil([other] {
    return readFile("/proc/" + std::to_string(other) + "/cmdline").find("/bin/sleep") !=
           std::string::npos;
  }));
  // The id recorded under the server binary, and under its own binary but another folder.
  writeFile(dir + "/pids", "0 " + std::to_string(other) + " " + kServer + "\n1 " +
                               std::to_string(other) + " /bin/sleep\n");

  // Both entries name a live process and must still be turned down: entry 0 because sleep is not
  // the recorded server binary, entry 1 because the binary matches but the process does not run in
  // server-1.
  ToolRun down = runToEnd(kNet, ".", {"down", "--dir", dir});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_NE(down.out.find("server 0 (pid " + std::to_string(other) + ") was not running"),
            std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find("server 1 (pid " + std::to_string(other) + ") was not running"),
            std::string::npos)
      << down.out;
  int status = 0;
  // With WNOHANG, 0 means that the child has not ended. Had down killed it, waitpid would return
  // its id.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST(NetE2E, FailedStartStopsEveryServer) {
  TempDir temp;
  const std::string dir = temp.file("net");
  NetworkCleanup cleanup(dir);
  const int base = freePortRun(2);
  // Server 1's port is taken.
  base::UniqueFd blocker = testing_support::occupyPort(base + 1);
  ASSERT_TRUE(blocker);
  writeFile(temp.file("topology"), "# two servers asking each other\n0: 1\n1: 0\n");

  ToolRun up = runToEnd(kNet, ".",
                        {"up", "--topology-file", temp.file("topology"), "--base-port",
                         std::to_string(base), "--dir", dir, "--server-binary", kServer});
  EXPECT_EQ(up.status, 1);
  EXPECT_NE(up.err.find("server 1 (port " + std::to_string(base + 1) + ")"), std::string::npos)
      << up.err;
  EXPECT_NE(up.err.find("Error listening"), std::string::npos) << up.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/pids"));
  // Server 0 had started; it is gone with its listener.
  EXPECT_FALSE(testing_support::exchange(base, "state", "127.0.0.1", 2s));
}

TEST(NetE2E, CommandLineErrors) {
  // In order: no command, no size, a size of 0, an unknown shape, a seed for the default chain, a
  // shape together with a file, an option that status does not take, start without a server, and
  // an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"up"},
      {"up", "--servers", "0"},
      {"up", "--servers", "2", "--topology", "mesh"},
      {"up", "--servers", "2", "--seed", "4"},
      {"up", "--topology", "ring", "--topology-file", "f"},
      {"status", "--servers", "2"},
      {"start"},
      {"down", "--frob"},
  };
  for (const auto& args : cases) {
    ToolRun run = runToEnd(kNet, ".", args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(run.err.starts_with("p2p-net: ")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  ToolRun help = runToEnd(kNet, ".", {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"up --servers N", "--topology-file FILE", "status", "down"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

// A flood through a ring of four, one peer after another, read back from the servers'
// logs: 0 asks 1 with TTL 2, 1 asks 2 (the holder) with TTL 1, 2 asks 3 with TTL 0; then 0
// asks 3, which has seen the flood.
TEST(NetE2E, TraceDrawsAFloodFromTheServersLogs) {
  TempDir dir;
  const int base = freePortRun(4);
  ToolRun up =
      runToEnd(kNet, dir.path(),
               {"up", "--servers", "4", "--topology", "ring", "--base-port", std::to_string(base)});
  ASSERT_EQ(up.status, 0) << up.combined();
  const std::string holder = "127.0.0.1:" + std::to_string(base + 2);
  runToEnd(kClient, dir.path(), {"--server", holder, "register", "10.0.0.7", "7000"});
  runToEnd(kClient, dir.path(), {"--server", holder, "add", "10.0.0.7:7000", "song.mp3", "1"});
  ToolRun query = runToEnd(
      kClient, dir.path(),
      {"--server", "127.0.0.1:" + std::to_string(base), "query", "song.mp3", "--ttl", "3"});
  EXPECT_EQ(query.out, "10.0.0.7:7000\n");

  ToolRun trace = runToEnd(kNet, dir.path(), {"trace", "--picture", dir.file("flood")});
  EXPECT_NE(trace.out.find("from server 0, TTL 3, file song.mp3: 4 exchanges, 1 answered "
                           "empty, 0 without a reply; holders found 1 of 1; reply 14 bytes"),
            std::string::npos)
      << trace.combined();
  for (const char* hop :
       {"\n0     1   2    answered     14 ", "\n0     3   2    seen: empty  0 ",
        "\n1     2   1    answered     14 ", "\n2     3   0    answered     0 "}) {
    EXPECT_NE(trace.out.find(hop), std::string::npos) << hop << "\n" << trace.out;
  }
  EXPECT_NE(trace.out.find("holders: 2 (found)"), std::string::npos) << trace.out;
  if (trace.status == 0) {
    EXPECT_NE(readFile(dir.file("flood.svg")).find("<svg"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("flood.png")).substr(1, 3), "PNG");
  } else {
    // Everything but the picture: Graphviz's dot is missing.
    EXPECT_NE(trace.err.find("Graphviz"), std::string::npos) << trace.err;
  }
  EXPECT_EQ(runToEnd(kNet, dir.path(), {"down"}).status, 0);
}

}  // namespace
