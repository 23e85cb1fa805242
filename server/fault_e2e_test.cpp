// The server binary under faults: clients that vanish, reset or stay silent, peers that
// refuse, hang, trickle, reset or flood, descriptors running out, and thousands of idle
// connections. Each test starts the real server in a folder of its own on a free loopback
// port; fake peers are loopback listeners served by a thread of the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/fake_peer.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using base::UniqueFd;
using testing_support::Clock;
using testing_support::connectTo;
using testing_support::FakePeer;
using testing_support::resetOnClose;
using testing_support::ResourceLimit;
using testing_support::sendAll;
using testing_support::TestServer;

constexpr std::string_view kAcceptError = "Error accepting connection: ";

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// True when nothing, not even the end of the stream, has arrived on `fd` within `wait`.
bool quietFor(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

// A reply for a failure message: its size and its start, however long it is.
std::string shown(const std::optional<std::string>& reply) {
  if (!reply) return "no reply";
  return std::to_string(reply->size()) + " bytes: " + reply->substr(0, 200);
}

// The CPU time the process `pid` has used so far, user and system together.
std::chrono::milliseconds cpuTime(pid_t pid) {
  const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  // After the command name: state is field 3, utime 14 and stime 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Registers the node 10.4.0.1:1 with the file "f", the local answer of queries.
void registerLocalNode(const TestServer& server) { server.share("10.4.0.1", "1", "f"); }

constexpr std::string_view kLocalAnswer = "10.4.0.1:1\n";
constexpr std::string_view kNextPeerAnswer = "10.2.0.2:2\n";

// A reply of `size` bytes: the server hangs up once it is over its limit.
FakePeer::Answer replyOfSize(std::size_t size) { return FakePeer::reply(std::string(size, 'x')); }

// The forwarded query a peer of `server` receives for "query 0 c 1 f".
void expectForwardedQuery(const std::vector<std::string>& queries, const TestServer& server) {
  ASSERT_EQ(queries.size(), 1u);
  const std::string self = "127\\.0\\.0\\.1:" + std::to_string(server.port());
  EXPECT_TRUE(std::regex_match(queries[0], std::regex("query " + self + ":\\d+ " + self + " 0 f")))
      << queries[0];
}

TEST(FaultE2E, ClientsThatVanishBeforeTheReplyEndOnlyTheirOwnTask) {
  TestServer server;
  ASSERT_TRUE(server.start());
  constexpr int kEach = 20;
  for (bool reset : {false, true}) {
    for (int i = 0; i < kEach; ++i) {
      UniqueFd fd = connectTo(server.port());
      ASSERT_TRUE(fd);
      ASSERT_TRUE(sendAll(fd.get(), "register 10.3.0." + std::to_string(i) + " 1\n"));
      if (reset) resetOnClose(fd.get());
    }
  }
  // Each connection ends in its summary entry or in a failed read or write, nothing else.
  auto ended = [](const std::string& log) {
    return countOf(log, "Bytes: ") + countOf(log, "Error reading: ") +
               countOf(log, "Error writing: ") ==
           std::size_t{2} * kEach;
  };
  EXPECT_TRUE(server.waitForLog(ended)) << server.log();
  EXPECT_EQ(countOf(server.log(), "Client connected: "), 2u * kEach);
  EXPECT_EQ(server.ask("register 10.3.1.1 1\n"), "Node: 10.3.1.1:1 registered");
  EXPECT_TRUE(server.running());
}

TEST(FaultE2E, AReplyWrittenToAClientThatLeftFailsAloneAndServingGoesOn) {
  // 16 MiB cannot fit the socket buffers, so the write meets the client's departure.
  constexpr std::size_t kReplySize = 16 << 20;
  FakePeer big(replyOfSize(kReplySize));
  TestServer server({.peers = {big.address()}});
  ASSERT_TRUE(server.start());
  std::size_t asked = 0;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      UniqueFd client = connectTo(server.port());
      ASSERT_TRUE(sendAll(client.get(), "query 0 c 1 f\n"));
      // Once the peer is asked, the request has been read: leave before the reply comes.
      ASSERT_EQ(big.waitForRequests(++asked).size(), asked);
      if (reset) resetOnClose(client.get());
    }
    EXPECT_TRUE(server.waitForLog([&](const std::string& log) {
      return countOf(log, "Error writing: ") == asked;
    })) << server.log();
  }
  EXPECT_EQ(countOf(server.log(), "Bytes: " + std::to_string(kReplySize)), 0u);
  EXPECT_EQ(server.ask("register 10.3.1.1 1\n"), "Node: 10.3.1.1:1 registered");
}

TEST(FaultE2E, AResetRightAfterConnectingIsAReadError) {
  TestServer server;
  ASSERT_TRUE(server.start());
  {
    UniqueFd client = connectTo(server.port());
    ASSERT_TRUE(client);
    resetOnClose(client.get());
  }
  const std::regex resetEntry("\\d{2}:\\d{2}:\\d{2} Error reading: [^\n]*reset[^\n]*\n",
                              std::regex::icase);
  EXPECT_TRUE(server.waitForLog([&](const std::string& log) {
    return std::regex_search(log, resetEntry);
  })) << server.log();
  EXPECT_EQ(countOf(server.log(), "Client connected: "), 1u);
  EXPECT_EQ(server.ask("state\n"), "");
}

