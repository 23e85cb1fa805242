// End-to-end tests of forwarding under time limits and of the two forwarding modes: real
// server processes on loopback, with an idle limit shortened to a few seconds, one of them
// frozen with SIGSTOP (the kernel still accepts connections for it; it never answers).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The idle limit the servers run with: a querier waits this long at most for a reply.
constexpr auto kIdleLimit = 8000ms;

// The short-limits server reads its limits from the environment it inherits; set once,
// before any test starts a thread.
const bool kLimitsSet = [] {
  ::setenv("P2P_TEST_PEER_IDLE_MS", std::to_string(kIdleLimit.count()).c_str(), 1);
  ::setenv("P2P_TEST_PEER_CONNECT_MS", "2000", 1);
  return true;
}();

enum class Mode { sequential, parallel };

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Polls `condition` every 10 ms until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One server of the short-limits build in a folder of its own, with standard error kept in
// a file there.
class Server {
 public:
  explicit Server(int port) : port_(port) {}
  ~Server() { resume(); }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The node this server has registered: each server of a network holds its own.
  std::string node() const { return "10.0.0.1:" + std::to_string(port_) + "\n"; }

  bool start(const std::vector<std::string>& peers, Mode mode) {
    std::string json = "{\"hostname\": \"127.0.0.1\", \"port\": \"" + std::to_string(port_) +
                       "\", \"forwarding\": \"" +
                       (mode == Mode::parallel ? "parallel" : "sequential") + "\", \"peers\": [";
    for (std::size_t i = 0; i < peers.size(); ++i) json += (i ? ", \"" : "\"") + peers[i] + "\"";
    testing_support::writeFile(dir_.file("config.json"), json + "]}");
    process_.emplace(P2P_SHORT_LIMITS_SERVER_BINARY, dir_.path(),
                     std::vector<testing_support::ResourceLimit>{}, dir_.file("stderr.txt"));
    if (!process_->waitForOutput("Server listening on port " + std::to_string(port_) + "\n")) {
      ADD_FAILURE() << "server on port " << port_ << " did not start";
      return false;
    }
    const std::string id = node().substr(0, node().size() - 1);
    const std::string ip = "10.0.0.1", nodePort = std::to_string(port_);
    return ask("register " + ip + " " + nodePort) == "Node: " + id + " registered" &&
           ask("add " + id + " f 1") == "Node " + id + " Added file f";
  }

  void freeze() {
    ::kill(process_->pid(), SIGSTOP);
    frozen_ = true;
  }
  void resume() {
    if (frozen_) ::kill(process_->pid(), SIGCONT);
    frozen_ = false;
  }

  // A client waits as long as a server would: the idle limit.
  std::optional<std::string> ask(std::string_view request) const {
    return testing_support::exchange(port_, request, "127.0.0.1", kIdleLimit);
  }

  std::string entries() const {
    return testing_support::stripLogPrefixes(testing_support::readFile(dir_.file("logfile.txt")));
  }
  std::string errors() const { return testing_support::readFile(dir_.file("stderr.txt")); }

 private:
  testing_support::TempDir dir_;
  int port_;
  std::optional<testing_support::ServerProcess> process_;
  bool frozen_ = false;
};

using Network = std::vector<std::unique_ptr<Server>>;

// One server for each entry of `peerLists`, which lists by index the peers of each in order;
// `modes[i]` is server i's forwarding mode (the last one for the rest).
Network startNetwork(const std::vector<std::vector<std::size_t>>& peerLists,
                     const std::vector<Mode>& modes) {
  Network network;
  std::set<int> ports;
  while (network.size() < peerLists.size()) {
    const int port = testing_support::freePort();
    if (ports.insert(port).second) network.push_back(std::make_unique<Server>(port));
  }
  for (std::size_t i = 0; i < peerLists.size(); ++i) {
    std::vector<std::string> peers;
    for (std::size_t j : peerLists[i]) peers.push_back(network[j]->address());
    EXPECT_TRUE(network[i]->start(peers, modes[std::min(i, modes.size() - 1)]));
  }
  return network;
}

struct FrozenCase {
  const char* name;
  std::vector<Mode> modes;             // of servers 0, 1, ... (the last for the rest)
  std::size_t frozen;                  // the index of the silent server
  std::vector<std::size_t> answering;  // whose nodes the reply holds, in order
};

class FrozenServerTest : public testing::TestWithParam<FrozenCase> {};

// 0 lists 1 then 2; 1 lists 3 then 4. With one of them silent, the client still gets every
// answer but the silent server's own and those that only it could reach, before it would
// give up itself; the server that waited says so on standard error.
TEST_P(FrozenServerTest, CostsOnlyItsOwnPartAndOneWait) {
  const FrozenCase& c = GetParam();
  Network net = startNetwork({{1, 2}, {3, 4}, {}, {}, {}}, c.modes);
  net[c.frozen]->freeze();

  std::string expected;
  for (std::size_t i : c.answering) expected += net[i]->node();
  EXPECT_EQ(net[0]->ask("query 0 client 3 f"), expected);

  const std::size_t waiter = c.frozen == 1 ? 0 : 1;
  EXPECT_TRUE(eventually([&] {
    return net[waiter]->errors().find("peer " + net[c.frozen]->address() + ": read: ") !=
           std::string::npos;
  })) << net[waiter]->errors();
  // The log file keeps only its own entries.
  EXPECT_EQ(net[waiter]->entries().find("peer "), std::string::npos);
  net[c.frozen]->resume();
}

