// End-to-end tests of forwarding under time limits and of the two forwarding modes: real
// server processes on loopback, with an idle limit shortened to a few seconds, one of them
// frozen with SIGSTOP (the kernel still accepts connections for it; it never answers).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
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
using testing_support::occurrences;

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
                     testing_support::ChildOptions{.stderrPath = dir_.file("stderr.txt")});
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
  std::optional<testing_support::ChildProcess> process_;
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
  EXPECT_TRUE(testing_support::pollUntil([&] {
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

  base::UniqueFd querier = testing_support::connectTo(net[0]->port());
  ASSERT_TRUE(querier);
  ASSERT_TRUE(testing_support::sendAll(querier.get(), "query gone:1 client 2 f"));
  const std::string connecting = "Connecting to: " + net[1]->address();
  EXPECT_TRUE(testing_support::pollUntil(
      [&] { return net[0]->entries().find(connecting) != std::string::npos; }));
  testing_support::resetOnClose(querier.get());
  querier.reset();

  // The reply that can no longer be written marks the end of the query there.
  EXPECT_TRUE(testing_support::pollUntil(
      [&] { return net[0]->entries().find("Error writing:") != std::string::npos; }, 10s))
      << net[0]->entries();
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
  EXPECT_TRUE(testing_support::pollUntil([&] { return server.errors() == line; }))
      << server.errors();
  EXPECT_EQ(server.entries().find("peer "), std::string::npos);
}

// A name server that never answers, in a network namespace of the test's own: the child
// process below makes a user, network and mount namespace (only its own loopback exists
// there), points the resolver at 127.0.0.1, where a socket takes the queries and never
// answers, and runs two servers and ten floods at once in it. Every flood must reply with
// both answers within a few connect limits; one lookup after another would take ten.
namespace dns {

constexpr auto kConnectLimit = 1000ms;

bool writeText(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Enters the namespaces; false when the system does not allow it.
bool isolate(const testing_support::TempDir& dir) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  writeText("/proc/self/setgroups", "deny");
  if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return false;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
  if (s >= 0) ::close(s);
  if (!up || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  testing_support::writeFile(dir.file("resolv.conf"),
                             "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n");
  testing_support::writeFile(dir.file("nsswitch.conf"), "hosts: files dns\n");
  return ::mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) ==
             0 &&
         ::mount(dir.file("nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                 nullptr) == 0;
}

// Runs in the child, inside the namespaces: what went wrong, or nothing.
std::string floodThroughSilentNameServer() {
  // Bound and never read: the name server that takes every query and answers none.
  base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = testing_support::loopback(53);
  base::UniqueFd tcp = testing_support::listenOnLoopback(53, 64);
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !tcp) {
    return "no silent name server";
  }
  const int portA = testing_support::freePort(), portB = testing_support::freePort();
  testing_support::TempDir folderA, folderB;
  std::vector<std::unique_ptr<testing_support::ChildProcess>> servers;
  struct Config {
    int port;
    const testing_support::TempDir& folder;
    std::vector<std::string> peers;
  };
  const Config configs[] = {
      {portB, folderB, {}},
      {portA, folderA, {"silent.test:9", "127.0.0.1:" + std::to_string(portB)}}};
  for (const Config& c : configs) {
    testing_support::writeFile(c.folder.file("config.json"),
                               testing_support::configJson(c.port, "127.0.0.1", c.peers));
    servers.push_back(std::make_unique<testing_support::ChildProcess>(
        P2P_SHORT_LIMITS_SERVER_BINARY, c.folder.path(),
        testing_support::ChildOptions{.stderrPath = c.folder.file("stderr.txt")}));
    if (!servers.back()->waitForOutput("Server listening on port " + std::to_string(c.port))) {
      return "a server did not start";
    }
    const std::string node = "10.0.0.1:" + std::to_string(c.port);
    testing_support::exchange(c.port, "register 10.0.0.1 " + std::to_string(c.port));
    testing_support::exchange(c.port, "add " + node + " f 1");
  }
  const std::string expected =
      "10.0.0.1:" + std::to_string(portA) + "\n10.0.0.1:" + std::to_string(portB) + "\n";
  std::vector<std::future<std::optional<std::string>>> floods;
  for (int i = 0; i < 10; ++i) {
    floods.push_back(std::async(std::launch::async, [portA] {
      // Seven hops leave the flood more time than the connect limit, which bounds the lookup.
      return testing_support::exchange(portA, "query 0 client 7 f", "127.0.0.1", 3 * kConnectLimit);
    }));
  }
  std::string failures;
  for (auto& flood : floods) {
    const std::optional<std::string> reply = flood.get();
    if (reply != expected) failures += "flood replied " + reply.value_or("nothing in time") + ";";
  }
  const std::string errors = testing_support::readFile(folderA.file("stderr.txt"));
  if (occurrences(errors, "peer silent.test:9: resolve: connect timeout\n") != 10) {
    failures += "standard error: " + errors;
  }
  return failures;
}

}  // namespace dns

TEST(ForwardingE2E, ASilentNameServerCostsEachFloodAtMostTheConnectLimit) {
  ::setenv("P2P_TEST_PEER_CONNECT_MS", std::to_string(dns::kConnectLimit.count()).c_str(), 1);
  testing_support::TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (!dns::isolate(dir)) ::_exit(77);
    const std::string failures = dns::floodThroughSilentNameServer();
    (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string failures;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::setenv("P2P_TEST_PEER_CONNECT_MS", "2000", 1);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no user and network namespace here (none for a process with threads)";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failures, "");
}

}  // namespace
