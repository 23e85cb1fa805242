// A peer client's links end to end on loopback, against a peer played by the test: the first
// queries go on connections of their own while the link opens, then many go on the link at
// once and each gets its own reply, however the peer orders, splits and mixes its frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "query/link_frame.hpp"
#include "query/link_metrics.hpp"
#include "query/peer_client.hpp"
#include "query/peer_links.hpp"
#include "query/resend.hpp"
#include "query/twin.hpp"
#include "testing/lossy_loopback.hpp"

namespace {

using namespace std::chrono_literals;
using query::FrameKind;

// What the peer writes once it holds every query of the batch: the replies in the order of
// `order` (by the query's place in the batch), each cut into single bytes when `bytewise`,
// after a ping (whose pong it waits for) and a reply to a number nobody asked for.
struct Script {
  const char* name;
  std::vector<std::size_t> order;
  bool bytewise = false;
  bool pingAndStray = false;
};

void sendAll(int fd, const std::string& bytes, bool bytewise) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = bytewise ? 1 : bytes.size() - at;
    const ssize_t n = ::send(fd, bytes.data() + at, piece, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Answers a plain request "plain\n" and closes; takes a link offer and answers the warm-up
// queries ("w...") at once, then holds the batch's queries ("q<i>") until it has them all.
class LinkPeer {
 public:
  LinkPeer(Script script, std::size_t batch) : script_(std::move(script)), batch_(batch) {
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
  ~LinkPeer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : served_) t.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool pongCame() const { return pongCame_; }
  int twinFrames() const { return twinFrames_; }
  // The client's port of the first link offered, 0 before it.
  int firstLinkPort() const { return firstLinkPort_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        served_.emplace_back([this, fd] {
          base::UniqueFd conn(fd);
          if (!serve(conn.get())) return;  // a request on a connection of its own: closed
          // A held twin may still answer on this link from another link's thread: the
          // descriptor stays open until the peer goes.
          std::lock_guard lock(heldMutex_);
          ended_.push_back(std::move(conn));
        });
      }
    }
  }

