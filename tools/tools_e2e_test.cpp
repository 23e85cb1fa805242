// End-to-end tests of the tools: p2p-client against a real server, and p2p-net starting,
// listing and stopping a network of real servers, all on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using Clock = std::chrono::steady_clock;

const std::string kServer = P2P_SERVER_BINARY;
const std::string kClient = P2P_CLIENT_BINARY;
const std::string kNet = P2P_NET_BINARY;

struct ToolRun {
  int status = -1;  // the exit status; -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs `binary` with `args` in `cwd`, stdin from /dev/null, and collects its output until
// it exits. A run still going after `limit` is killed by its id.
ToolRun runTool(const std::string& binary, const std::vector<std::string>& args,
                const std::string& cwd = ".", std::chrono::milliseconds limit = 30s) {
  std::vector<std::string> argvText{binary};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  base::UniqueFd out(outPipe[0]);
  base::UniqueFd err(errPipe[0]);

  ToolRun run;
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;
  while (out || err) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      base::UniqueFd& fd = i == 0 ? out : err;
      std::string& text = i == 0 ? run.out : run.err;
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else {
        fd.reset();
      }
    }
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!timedOut && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// True when `port` can be bound on loopback right now.
bool portFree(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The first of `count` consecutive ports that were free a moment ago.
int freePortRun(int count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int base = testing_support::freePort();
    if (base + count - 1 > 65535) continue;
    bool free = true;
    for (int i = 1; i < count && free; ++i) free = portFree(base + i);
    if (free) return base;
  }
  ADD_FAILURE() << "no run of " << count << " free ports";
  return 0;
}

std::string readLink(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// True when the process is gone or has exited and waits to be reaped.
// Whether `pid` has ended (gone, or a zombie), waiting up to a second: a process that is
// still releasing its memory has already lost its command line but not yet ended.
bool processGone(pid_t pid) {
  for (int poll = 0; poll < 100; ++poll) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
        stat[close + 2] == 'X') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Record {
  int index;
  pid_t pid;
};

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
  explicit NetworkCleanup(std::string dir) : dir_(std::move(dir)) {}
  ~NetworkCleanup() {
    for (const Record& r : readPids(dir_)) {
      std::string cmdline = readFile("/proc/" + std::to_string(r.pid) + "/cmdline");
      if (std::string_view(cmdline.c_str()) == kServer) ::kill(r.pid, SIGKILL);
    }
  }

 private:
  std::string dir_;
};

// A server of our own in a temporary folder, with no peers.
class Server {
 public:
  Server() : port_(testing_support::freePort()) {
    writeFile(dir_.file("config.json"), testing_support::configJson(port_));
    process_.emplace(kServer, dir_.path());
    EXPECT_TRUE(process_->waitForOutput("Server listening on port"));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(dir_.file("logfile.txt")); }

