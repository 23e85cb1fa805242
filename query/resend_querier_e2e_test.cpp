// Resending a forwarded request end to end: real exchanges with a peer played by the test,
// in a network namespace of this test process's own (only its loopback in it), where an
// nftables rule loses the request's data or the peer's acknowledgements as each case needs.
// Needs root and nft; the namespace goes with the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "query/communication.hpp"
#include "query/peer_client.hpp"
#include "query/query_metrics.hpp"
#include "query/resend.hpp"
#include "query/twin.hpp"
#include "testing/lossy_loopback.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using query::metrics::peerRequestsResent;
using query::metrics::peerResendsTaken;
using query::metrics::peerTwinExchanges;

using testing_support::privateNetwork;

bool setRule(const std::string& rule) { return testing_support::setLossRule("resend", rule); }

// A peer that serves every connection at once, each on a thread of its own: it reads the
// request (one read, as a server does), waits `pause` and writes what `answer` says for it.
class ConcurrentPeer {
 public:
  struct Answer {
    std::string reply;
    std::chrono::milliseconds pause{0};
  };
  using Handler = std::function<Answer(const std::string& request)>;

  explicit ConcurrentPeer(Handler handler) : handler_(std::move(handler)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { run(); });
  }
  ~ConcurrentPeer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : served_) t.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_) {
      pollfd watched{listener_.get(), POLLIN, 0};
      if (::poll(&watched, 1, 20) <= 0) continue;
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      served_.emplace_back(
          [this, fd = std::make_shared<base::UniqueFd>(std::move(conn))] { serve(fd->get()); });
    }
  }
  void serve(int fd) {
    // Bounded: the request comes within a few of the kernel's resends or not at all.
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 10'000) <= 0) return;
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    const std::string request(buffer, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Answer answer = handler_(request);
    std::this_thread::sleep_for(answer.pause);
    (void)::send(fd, answer.reply.data(), answer.reply.size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  base::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::vector<std::thread> served_;    // the acceptor's own
  std::thread acceptor_;
};

// The resends alone: the loss these cases make would otherwise send the next forwarded
// queries in twin requests.
const base::ExchangeLimits kNoTwins{.twinWindow = std::chrono::milliseconds(0)};

bool isResend(const std::string& request) {
  return request.ends_with(std::string(" ") + std::string(query::kResendMark));
}

// The original request is lost, and the kernel's first resend of it, but not its second
// (each 72 bytes with its headers; connection requests are let through); the resend (79
// bytes) goes through.
const std::string kLoseData =
    "tcp dport {port} tcp flags & syn == 0 ip length > 52 ip length != 79 "
    "numgen inc mod 3 != 2 drop";

std::string withPort(std::string rule, int port) {
  if (auto at = rule.find("{port}"); at != std::string::npos) {
    rule.replace(at, 6, std::to_string(port));
  }
  return rule;
}

TEST(RequestResend, TakesTheReplyFromTheConnectionThePeerNames) {
  if (!privateNetwork().empty()) GTEST_SKIP() << privateNetwork();
  const std::string& loseData = kLoseData;
  // The peer's acknowledgements without data (nothing but ACK set) are lost, its own resent
  // ones too: the request arrives, unacknowledged.
  const std::string loseAcks = "tcp sport {port} tcp flags == ack drop";
  struct Case {
    std::string what;
    std::string rule;  // {port} stands for the peer's port
    ConcurrentPeer::Answer original, resend;
    std::string reply;
    std::uint64_t resent, taken;
  };
  const Case cases[] = {
      {"a clean link resends nothing, however long the peer takes",
       "",
       {"10.0.0.1:1\n", 400ms},
       {"resend: served\n"},
       "10.0.0.1:1\n",
       0,
       0},
      {"the request lost: the resend's peer serves it",
       loseData,
       {""},
       {"resend: served\n10.0.0.2:2\n"},
       "10.0.0.2:2\n",
       1,
       1},
      {"the request lost: the resend served empty ends the exchange",
       loseData,
       {"", 5000ms},
       {"resend: served\n"},
       "",
       1,
       1},
      {"the request arrived, its acknowledgement lost: the original brings the reply",
       loseAcks,
       {"10.0.0.3:3\n", 600ms},
       {"resend: first\n"},
       "10.0.0.3:3\n",
       1,
       0},
      {"a peer that does not know resends answers the resend in full",
       loseData,
       {""},
       {"10.0.0.4:4\n"},
       "10.0.0.4:4\n",
       1,
       1},
      {"such a peer's empty answer leaves the reply to the original",
       loseData,
       {"10.0.0.5:5\n"},
       {""},
       "10.0.0.5:5\n",
       1,
       0},
  };
  query::PeerClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConcurrentPeer peer(
        [&c](const std::string& request) { return isResend(request) ? c.resend : c.original; });
    // A connection on the clean link first, so the resend delay is the floor (200 ms).
    ASSERT_TRUE(setRule(""));
    auto learnt = testing_support::runAwaitable(
        client.send(peer.address(), "query 1 a 1 song.mp3", kNoTwins,
                    std::chrono::steady_clock::time_point::max(), query::kResendMark));
    ASSERT_FALSE(learnt.error) << learnt.error.message();

    ASSERT_TRUE(setRule(withPort(c.rule, peer.port())));
    const std::uint64_t resentBefore = peerRequestsResent.value();
    const std::uint64_t takenBefore = peerResendsTaken.value();
    auto result = testing_support::runAwaitable(
        client.send(peer.address(), "query 2 a 1 song.mp3", kNoTwins,
                    std::chrono::steady_clock::now() + 10s, query::kResendMark));
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.reply, c.reply);
    EXPECT_EQ(peerRequestsResent.value() - resentBefore, c.resent);
    EXPECT_EQ(peerResendsTaken.value() - takenBefore, c.taken);
    if (c.resent > 0) {
      bool sawResend = false;
      for (const std::string& r : peer.requests()) sawResend = sawResend || isResend(r);
      EXPECT_TRUE(sawResend) << testing::PrintToString(peer.requests());
    }
  }
  EXPECT_TRUE(setRule(""));
}