TEST(FaultE2E, SilentClientsDoNotHoldUpOthers) {
  TestServer server;
  ASSERT_TRUE(server.start());
  // More silent clients than the server has threads.
  constexpr std::size_t kSilent = 64;
  std::vector<UniqueFd> silent;
  for (std::size_t i = 0; i < kSilent; ++i) silent.push_back(connectTo(server.port()));
  ASSERT_TRUE(server.waitForLog(
      [](const std::string& log) { return countOf(log, "Client connected: ") == kSilent; }));
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.7.0." + std::to_string(i);
    EXPECT_EQ(server.ask("register " + ip + " 1\n", 2s), "Node: " + ip + ":1 registered");
  }
  EXPECT_TRUE(server.ask("state\n", 2s).has_value());
  for (const UniqueFd& fd : silent) EXPECT_TRUE(quietFor(fd.get(), 0ms));
  EXPECT_EQ(countOf(server.log(), "Error reading:"), 0u);
}

// A client that goes on sending after a request that filled the read buffer: the server
// discards what follows up to a bound of bytes or of time, then closes.
TEST(FaultE2E, AClientThatKeepsSendingIsCutOff) {
  TestServer server;
  ASSERT_TRUE(server.start());
  std::string request = "register 10.1.1.1 1";
  request.resize(1024, ' ');
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a byte at a time" : "as fast as it can");
    UniqueFd client = connectTo(server.port());
    ASSERT_TRUE(sendAll(client.get(), request));
    const auto started = Clock::now();
    const std::string piece(trickle ? 1 : 16 * 1024, '.');
    std::string reply;
    bool endOfReply = false;  // the server has shut its sending side
    bool closed = false;      // the server has closed: a send or receive fails
    while (!closed && Clock::now() - started < 8s) {
      if (::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN && errno != EWOULDBLOCK) {
        closed = true;
      }
      if (closed) break;
      // The pause between pieces, cut short when the reply or the end of the stream comes.
      pollfd p{client.get(), static_cast<short>(endOfReply ? 0 : POLLIN), 0};
      if (::poll(&p, 1, trickle ? 50 : 1) == 1 && !endOfReply) {
        char buffer[256];
        ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
        endOfReply = n == 0;
        closed = n < 0;
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - started, 5s);
    // A slow sender reads the reply and its end intact; a fast one may lose them to the
    // reset of the close.
    if (trickle) {
      EXPECT_EQ(reply, "Node: 10.1.1.1:1 registered");
      EXPECT_TRUE(endOfReply);
    }
  }
  EXPECT_EQ(countOf(server.log(), "Bytes: 27 "), 2u);
  EXPECT_TRUE(server.running());
}