  // The next bytes of `fd`, waiting at most a little while; false when it ended.
  bool readSome(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      into.assign(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  // Serves `fd`: true when it was a link.
  bool serve(int fd) {
    std::string request;
    if (!readSome(fd, request)) return false;
    if (!query::parseLinkOffer(request)) {
      const std::string resent = std::string(" ") + std::string(query::kResendMark);
      if (request.ends_with(resent)) {
        const std::string original = request.substr(0, request.size() - resent.size());
        sendAll(fd, std::string(query::kResendServedLead) + "reply to " + original + "\n", false);
      } else {
        sendAll(fd, "plain\n", false);
      }
      return false;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    if (firstLinkPort_ == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &fromLength) == 0) {
      firstLinkPort_ = ntohs(from.sin_port);
    }
    sendAll(fd, std::string(query::kLinkAccepted), false);
    query::FrameReader reader(1024, 1024);
    std::map<std::size_t, std::uint32_t> batch;  // place in the batch -> frame number
    std::string bytes;
    while (readSome(fd, bytes)) {
      reader.feed(bytes);
      query::Frame frame{};
      while (reader.next(frame) == query::FrameReader::Status::frame) {
        const std::string payload(frame.payload);
        if (frame.kind == FrameKind::pong && frame.number == 77) pongCame_ = true;
        if (frame.kind != FrameKind::query) continue;
        std::string reply;
        const std::string twin = std::string(" ") + std::string(query::kTwinMark);
        if (payload.starts_with("w") && payload.ends_with(twin)) {
          ++twinFrames_;
          query::appendFrame(reply, FrameKind::reply, frame.number,
                             std::string(query::kTwinServedLead) + "warm\n");
          sendAll(fd, reply, false);
        } else if (payload.starts_with("h") && payload.ends_with(twin)) {
          hold(payload, fd, frame.number);
        } else if (payload.starts_with("w")) {
          query::appendFrame(reply, FrameKind::reply, frame.number, "warm\n");
          sendAll(fd, reply, false);
        } else if (payload.starts_with("q")) {
          batch[std::stoul(payload.substr(1))] = frame.number;
        }
      }
      if (batch.size() == batch_) answer(fd, batch);
    }
    return true;
  }

  // A twin "h<k>" is answered once it has come on as many links as a query's twins go on at
  // once, on each of them.
  void hold(const std::string& payload, int fd, std::uint32_t number) {
    std::lock_guard lock(heldMutex_);
    auto& legs = held_[payload];
    legs.emplace_back(fd, number);
    if (legs.size() != static_cast<std::size_t>(query::detail::kLinkTwins)) return;
    const std::string original = payload.substr(0, payload.find(' '));
    for (const auto& [legFd, legNumber] : legs) {
      std::string reply;
      query::appendFrame(reply, FrameKind::reply, legNumber,
                         std::string(query::kTwinServedLead) + "every link: " + original + "\n");
      sendAll(legFd, reply, false);
    }
  }

  void answer(int fd, const std::map<std::size_t, std::uint32_t>& batch) {
    std::string out;
    if (script_.pingAndStray) {
      query::appendFrame(out, FrameKind::ping, 77, "");
      query::appendFrame(out, FrameKind::reply, 999999, "stray\n");
    }
    for (std::size_t i : script_.order) {
      query::appendFrame(out, FrameKind::reply, batch.at(i),
                         "reply to q" + std::to_string(i) + "\n");
    }
    sendAll(fd, out, script_.bytewise);
  }

  Script script_;
  std::size_t batch_;
  base::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> pongCame_{false};
  std::atomic<int> twinFrames_{0};
  std::atomic<int> firstLinkPort_{0};
  std::mutex heldMutex_;
  std::vector<base::UniqueFd> ended_;  // the links served to their end, by heldMutex_
  std::map<std::string, std::vector<std::pair<int, std::uint32_t>>> held_;  // by heldMutex_
  std::thread acceptor_;
  std::vector<std::thread> served_;
};

// Short enough that the link's keep-alive ends soon after the client closes.
const base::ExchangeLimits kLimits{.idleTimeout = 3000ms};

// Query "q<i>" on the link, its reply (or its error) into replies[i]; the last wakes `done`.
asio::awaitable<void> askOne(query::PeerClient& client, std::string address, std::size_t i,
                             std::vector<std::string>& replies, std::size_t& left,
                             asio::steady_timer& done) {
  const std::string command = "q" + std::to_string(i);
  auto sending = client.send(address, command, kLimits, std::chrono::steady_clock::now() + 5s,
                             query::kResendMark);
  query::ExchangeResult result = co_await std::move(sending);
  replies[i] = result.error ? "error: " + result.error.message() : result.reply;
  if (--left == 0) done.cancel();
}

struct Asked {
  std::vector<std::string> warmUp;     // the replies until the link was open
  std::vector<std::string> replies;    // of the batch's queries
  std::vector<std::string> afterward;  // with `untilTwins`, until the peer had two twins
};

// Warms the link to `peer` up, then asks `batch` queries at once on it, `beforeBatch` called
// in between; with `untilTwins`, then asks on (after `afterBatch`) until the peer has had two
// twin requests.
Asked askOnLink(
    const LinkPeer& peer, std::size_t batch, const std::function<void()>& beforeBatch = [] {},
    bool untilTwins = false, const std::function<void()>& afterBatch = [] {}) {
  query::PeerClient client;
  client.keepLinks("127.0.0.1:9");
  asio::io_context io;
  std::vector<std::string> replies(batch);
  std::vector<std::string> firstReplies;
  std::vector<std::string> afterward;
  const std::string address = peer.address();
  auto run = [&]() -> asio::awaitable<void> {
    // Until the link is open, queries go on connections of their own.
    for (int i = 0; i < 200; ++i) {
      auto sending = client.send(address, "w", kLimits, std::chrono::steady_clock::now() + 5s,
                                 query::kResendMark);
      query::ExchangeResult warm = co_await std::move(sending);
      firstReplies.push_back(warm.error ? "error: " + warm.error.message() : warm.reply);
      if (warm.reply == "warm\n") break;
      asio::steady_timer pause(io, 10ms);
      auto pausing = pause.async_wait(asio::use_awaitable);
      co_await std::move(pausing);
    }
    beforeBatch();
    std::size_t left = batch;
    asio::steady_timer done(io, std::chrono::steady_clock::time_point::max());
    for (std::size_t i = 0; i < batch; ++i) {
      asio::co_spawn(io, askOne(client, peer.address(), i, replies, left, done), asio::detached);
    }
    std::error_code ignored;
    auto settling = done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(settling);
    afterBatch();
    for (int i = 0; untilTwins && peer.twinFrames() < 2 && i < 200; ++i) {
      auto sending = client.send(address, "w", kLimits, std::chrono::steady_clock::now() + 5s,
                                 query::kResendMark);
      query::ExchangeResult after = co_await std::move(sending);
      afterward.push_back(after.error ? "error: " + after.error.message() : after.reply);
      asio::steady_timer pause(io, 10ms);
      auto pausing = pause.async_wait(asio::use_awaitable);
      co_await std::move(pausing);
    }
    client.close();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return {firstReplies, replies, afterward};
}

class LinkMatching : public testing::TestWithParam<Script> {};

TEST_P(LinkMatching, EachQueryGetsItsOwnReply) {
  const Script& script = GetParam();
  const std::size_t batch = script.order.size();
  LinkPeer peer(script, batch);
  const Asked asked = askOnLink(peer, batch);
  const std::vector<std::string>& firstReplies = asked.warmUp;
  const std::vector<std::string>& replies = asked.replies;
  ASSERT_FALSE(firstReplies.empty());
  EXPECT_EQ(firstReplies.front(), "plain\n");  // the first query does not wait for the link
  EXPECT_EQ(firstReplies.back(), "warm\n");
  for (std::size_t i = 0; i < batch; ++i) {
    EXPECT_EQ(replies[i], "reply to q" + std::to_string(i) + "\n") << i;
  }
  if (script.pingAndStray) {
    EXPECT_TRUE(peer.pongCame());
  }
}

INSTANTIATE_TEST_SUITE_P(PeerLinks, LinkMatching,
                         testing::Values(Script{"InOrder", {0, 1, 2, 3}},
                                         Script{"Reversed", {3, 2, 1, 0}},
                                         Script{"Interleaved", {2, 0, 3, 1}, false, true},
                                         Script{"ByteByByte", {1, 3, 0, 2}, true, false}),
                         [](const testing::TestParamInfo<Script>& param) {
                           return std::string(param.param.name);
                         });

// In a network of this process's own, the link's frames to the peer lost (every copy the
// kernel sends): the query is resent on a connection of its own, whose reply it takes; the
// loss seen, the queries that follow go in twins on two links, each reply taken once.
TEST(LinkResend, AQueryThePeerHasNotAcknowledgedIsResentThenTwinned) {
  if (!testing_support::privateNetwork().empty()) {
    GTEST_SKIP() << testing_support::privateNetwork();
  }
  LinkPeer peer(Script{"Lost", {0}}, 1);
  const std::uint64_t resendsBefore = query::metrics::linkResends.value();
  // Every segment of data to the peer is lost but the resend's request ("q0 resend", 61 bytes
  // with its headers): the link's frame and each copy of it the kernel sends.
  const std::string rule = "tcp dport " + std::to_string(peer.port()) +
                           " tcp flags & syn == 0 ip length > 52 ip length != 61 drop";
  ASSERT_TRUE(testing_support::setLossRule("links", ""));
  const Asked asked = askOnLink(
      peer, 1, [&] { ASSERT_TRUE(testing_support::setLossRule("links", rule)); }, true,
      [] { EXPECT_TRUE(testing_support::setLossRule("links", "")); });
  EXPECT_TRUE(testing_support::setLossRule("links", ""));
  EXPECT_EQ(asked.replies, std::vector<std::string>{"reply to q0\n"});
  EXPECT_EQ(query::metrics::linkResends.value() - resendsBefore, 1u);
  EXPECT_GE(peer.twinFrames(), 2);
  for (const std::string& reply : asked.afterward) EXPECT_EQ(reply, "warm\n");
}

// In a network of this process's own, every frame of the first link to the peer lost: once
// the loss is seen, a query goes in twins on the first kLinkTwins links, and the peer, which
// answers a twin "h<k>" only once it has it on that many, gets it on one more when the first
// has not acknowledged its frame. Until that link is open the query waits for its deadline.
TEST(LinkResend, ATwinTheFirstLinkLostGoesAgainOnOneMore) {
  if (!testing_support::privateNetwork().empty()) {
    GTEST_SKIP() << testing_support::privateNetwork();
  }
  LinkPeer peer(Script{"Held", {}}, 0);
  const std::uint64_t resendsBefore = query::metrics::linkResends.value();
  ASSERT_TRUE(testing_support::setLossRule("links", ""));
  query::PeerClient client;
  client.keepLinks("127.0.0.1:9");
  asio::io_context io;
  const std::string address = peer.address();
  std::vector<std::string> replies;
  const auto ask = [&](std::string command) -> asio::awaitable<std::string> {
    auto sending = client.send(address, command, kLimits, std::chrono::steady_clock::now() + 1s,
                               query::kResendMark);
    query::ExchangeResult result = co_await std::move(sending);
    co_return result.error ? "error: " + result.error.message() : result.reply;
  };
  auto run = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200 && (replies.empty() || replies.back() != "warm\n"); ++i) {
      auto asking = ask("w");
      replies.push_back(co_await std::move(asking));
    }
    // The first link is open: from now on its data to the peer is lost.
    const std::string rule = "tcp sport " + std::to_string(peer.firstLinkPort()) +
                             " tcp flags & syn == 0 ip length > 52 drop";
    EXPECT_TRUE(testing_support::setLossRule("links", rule));
    replies.clear();
    for (int k = 0; k < 20 && (replies.empty() || !replies.back().starts_with("every")); ++k) {
      auto asking = ask("h" + std::to_string(k));
      replies.push_back(co_await std::move(asking));
    }
    client.close();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_TRUE(testing_support::setLossRule("links", ""));
  ASSERT_FALSE(replies.empty());
  // The first two went again on connections of their own (the loss not seen yet, then the
  // twins' links opening); the third in twins, waiting in vain while the one more link opened;
  // the fourth in twins and on one more link, which the peer had on every link but the first
  // (long before the first link is found dead and opened again on another port).
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], "reply to h0\n");
  EXPECT_EQ(replies[1], "reply to h1\n");
  EXPECT_TRUE(replies[2].starts_with("error: ")) << replies[2];
  EXPECT_EQ(replies[3], "every link: h3\n");
  EXPECT_GE(query::metrics::linkResends.value() - resendsBefore, 1u);
}

}  // namespace
