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
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Forwarding;
using testing_support::occurrences;
using testing_support::TestServer;

// The idle limit the servers run with: a querier waits this long at most for a reply.
constexpr auto kIdleLimit = 8000ms;

// A server of the short-limits build forwarding in `mode`, with standard error kept in a file.
testing_support::ServerOptions shortLimited(Forwarding mode,
                                            std::chrono::milliseconds connectLimit = 2000ms) {
  return {.forwarding = mode,
          .shortLimits = testing_support::ShortLimits{kIdleLimit, connectLimit},
          .errorsToFile = true};
}

// The node a server of a network registers at its start: each server holds its own.
std::string node(const TestServer& server) {
  return "10.0.0.1:" + std::to_string(server.port()) + "\n";
}

// Starts `server` with `peers` and registers its node with the file f.
bool startWithNode(TestServer& server, std::vector<std::string> peers) {
  if (!server.start(std::move(peers))) return false;
  server.share("10.0.0.1", std::to_string(server.port()), "f");
  return true;
}

// A client waits as long as a server would: the idle limit.
std::optional<std::string> ask(const TestServer& server, std::string_view request) {
  return server.ask(request, kIdleLimit);
}

// A frozen server's kernel still accepts connections for it; it never answers.
void freeze(TestServer& server) { ::kill(server.process().pid(), SIGSTOP); }
void resume(TestServer& server) { ::kill(server.process().pid(), SIGCONT); }

using Network = std::vector<std::unique_ptr<TestServer>>;

// One server for each entry of `peerLists`, which lists by index the peers of each in order;
// `modes[i]` is server i's forwarding mode (the last one for the rest).
Network startNetwork(const std::vector<std::vector<std::size_t>>& peerLists,
                     const std::vector<Forwarding>& modes) {
  Network network;
  for (std::size_t i = 0; i < peerLists.size(); ++i) {
    network.push_back(
        std::make_unique<TestServer>(shortLimited(modes[std::min(i, modes.size() - 1)])));
  }
  for (std::size_t i = 0; i < peerLists.size(); ++i) {
    std::vector<std::string> peers;
    for (std::size_t j : peerLists[i]) peers.push_back(network[j]->address());
    EXPECT_TRUE(startWithNode(*network[i], peers));
  }
  return network;
}

struct FrozenCase {
  const char* name;
  std::vector<Forwarding> modes;       // of servers 0, 1, ... (the last for the rest)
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
  freeze(*net[c.frozen]);

  std::string expected;
  for (std::size_t i : c.answering) expected += node(*net[i]);
  EXPECT_EQ(ask(*net[0], "query 0 client 3 f"), expected);

  const std::size_t waiter = c.frozen == 1 ? 0 : 1;
  EXPECT_TRUE(testing_support::pollUntil([&] {
    return net[waiter]->errors().find("peer " + net[c.frozen]->address() + ": read: ") !=
           std::string::npos;
  })) << net[waiter]->errors();
  // The log file keeps only its own entries.
  EXPECT_EQ(net[waiter]->entries().find("peer "), std::string::npos);
  resume(*net[c.frozen]);
}

INSTANTIATE_TEST_SUITE_P(
    ForwardingE2E, FrozenServerTest,
    testing::Values(
        FrozenCase{"SequentialFirstPeer", {Forwarding::sequential}, 1, {0, 2}},
        FrozenCase{"SequentialTwoHopsAway", {Forwarding::sequential}, 3, {0, 1, 4, 2}},
        FrozenCase{"ParallelFirstPeer", {Forwarding::parallel}, 1, {0, 2}},
        FrozenCase{"ParallelTwoHopsAway", {Forwarding::parallel}, 3, {0, 1, 4, 2}},
        // Servers of both kinds in one network.
        FrozenCase{
            "MixedTwoHopsAway", {Forwarding::parallel, Forwarding::sequential}, 3, {0, 1, 4, 2}},
        FrozenCase{
            "MixedTheOtherWay", {Forwarding::sequential, Forwarding::parallel}, 3, {0, 1, 4, 2}}),
    [](const testing::TestParamInfo<FrozenCase>& caseInfo) { return caseInfo.param.name; });

// A querier that gives up resets the connection; the server it asked then asks no further
// peer once its current exchange ends.
TEST(ForwardingE2E, AServerWhoseQuerierHasGoneAsksNoFurtherPeer) {
  // 0 lists 1 (silent) then 2.
  Network net = startNetwork({{1, 2}, {}, {}}, {Forwarding::sequential});
  freeze(*net[1]);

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
  resume(*net[1]);
}

struct ReachCase {
  const char* name;
  Forwarding mode;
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
  for (std::size_t i : c.answering) expected += node(*net[i]);
  EXPECT_EQ(ask(*net[0], "query 0 client 2 f"), expected);

  const std::string entries = net[0]->entries();
  if (c.mode == Forwarding::parallel) {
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
                         testing::Values(ReachCase{"Sequential", Forwarding::sequential, {0, 1, 2}},
                                         ReachCase{"Parallel", Forwarding::parallel, {0, 1, 2, 3}}),
                         [](const testing::TestParamInfo<ReachCase>& caseInfo) {
                           return caseInfo.param.name;
                         });

// A peer that fails every exchange is named on standard error once, and the failures kept
// back are counted in one line when the period of 10 s ends; the log has none of it.
TEST(ForwardingE2E, AFailedPeerIsNamedOnStandardErrorOncePerPeriod) {
  const int closed = testing_support::freePort();  // nothing listens there
  TestServer server(shortLimited(Forwarding::sequential));
  ASSERT_TRUE(startWithNode(server, {"127.0.0.1:" + std::to_string(closed)}));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask(server, "query 0 client 1 f"), node(server));
  const std::string line =
      "peer 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused";
  EXPECT_EQ(server.errors(), line + "\n");
  EXPECT_TRUE(testing_support::pollUntil(
      [&] { return server.errors() == line + "\n" + line + " (x19 in 10 s)\n"; }, 20s))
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
  const testing_support::ServerOptions options{
      .shortLimits = testing_support::ShortLimits{kIdleLimit, kConnectLimit}, .errorsToFile = true};
  TestServer a(options), b(options);
  if (!startWithNode(b, {}) || !startWithNode(a, {"silent.test:9", b.address()})) {
    return "a server did not start";
  }
  const int portA = a.port();
  const std::string expected = node(a) + node(b);
  std::vector<std::future<std::optional<std::string>>> floods;
  floods.reserve(10);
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
  const std::string errors = a.errors();
  // Ten failures of one peer within 10 s: one line.
  if (occurrences(errors, "peer silent.test:9: resolve: connect timeout\n") != 1) {
    failures += "standard error: " + errors;
  }
  return failures;
}

}  // namespace dns

TEST(ForwardingE2E, ASilentNameServerCostsEachFloodAtMostTheConnectLimit) {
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
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no user and network namespace here (none for a process with threads)";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failures, "");
}

}  // namespace
