// End-to-end tests of p2p-net's lab: servers on hosts of their own (network namespaces on
// a bridge), a delayed link, a query across hosts, a frozen and a killed server, and that
// down leaves nothing behind. They need root and skip without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/support.hpp"
#include "tools/lab.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::pollUntil;
using testing_support::processGone;
using testing_support::readFile;
using testing_support::runToEnd;
using testing_support::TempDir;
using testing_support::ToolRun;
using Clock = std::chrono::steady_clock;

const std::string kServer = P2P_SERVER_BINARY;
const std::string kClient = P2P_CLIENT_BINARY;
const std::string kNet = P2P_NET_BINARY;

// Runs p2p-net with `args` in `temp` to its end (at most `limit`).
ToolRun net(const TempDir& temp, const std::vector<std::string>& args,
            std::chrono::milliseconds limit = 60s) {
  return runToEnd(kNet, temp.path(), args, limit);
}

std::vector<std::string> namespacesWith(const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix + "-")) found.push_back(name);
  }
  return found;
}

// Every pid the network of `dir` recorded: its servers' and the lab's helpers'.
std::vector<pid_t> recordedPids(const std::string& dir) {
  std::vector<pid_t> pids;
  std::istringstream lines(readFile(dir + "/pids"));
  int index = 0;
  pid_t pid = 0;
  std::string binary;
  while (lines >> index >> pid && std::getline(lines, binary)) pids.push_back(pid);
  auto state = nlohmann::json::parse(readFile(dir + "/lab.json"), nullptr, false);
  if (state.is_object() && state.contains("helpers")) {
    for (const auto& h : state["helpers"]) pids.push_back(h.value("pid", 0));
  }
  return pids;
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the lab makes network namespaces, which needs root: run as root";
    }
    dir_ = temp_.file("net");
    prefix_ = tools::lab::labPrefix(fs::path(dir_));
  }
  // Whatever a failed test left: down removes it, by the recorded ids.
  void TearDown() override {
    if (!dir_.empty() && fs::exists(dir_)) net(temp_, {"down", "--dir", dir_});
  }

  // p2p-net's arguments that run p2p-client on host `host` against the server of host
  // `server`.
  std::vector<std::string> client(int host, int server, std::vector<std::string> args) const {
    std::vector<std::string> all{"exec",     std::to_string(host),
                                 "--dir",    dir_,
                                 "--",       kClient,
                                 "--server", tools::lab::hostAddress(server) + ":8001"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  ToolRun clientRun(int host, int server, std::vector<std::string> args) {
    return runToEnd(kNet, temp_.path(), client(host, server, std::move(args)), 90s);
  }

  // Asserts that down removed everything: no namespace, helper or server left.
  void expectAllGone(const std::vector<pid_t>& pids) {
    EXPECT_TRUE(namespacesWith(prefix_).empty());
    EXPECT_FALSE(fs::exists("/run/" + prefix_));
    EXPECT_FALSE(fs::exists(dir_ + "/lab.json"));
    for (pid_t pid : pids) EXPECT_TRUE(processGone(pid, 0ms)) << "pid " << pid << " still runs";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/etc/netns", error)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(prefix_)) << entry.path();
    }
  }

  TempDir temp_;
  std::string dir_;
  std::string prefix_;
};