// A failing first peer adds nothing, a slow one adds its whole reply; either way the next
// peer is still asked and its reply follows.
TEST(FaultE2E, EachPeerAddsItsWholeReplyOrNothing) {
  struct Case {
    const char* name;
    std::optional<FakePeer::Answer> answer;  // none: nothing listens, the connect is refused
    std::string_view adds;
  };
  const std::vector<Case> cases = {
      {"refuses", std::nullopt, ""},
      {"answers slowly in small pieces",
       FakePeer::Answer{.reply = "10.5.0.1:1\n10.5.0.2:2\n", .piece = 3, .pause = 30ms},
       "10.5.0.1:1\n10.5.0.2:2\n"},
      {"resets in the middle of its reply",
       FakePeer::Answer{
           .reply = "10.6.0.1:1\n10.6.", .end = FakePeer::Answer::End::reset, .pause = 50ms},
       ""},
      {"sends more than the reply limit", replyOfSize(65 << 20), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakePeer> first;
    std::string firstAddress = "127.0.0.1:" + std::to_string(testing_support::freePort());
    if (c.answer) {
      first = std::make_unique<FakePeer>(*c.answer);
      firstAddress = first->address();
    }
    FakePeer next(FakePeer::reply(std::string(kNextPeerAnswer)));
    TestServer server({.peers = {firstAddress, next.address()}});
    ASSERT_TRUE(server.start());
    registerLocalNode(server);

    auto reply = server.ask("query 0 c 1 f\n", 10s);
    const std::string expected =
        std::string(kLocalAnswer) + std::string(c.adds) + std::string(kNextPeerAnswer);
    EXPECT_TRUE(reply == expected) << "expected " << expected << "got " << shown(reply);
    if (first) expectForwardedQuery(first->waitForRequests(1), server);
    expectForwardedQuery(next.waitForRequests(1), server);
  }
}

TEST(FaultE2E, APeerThatNeverAnswersHoldsOnlyItsOwnQuery) {
  FakePeer silent(FakePeer::silence());
  FakePeer next(FakePeer::reply(std::string(kNextPeerAnswer)));
  TestServer server({.peers = {silent.address(), next.address()}});
  ASSERT_TRUE(server.start());
  registerLocalNode(server);

  UniqueFd asking = connectTo(server.port());
  ASSERT_TRUE(sendAll(asking.get(), "query 0 c 1 f\n"));
  ASSERT_EQ(silent.waitForRequests(1).size(), 1u);
  // Meanwhile other clients are served, a query that stays local included.
  for (int i = 0; i < 10; ++i) {
    const std::string ip = "10.7.0." + std::to_string(i);
    EXPECT_EQ(server.ask("register " + ip + " 1\n", 2s), "Node: " + ip + ":1 registered");
  }
  EXPECT_EQ(server.ask("query 0 d 0 f\n", 2s), kLocalAnswer);
  EXPECT_TRUE(quietFor(asking.get(), 100ms));
  EXPECT_TRUE(next.waitForRequests(0).empty());

  silent.release();  // closes its side without a byte of reply
  EXPECT_EQ(testing_support::readUntilClosed(asking.get(), 5s),
            std::string(kLocalAnswer) + std::string(kNextPeerAnswer));
  expectForwardedQuery(next.waitForRequests(1), server);
}

TEST(FaultE2E, APeerWhoseConnectHangsIsGivenUpAfterTheConnectLimit) {
  testing_support::FullListener hanging = testing_support::fullListener();
  {
    // The premise: a connect to it hangs.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in address = testing_support::loopback(hanging.port);
    const int connected =
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    pollfd p{probe.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 200), 0) << "the system does not drop connects to a full queue";
  }
  FakePeer next(FakePeer::reply(std::string(kNextPeerAnswer)));
  TestServer server({.peers = {"127.0.0.1:" + std::to_string(hanging.port), next.address()}});
  ASSERT_TRUE(server.start());
  registerLocalNode(server);

  const auto started = Clock::now();
  auto reply = server.ask("query 0 c 1 f\n", 15s);
  const auto took = Clock::now() - started;
  EXPECT_EQ(reply, std::string(kLocalAnswer) + std::string(kNextPeerAnswer));
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
  expectForwardedQuery(next.waitForRequests(1), server);
}

// Near the limit the oldest idle connections are closed for the newer ones; what accept
// failures remain (while closed connections still hold their descriptors) pause instead of
// spinning, and clients that send their request are served all along.
TEST(FaultE2E, RunningOutOfDescriptorsCostsLittleAndServesTheLiving) {
#if defined(__SANITIZE_ADDRESS__)
  // This build's undefined-behaviour checker probes memory through a pipe; with no descriptor
  // left the probe fails and it reports valid objects as invalid, stopping the server.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
  TestServer server({.limits = {ResourceLimit{RLIMIT_NOFILE, 64, 64}}});
  ASSERT_TRUE(server.start());
  // More connections than the server can hold open; the kernel queues the rest.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(connectTo(server.port()));
    ASSERT_TRUE(held.back());
  }
  const std::size_t linesBefore = countOf(server.process().output(), kAcceptError);
  const auto cpuBefore = cpuTime(server.process().pid());
  server.process().waitForOutput("no such line", 1500ms);  // reads the output for 1.5 s
  const auto cpuUsed = cpuTime(server.process().pid()) - cpuBefore;
  const std::size_t lines = countOf(server.process().output(), kAcceptError) - linesBefore;
  // Pauses of 5 ms doubling up to 1 s give at most about nine lines in 1.5 s; a loop that
  // does not pause gives thousands.
  EXPECT_LE(lines, 40u);
  EXPECT_LT(cpuUsed, 250ms);
  EXPECT_TRUE(server.running());

  for (int i = 0; i < 5; ++i) {
    const std::string ip = "10.8.0." + std::to_string(i);
    EXPECT_EQ(server.ask("register " + ip + " 1\n", 5s), "Node: " + ip + ":1 registered");
  }
}

TEST(FaultE2E, ThousandsOfIdleConnectionsDoNotStopService) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Both this process and the server (which inherits the limit) hold one descriptor each.
  const std::size_t idle = std::min<rlim_t>(3000, limit.rlim_max > 300 ? limit.rlim_max - 300 : 0);
  if (idle < 1000) GTEST_SKIP() << "the open-file limit is too low: " << limit.rlim_max;

  TestServer server;
  ASSERT_TRUE(server.start());
  std::vector<UniqueFd> held;
  held.reserve(idle);
  for (std::size_t i = 0; i < idle; ++i) {
    held.push_back(connectTo(server.port()));
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  ASSERT_TRUE(server.waitForLog(
      [&](const std::string& log) { return countOf(log, "Client connected: ") == idle; }, 15s));
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.9.0." + std::to_string(i);
    EXPECT_EQ(server.ask("register " + ip + " 1\n", 2s), "Node: " + ip + ":1 registered");
  }
  for (const UniqueFd& fd : held) ASSERT_TRUE(quietFor(fd.get(), 0ms));
  EXPECT_EQ(countOf(server.process().output(), kAcceptError), 0u);
}

}  // namespace
