// The message table's bounds, the ids a server makes, and the failure paths and time
// limits of the outbound exchange, against small peers made in the test.
#include "query/flooding.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <thread>

#include "base/unique_fd.hpp"
#include "query/communication.hpp"
#include "testing/support.hpp"

namespace query {
namespace {

using namespace std::chrono_literals;
using base::UniqueFd;

TEST(MessageTable, KeepsIdsForTheirLifetimeThenDropsThem) {
  MessageTable table(10, 1h);
  const auto start = MessageTable::Clock::time_point{};
  table.enter("a", start);
  table.enter("b", start + 30min);
  EXPECT_TRUE(table.contains("a"));
  table.enter("c", start + 59min);
  EXPECT_TRUE(table.contains("a"));
  table.enter("d", start + 60min);  // "a" is an hour old now
  EXPECT_FALSE(table.contains("a"));
  EXPECT_TRUE(table.contains("b"));
  EXPECT_EQ(table.size(), 3u);
}

TEST(MessageTable, DropsTheOldestBeyondCapacity) {
  MessageTable table(3, 1h);
  const auto now = MessageTable::Clock::time_point{};
  for (std::string id : {"a", "b", "c", "d"}) table.enter(id, now);
  EXPECT_FALSE(table.contains("a"));
  for (std::string id : {"b", "c", "d"}) EXPECT_TRUE(table.contains(id));
}

TEST(MessageTable, EnteringAgainRenewsTheId) {
  MessageTable table(100, 1h);
  const auto start = MessageTable::Clock::time_point{};
  table.enter("a", start);
  table.enter("a", start + 50min);
  table.enter("b", start + 70min);  // the first entering of "a" has expired, not "a"
  EXPECT_TRUE(table.contains("a"));
  table.enter("c", start + 111min);
  EXPECT_FALSE(table.contains("a"));
  EXPECT_EQ(table.size(), 2u);
}

TEST(Flooding, NewIdsCountUpFromTheFirstIdAndZeroIsNeverEntered) {
  testing_support::LogCapture log;
  Neighbourhood here{"127.0.0.1:8001", {}};
  nodes::NodeTable table;
  Flooding flooding(here, table, 41);
  EXPECT_EQ(flooding.processBroadcastInfo("0", "c").real_msg_id, "127.0.0.1:8001:41");
  EXPECT_EQ(flooding.processBroadcastInfo("0", "c").real_msg_id, "127.0.0.1:8001:42");
  auto given = flooding.processBroadcastInfo("x:y:1", "c");
  EXPECT_EQ(given.real_msg_id, "x:y:1");
  EXPECT_EQ(given.real_sender, "c");
}

// A loopback listener in a thread of its own that plays a peer.
class FakePeer {
 public:
  enum class Behaviour { answer, silent, flood };

  explicit FakePeer(Behaviour behaviour, std::string answer = {}) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = testing_support::loopback(0);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, behaviour, answer] { serve(behaviour, answer); });
  }
  ~FakePeer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(Behaviour behaviour, const std::string& answer) {
    pollfd p{listener_.get(), POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 20) == 0) {
    }
    if (stop_) return;
    UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    char buffer[1024];
    (void)::recv(conn.get(), buffer, sizeof buffer, 0);
    if (behaviour == Behaviour::answer) {
      (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      return;
    }
    std::string chunk(4096, 'x');
    while (!stop_) {
      if (behaviour == Behaviour::flood &&
          ::send(conn.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

ExchangeResult exchangeWith(const std::string& host, base::ExchangeLimits limits) {
  asio::io_context io;
  std::optional<ExchangeResult> result;
  auto task = sendCommand(host, "query a b 1 f", limits);
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, ExchangeResult r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  return std::move(result).value();
}

TEST(SendCommand, CollectsTheWholeReplyAndLogsBeforeConnecting) {
  testing_support::LogCapture log;
  FakePeer peer(FakePeer::Behaviour::answer, "10.0.0.7:7000\n");
  ExchangeResult result = exchangeWith(peer.address(), {});
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.reply, "10.0.0.7:7000\n");
  EXPECT_EQ(log.text(), "query a b 1 f\n\n Connecting to: " + peer.address() + " \n");
}

TEST(SendCommand, FailuresAddNothing) {
  testing_support::LogCapture log;
  FakePeer silent(FakePeer::Behaviour::silent);
  FakePeer flood(FakePeer::Behaviour::flood);
  base::ExchangeLimits limits{
      .connectTimeout = 2000ms, .idleTimeout = 100ms, .replyMaxBytes = 64 * 1024};
  struct Case {
    std::string host;
    std::error_code error;
  };
  const Case cases[] = {
      {silent.address(), ExchangeError::idleTimeout},
      {flood.address(), ExchangeError::replyTooLarge},
      {"127.0.0.1:" + std::to_string(testing_support::freePort()),
       std::error_code(ECONNREFUSED, std::system_category())},
      {"no-port-here", ExchangeError::badAddress},
      {"::1:8000", ExchangeError::badAddress},
      {"name.invalid:8000", ExchangeError::resolveFailed},
  };
  for (const Case& c : cases) {
    ExchangeResult result = exchangeWith(c.host, limits);
    EXPECT_EQ(result.error.message(), c.error.message())
        << c.host << ": " << result.error.message();
    EXPECT_EQ(result.reply, "") << c.host;
  }
}

TEST(SendCommand, ConnectGivesUpAtItsLimit) {
  testing_support::LogCapture log;
  // A listener whose backlog is full drops new connection attempts, so connect hangs.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = testing_support::loopback(0);
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.get(), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(50ms);  // let the handshakes that can complete do so
  ExchangeResult result = exchangeWith("127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                                       {.connectTimeout = 200ms});
  EXPECT_EQ(result.error, ExchangeError::connectTimeout) << result.error.message();
}

}  // namespace
}  // namespace query