// A chain of four hosts 0-1-2-3 with the holder of the file at 3: a query from 0 crosses
// the others; a delay on host 1 lengthens every exchange with it; a frozen holder holds
// the query until it resumes; a killed one just adds nothing.
TEST_F(LabTest, DelayedLinkCrossingQueryFrozenAndKilledServerThenNothingLeft) {
  ToolRun up = net(temp_, {"up", "--servers", "4", "--topology", "chain", "--hosts", "--dir", dir_,
                           "--server-binary", kServer});
  ASSERT_EQ(up.status, 0) << up.combined();
  EXPECT_NE(up.combined().find("10.77.0.4:8001"), std::string::npos) << up.combined();
  auto config = nlohmann::json::parse(readFile(dir_ + "/server-1/config.json"));
  EXPECT_EQ(config["hostname"], "10.77.0.2");
  EXPECT_EQ(config["peers"], nlohmann::json({"10.77.0.1:8001", "10.77.0.3:8001"}));
  EXPECT_EQ(namespacesWith(prefix_).size(), 6u);  // four hosts, the hub, the resolver

  ASSERT_EQ(clientRun(3, 3, {"register", "10.0.0.7", "7000"}).status, 0);
  ASSERT_EQ(clientRun(3, 3, {"add", "10.0.0.7:7000", "song.mp3", "4096"}).status, 0);
  ToolRun found = clientRun(0, 0, {"query", "song.mp3"});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.combined(), "10.0.0.7:7000\n");

  // 30 ms each way on host 1's link: connecting and one request and reply are two round
  // trips of 60 ms at the least, however fast the machine.
  auto timed = [&](int host, int server) {
    const auto start = Clock::now();
    ToolRun r = clientRun(host, server, {"state"});
    EXPECT_EQ(r.status, 0) << r.combined();
    return Clock::now() - start;
  };
  const auto before = timed(0, 1);
  ToolRun link = net(temp_, {"link", "1", "--delay", "30", "--dir", dir_});
  ASSERT_EQ(link.status, 0) << link.combined();
  EXPECT_EQ(link.combined(), "host 1 (10.77.0.2): 30 ms\n");
  const auto after = timed(0, 1);
  EXPECT_GE(after, 120ms);
  EXPECT_GT(after, before);
  ToolRun status = net(temp_, {"status", "--dir", dir_});
  EXPECT_NE(status.combined().find("10.77.0.2:8001  "), std::string::npos) << status.combined();
  EXPECT_NE(status.combined().find("30 ms"), std::string::npos) << status.combined();
  // The query now crosses the delayed host twice over, and still finds the holder.
  const auto start = Clock::now();
  found = clientRun(0, 0, {"query", "song.mp3"});
  EXPECT_EQ(found.combined(), "10.0.0.7:7000\n");
  EXPECT_GE(Clock::now() - start, 240ms);

  // Frozen, the holder accepts (its kernel does) but never answers: the flood waits.
  ToolRun freeze = net(temp_, {"freeze", "3", "--dir", dir_});
  ASSERT_EQ(freeze.status, 0) << freeze.combined();
  status = net(temp_, {"status", "--dir", dir_});
  EXPECT_NE(status.combined().find("frozen"), std::string::npos) << status.combined();
  ChildProcess query(kNet, temp_.path(),
                     {.args = client(0, 0, {"query", "song.mp3"}), .captureErrors = true});
  const std::string forwarded = "Connecting to: 10.77.0.4:8001";
  pollUntil(
      [&] { return readFile(dir_ + "/server-2/logfile.txt").find(forwarded) != std::string::npos; },
      10s);
  ASSERT_NE(readFile(dir_ + "/server-2/logfile.txt").find(forwarded), std::string::npos);
  EXPECT_FALSE(query.waitForExit(300ms)) << "the query ended while the holder was frozen";
  ASSERT_EQ(net(temp_, {"resume", "3", "--dir", dir_}).status, 0);
  EXPECT_EQ(query.waitForExit(30s), 0);
  EXPECT_EQ(query.output() + query.errors(), "10.0.0.7:7000\n");

  // Killed, it refuses: the query ends with nothing from it.
  ToolRun kill = net(temp_, {"kill", "3", "--dir", dir_});
  ASSERT_EQ(kill.status, 0) << kill.combined();
  found = clientRun(0, 0, {"query", "song.mp3"});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.combined(), "");
  EXPECT_EQ(net(temp_, {"status", "--dir", dir_}).status, 1);

  const std::vector<pid_t> pids = recordedPids(dir_);
  EXPECT_GE(pids.size(), 7u);  // four servers, the resolver, host 1's vde_switch and wirefilter
  ToolRun down = net(temp_, {"down", "--dir", dir_});
  EXPECT_EQ(down.status, 0) << down.combined();
  EXPECT_NE(down.combined().find("removed the lab"), std::string::npos) << down.combined();
  expectAllGone(pids);
}

// An up that fails half-way (a server that does not start) removes the lab it made.
TEST_F(LabTest, FailedUpRemovesTheLab) {
  ToolRun up = net(temp_, {"up", "--servers", "3", "--hosts", "--delay", "5", "--dir", dir_,
                           "--server-binary", "/bin/false"});
  EXPECT_EQ(up.status, 1);
  EXPECT_NE(up.combined().find("removed the lab"), std::string::npos) << up.combined();
  expectAllGone({});
  EXPECT_EQ(net(temp_, {"down", "--dir", dir_}).status, 0);
}

// Loss and blocks are nftables rules inside the host: a blocked peer adds nothing, and
// "none" lifts the block.
TEST_F(LabTest, BlockedHostAddsNothingUntilUnblocked) {
  ToolRun up =
      net(temp_, {"up", "--servers", "2", "--hosts", "--dir", dir_, "--server-binary", kServer});
  ASSERT_EQ(up.status, 0) << up.combined();
  ASSERT_EQ(clientRun(1, 1, {"register", "10.0.0.7", "7000"}).status, 0);
  ASSERT_EQ(clientRun(1, 1, {"add", "10.0.0.7:7000", "a.txt", "1"}).status, 0);
  ToolRun block = net(temp_, {"link", "0", "--block", "1", "--dir", dir_});
  ASSERT_EQ(block.status, 0) << block.combined();
  EXPECT_EQ(block.combined(), "host 0 (10.77.0.1): blocks 1\n");
  // The connection attempt goes unanswered until the server's connect time-out.
  EXPECT_EQ(clientRun(0, 0, {"query", "a.txt"}).combined(), "");
  ASSERT_EQ(net(temp_, {"link", "0", "--block", "none", "--dir", dir_}).status, 0);
  EXPECT_EQ(clientRun(0, 0, {"query", "a.txt"}).combined(), "10.0.0.7:7000\n");
  EXPECT_EQ(net(temp_, {"down", "--dir", dir_}).status, 0);
  expectAllGone({});
}

}  // namespace