bool isTwin(const std::string& request) {
  return request.ends_with(std::string(" ") + std::string(query::kTwinMark));
}

// Once an exchange has lost a segment, forwarded queries are asked on two connections at
// once, and the first whole reply is the exchange's; on a clean link, once.
TEST(TwinRequests, FollowALostSegment) {
  if (!privateNetwork().empty()) GTEST_SKIP() << privateNetwork();
  query::PeerClient client;
  std::atomic<int> twins{0};
  // The first twin to reach the peer is answered late, the second at once, each with a
  // reply of its own so that the test sees which came.
  ConcurrentPeer peer([&twins](const std::string& request) -> ConcurrentPeer::Answer {
    if (isResend(request)) return {"resend: served\n10.0.0.2:2\n"};
    if (!isTwin(request)) return {"10.0.0.1:1\n"};
    if (twins++ % 2 == 0) return {"twin: served\n10.0.0.3:3\n", 3000ms};
    return {"twin: served\n10.0.0.4:4\n"};
  });
  auto ask = [&client, &peer](const char* id) {
    return testing_support::runAwaitable(
        client.send(peer.address(), std::string("query ") + id + " a 1 song.mp3", {},
                    std::chrono::steady_clock::now() + 10s, query::kResendMark));
  };
  ASSERT_TRUE(setRule(""));
  const std::uint64_t twinsBefore = peerTwinExchanges.value();
  EXPECT_EQ(ask("1").reply, "10.0.0.1:1\n");
  EXPECT_EQ(ask("2").reply, "10.0.0.1:1\n");  // clean: asked once
  EXPECT_EQ(peerTwinExchanges.value(), twinsBefore);

  ASSERT_TRUE(setRule(withPort(kLoseData, peer.port())));
  EXPECT_EQ(ask("3").reply, "10.0.0.2:2\n");  // resent, a segment lost
  ASSERT_TRUE(setRule(""));

  const auto twinReply = ask("4");
  EXPECT_FALSE(twinReply.error) << twinReply.error.message();
  EXPECT_EQ(twinReply.reply, "10.0.0.4:4\n");  // the first to end, without the late one
  EXPECT_EQ(peerTwinExchanges.value() - twinsBefore, 1u);
  int twinRequests = 0;
  for (const std::string& r : peer.requests()) {
    if (isTwin(r)) {
      ++twinRequests;
      EXPECT_EQ(r, "query 4 a 1 song.mp3 twin");
    }
  }
  EXPECT_EQ(twinRequests, 2);
  // Without the mark of a forwarded query (a client's, a node's), never in twins.
  const auto plain =
      testing_support::runAwaitable(client.send(peer.address(), "query 5 a 1 song.mp3", {}));
  EXPECT_EQ(plain.reply, "10.0.0.1:1\n");
  EXPECT_EQ(peerTwinExchanges.value() - twinsBefore, 1u);
}

// A peer that takes twin requests for two copies of the query answers the first to reach it
// in full and the other empty: the full reply is the exchange's, though the empty one ends
// first.
TEST(TwinRequests, APeerThatTakesThemForCopiesGivesItsFullReply) {
  if (!privateNetwork().empty()) GTEST_SKIP() << privateNetwork();
  query::PeerClient client;
  std::atomic<int> twins{0};
  ConcurrentPeer peer([&twins](const std::string& request) -> ConcurrentPeer::Answer {
    if (!isTwin(request)) return {"10.0.0.5:5\n"};
    if (twins++ % 2 == 0) return {"10.0.0.6:6\n", 300ms};  // served as the query
    return {""};                                           // a copy
  });
  auto ask = [&client, &peer](const char* id) {
    return testing_support::runAwaitable(
        client.send(peer.address(), std::string("query ") + id + " a 1 song.mp3", {},
                    std::chrono::steady_clock::now() + 10s, query::kResendMark));
  };
  ASSERT_TRUE(setRule(""));
  EXPECT_EQ(ask("1").reply, "10.0.0.5:5\n");  // a connection on the clean link first
  ASSERT_TRUE(setRule(withPort(kLoseData, peer.port())));
  EXPECT_EQ(ask("2").reply, "10.0.0.5:5\n");  // a segment lost, the resend answered in full
  ASSERT_TRUE(setRule(""));
  const std::uint64_t twinsBefore = peerTwinExchanges.value();
  EXPECT_EQ(ask("3").reply, "10.0.0.6:6\n");
  EXPECT_EQ(peerTwinExchanges.value() - twinsBefore, 1u);
  EXPECT_EQ(twins.load(), 2);
}

}  // namespace
