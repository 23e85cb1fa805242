// The message table's bounds, the ids a server makes, and the failure paths and time
// limits of the outbound exchange, against small peers made in the test.
#include "query/flooding.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "query/communication.hpp"
#include "testing/fake_peer.hpp"
#include "testing/support.hpp"

namespace query {
namespace {

using namespace std::chrono_literals;
using testing_support::FakePeer;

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
  FakePeer peer(FakePeer::reply("10.0.0.7:7000\n"));
  ExchangeResult result = exchangeWith(peer.address(), {});
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.reply, "10.0.0.7:7000\n");
  EXPECT_EQ(log.text(), "query a b 1 f\n\n Connecting to: " + peer.address() + " \n");
}

TEST(SendCommand, FailuresAddNothing) {
  testing_support::LogCapture log;
  FakePeer silent(FakePeer::silence());
  FakePeer flood(FakePeer::reply(std::string(1 << 20, 'x')));
  // The peers wait a moment for stray bytes after the request before they answer: well
  // within the idle limit.
  base::ExchangeLimits limits{
      .connectTimeout = 2000ms, .idleTimeout = 500ms, .replyMaxBytes = 64 * 1024};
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
  testing_support::FullListener full = testing_support::fullListener();
  ExchangeResult result =
      exchangeWith("127.0.0.1:" + std::to_string(full.port), {.connectTimeout = 200ms});
  EXPECT_EQ(result.error, ExchangeError::connectTimeout) << result.error.message();
}

}  // namespace
}  // namespace query