INSTANTIATE_TEST_SUITE_P(
    ForwardingE2E, FrozenServerTest,
    testing::Values(
        FrozenCase{"SequentialFirstPeer", {Mode::sequential}, 1, {0, 2}},
        FrozenCase{"SequentialTwoHopsAway", {Mode::sequential}, 3, {0, 1, 4, 2}},
        FrozenCase{"ParallelFirstPeer", {Mode::parallel}, 1, {0, 2}},
        FrozenCase{"ParallelTwoHopsAway", {Mode::parallel}, 3, {0, 1, 4, 2}},
        // Servers of both kinds in one network.
        FrozenCase{"MixedTwoHopsAway", {Mode::parallel, Mode::sequential}, 3, {0, 1, 4, 2}},
        FrozenCase{"MixedTheOtherWay", {Mode::sequential, Mode::parallel}, 3, {0, 1, 4, 2}}),
    [](const testing::TestParamInfo<FrozenCase>& info) { return info.param.name; });

// A querier that gives up resets the connection; the server it asked then asks no further
// peer once its current exchange ends.
TEST(ForwardingE2E, AServerWhoseQuerierHasGoneAsksNoFurtherPeer) {
  // 0 lists 1 (silent) then 2.
  Network net = startNetwork({{1, 2}, {}, {}}, {Mode::sequential});
  net[1]->freeze();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = testing_support::loopback(net[0]->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "query gone:1 client 2 f";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const std::string connecting = "Connecting to: " + net[1]->address();
  EXPECT_TRUE(eventually([&] { return net[0]->entries().find(connecting) != std::string::npos; }));
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);

  // The reply that can no longer be written marks the end of the query there.
  EXPECT_TRUE(eventually([&] {
    return net[0]->entries().find("Error writing:") != std::string::npos;
  })) << net[0]->entries();
  EXPECT_EQ(net[0]->entries().find("Connecting to: " + net[2]->address()), std::string::npos);
  EXPECT_EQ(net[2]->entries().find("gone:1"), std::string::npos);
  net[1]->resume();
}

struct ReachCase {
  const char* name;
  Mode mode;
  std::vector<std::size_t> answering;
};

class ReachTest : public testing::TestWithParam<ReachCase> {};

// 0 lists 1 then 2, 1 lists 2, 2 lists 3. With two hops, 2 is reached through 1 with none
// left and directly with one left. One after another, the first copy wins and 3 is never
// asked; all at once, the copy with more hops left is forwarded again, and 2 answers
// locally only once whichever copy comes first.
TEST_P(ReachTest, FindsWhatTheModeReaches) {
  const ReachCase& c = GetParam();
  Network net = startNetwork({{1, 2}, {2}, {3}, {}}, {c.mode});
  std::string expected;
  for (std::size_t i : c.answering) expected += net[i]->node();
  EXPECT_EQ(net[0]->ask("query 0 client 2 f"), expected);

  const std::string entries = net[0]->entries();
  if (c.mode == Mode::parallel) {
    // The test for a seen id and its entry are one hold.
    EXPECT_EQ(occurrences(entries,
                          "Bloqueando mensages by 0 client\nLiberado mensages by 0 "
                          "client\nBloqueando"),
              0u)
        << entries;
    EXPECT_EQ(occurrences(entries, "Bloqueando mensages by 0 client\n"), 1u) << entries;
    EXPECT_EQ(occurrences(entries, "Liberado mensages by 0 client\n"), 1u) << entries;
  } else {
    EXPECT_EQ(occurrences(entries, "Bloqueando mensages by 0 client\n"), 2u) << entries;
  }
  for (const auto& server : net) EXPECT_EQ(server->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(ForwardingE2E, ReachTest,
                         testing::Values(ReachCase{"Sequential", Mode::sequential, {0, 1, 2}},
                                         ReachCase{"Parallel", Mode::parallel, {0, 1, 2, 3}}),
                         [](const testing::TestParamInfo<ReachCase>& info) {
                           return info.param.name;
                         });

TEST(ForwardingE2E, AFailedPeerIsNamedOnStandardErrorOnly) {
  const int closed = testing_support::freePort();  // nothing listens there
  Server server(testing_support::freePort());
  ASSERT_TRUE(server.start({"127.0.0.1:" + std::to_string(closed)}, Mode::sequential));
  EXPECT_EQ(server.ask("query 0 client 1 f"), server.node());
  const std::string line =
      "peer 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused\n";
  EXPECT_TRUE(eventually([&] { return server.errors() == line; })) << server.errors();
  EXPECT_EQ(server.entries().find("peer "), std::string::npos);
}

}  // namespace