 private:
  TempDir dir_;
  int port_;
  std::optional<testing_support::ServerProcess> process_;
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
  Server server;
  TempDir cwd;
  struct Step {
    std::vector<std::string> args;
    std::string reply;
  };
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
    ToolRun run = runTool(kClient, withServer(server.address(), step.args), cwd.path());
    EXPECT_EQ(run.status, 0) << step.args[0];
    EXPECT_EQ(run.out, step.reply) << step.args[0];
    EXPECT_EQ(run.err, "") << step.args[0];
  }
  // The client's own lines reached the server unchanged, and the client logged nothing.
  const std::string log = server.log();
  EXPECT_NE(log.find("Command: query 0 p2p-client 3 song.mp3\n"), std::string::npos);
  EXPECT_NE(log.find("Command: query 0 p2p-client 0 song.mp3\n"), std::string::npos);
  EXPECT_NE(log.find("Command: register 10.0.0.8 1\r\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(ClientE2E, HelpListsTheCommands) {
  ToolRun run = runTool(kClient, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* text : {"Usage: p2p-client", "register IP PORT", "query FILE [--ttl N]", "--raw",
                           "--server HOST:PORT"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST(ClientE2E, UnreachableServerFailsWithAMessage) {
  const std::string address = "127.0.0.1:" + std::to_string(testing_support::freePort());
  ToolRun run = runTool(kClient, withServer(address, {"state"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "p2p-client: no reply from " + address + ": Connection refused\n");
}

TEST(ClientE2E, MalformedRequestsNeverReachTheServer) {
  Server server;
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
    ToolRun run = runTool(kClient, withServer(server.address(), args));
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_TRUE(run.err.starts_with("p2p-client: ")) << run.err;
    EXPECT_NE(run.err.find("p2p-client --help"), std::string::npos) << run.err;
  }
  ToolRun badServer = runTool(kClient, {"--server", "localhost", "state"});
  EXPECT_EQ(badServer.status, 2);
  EXPECT_EQ(server.log().find("Client connected"), std::string::npos);
}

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

  ToolRun up = runTool(kNet, upArgs);
  ASSERT_EQ(up.status, 0) << up.err;
  const std::vector<Record> records = readPids(dir);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(up.out.substr(0, up.out.find('\n')), "3 servers up in " + dir + " (chain)");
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

  EXPECT_EQ(runTool(kClient, withServer(address(0), {"register", "10.0.0.7", "7000"})).status, 0);
  EXPECT_EQ(
      runTool(kClient, withServer(address(0), {"add", "10.0.0.7:7000", "song.mp3", "1"})).status,
      0);
  ToolRun found = runTool(kClient, withServer(address(2), {"query", "song.mp3"}));
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "10.0.0.7:7000\n");
  // One hop reaches server 1 only.
  EXPECT_EQ(runTool(kClient, withServer(address(2), {"query", "song.mp3", "--ttl", "1"})).out, "");

  ToolRun status = runTool(kNet, {"status", "--dir", dir});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "3 of 3 servers running in " + dir);
  for (const Record& r : records) {
    std::string row = std::to_string(r.index) + " +" + std::to_string(base + r.index) + " +" +
                      std::to_string(r.pid) + " +running +" + peers[r.index];
    EXPECT_TRUE(hasLine(status.out, std::regex(row))) << row << " in\n" << status.out;
  }

  ToolRun again = runTool(kNet, upArgs);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("a network is already up in " + dir), std::string::npos) << again.err;

  ToolRun down = runTool(kNet, {"down", "--dir", dir});
  EXPECT_EQ(down.status, 0) << down.err;
  for (const Record& r : records) {
    EXPECT_NE(down.out.find("stopped server " + std::to_string(r.index) + " (pid " +
                            std::to_string(r.pid) + ")"),
              std::string::npos)
        << down.out;
    EXPECT_TRUE(processGone(r.pid)) << r.pid;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/pids"));
  EXPECT_EQ(runTool(kNet, {"status", "--dir", dir}).status, 1);
  ToolRun downAgain = runTool(kNet, {"down", "--dir", dir});
  EXPECT_EQ(downAgain.status, 0);
  EXPECT_NE(downAgain.out.find("nothing to stop"), std::string::npos);
}

TEST(NetE2E, DownSignalsOnlyTheServersItStarted) {
  TempDir temp;
  const std::string dir = temp.file("net");
  std::filesystem::create_directories(dir + "/server-0");
  std::filesystem::create_directories(dir + "/server-1");
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "/bin/sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the exec, so that /proc shows sleep's own command line.
  for (int i = 0;
       i < 500 && readFile("/proc/" + std::to_string(other) + "/cmdline").find("/bin/sleep") ==
                      std::string::npos;
       ++i) {
    ::usleep(10000);
  }
  // The id recorded under the server binary, and under its own binary but another folder.
  writeFile(dir + "/pids", "0 " + std::to_string(other) + " " + kServer + "\n1 " +
                               std::to_string(other) + " /bin/sleep\n");

  ToolRun down = runTool(kNet, {"down", "--dir", dir});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_NE(down.out.find("server 0 (pid " + std::to_string(other) + ") was not running"),
            std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find("server 1 (pid " + std::to_string(other) + ") was not running"),
            std::string::npos)
      << down.out;
  int status = 0;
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
  base::UniqueFd blocker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(base + 1));
  ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker.get(), 1), 0);
  writeFile(temp.file("topology"), "# two servers asking each other\n0: 1\n1: 0\n");

  ToolRun up = runTool(kNet, {"up", "--topology-file", temp.file("topology"), "--base-port",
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
    ToolRun run = runTool(kNet, args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(run.err.starts_with("p2p-net: ")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  ToolRun help = runTool(kNet, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"up --servers N", "--topology-file FILE", "status", "down"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
