// The flood budget, the ids a server makes, and the failure paths and time
// limits of the outbound exchange, against small peers made in the test.
#include "query/flooding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "query/communication.hpp"
#include "query/peer_client.hpp"
#include "testing/fake_peer.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/support.hpp"

namespace query {
namespace {

using namespace std::chrono_literals;
using testing_support::FakePeer;

// Each hop's time must end before its querier stops waiting for it, with room to reply, and
// a silent peer must leave time for the rest.
TEST(FloodBudget, NestsFromHopToHop) {
  for (auto idle : {60'000ms, 3'200ms, 1ms}) {
    FloodBudget budget(idle);
    const auto step = budget.step();
    EXPECT_LT(budget.forTtl(1'000'000), FloodBudget::Duration(idle)) << idle.count();
    for (std::int64_t ttl = 1; ttl <= base::kFloodBudgetLevels; ++ttl) {
      // A peer that started up to half a step after being asked still replies in time.
      EXPECT_GE(budget.peerWait(ttl), budget.forTtl(ttl - 1) + step / 2);
      // After the one wait for a silent first peer, half a step is left for the others.
      EXPECT_GE(budget.forTtl(ttl) - budget.peerWait(ttl), step / 2) << ttl;
    }
  }
  FloodBudget budget(60s);
  EXPECT_EQ(budget.step(), 3750ms);
  const std::pair<std::int64_t, FloodBudget::Duration> table[] = {
      {-1, 3750ms}, {0, 3750ms}, {1, 7500ms}, {7, 30s}, {14, 56250ms}, {15, 56250ms}};
  for (auto [ttl, expected] : table) EXPECT_EQ(budget.forTtl(ttl), expected) << ttl;
}

TEST(Flooding, NewIdsCountUpFromTheFirstIdAndZeroIsNeverEntered) {
  testing_support::LogCapture log;
  Neighbourhood here{"127.0.0.1:8001", {}};
  nodes::NodeTable table;
  PeerClient peers;
  Flooding flooding(here, table, peers, 41);
  EXPECT_EQ(flooding.processBroadcastInfo("0", "c").real_msg_id, "127.0.0.1:8001:41");
  EXPECT_EQ(flooding.processBroadcastInfo("0", "c").real_msg_id, "127.0.0.1:8001:42");
  auto given = flooding.processBroadcastInfo("x:y:1", "c");
  EXPECT_EQ(given.real_msg_id, "x:y:1");
  EXPECT_EQ(given.real_sender, "c");
}

std::uint64_t microsecondsNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The counter after "host:port:" in `id`.
std::uint64_t counterOf(const std::string& id) { return std::stoull(id.substr(id.rfind(':') + 1)); }

// Without the protections the ids are host:port:counter, the counter counting up by one from
// the start time in microseconds.
TEST(Flooding, IdsCountedByOneStartAtTheStartTimeInMicroseconds) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  PeerClient peers;
  const std::uint64_t before = microsecondsNow();
  const std::uint64_t first = runUniqueFirstId();
  const std::uint64_t after = microsecondsNow();
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  Flooding flooding({"h:8001", {}}, table, peers, first);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(flooding.processBroadcastInfo("0", "c").real_msg_id,
              "h:8001:" + std::to_string(first + i));
  }
}

// With random steps no id follows from the one before it: each step is one of kIdStepSpan,
// drawn anew, and the ids still only grow, so a later run still starts past them all.
TEST(Flooding, IdsWithRandomStepsAreNotPredictableFromTheOneBefore) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  PeerClient peers;
  const std::uint64_t before = microsecondsNow();
  const std::uint64_t first = runUniqueFirstId(IdSteps::random);
  const std::uint64_t after = microsecondsNow();
  EXPECT_GE(first >> kIdRandomBits, before);
  EXPECT_LE(first >> kIdRandomBits, after);
  // Its low bits are random too: two first ids made at once differ there.
  std::vector<std::uint64_t> lows;
  for (int i = 0; i < 16; ++i) lows.push_back(runUniqueFirstId(IdSteps::random) % kIdStepSpan);
  std::sort(lows.begin(), lows.end());
  EXPECT_GT(std::unique(lows.begin(), lows.end()) - lows.begin(), 8);

  Flooding flooding({"h:8001", {}}, table, peers, first, {}, ForwardingMode::sequential,
                    IdSteps::random);
  constexpr int kIds = 2000;
  std::vector<std::uint64_t> steps;
  std::uint64_t last = 0;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = flooding.processBroadcastInfo("0", "c").real_msg_id;
    ASSERT_EQ(id.rfind("h:8001:", 0), 0u) << id;
    const std::uint64_t counter = counterOf(id);
    if (i == 0) {
      EXPECT_EQ(counter, first);
    } else {
      ASSERT_GT(counter, last);
      steps.push_back(counter - last);
      ASSERT_LE(steps.back(), kIdStepSpan);
    }
    last = counter;
  }
  // Drawn from 2048 steps, 1999 are about 1275 distinct ones, and none is common: the best
  // guess of the next id from the last one is right about once in a thousand.
  std::sort(steps.begin(), steps.end());
  std::size_t distinct = 0;
  std::size_t mostCommon = 0;
  for (auto at = steps.begin(); at != steps.end();) {
    const auto end = std::upper_bound(at, steps.end(), *at);
    ++distinct;
    mostCommon = std::max(mostCommon, static_cast<std::size_t>(end - at));
    at = end;
  }
  EXPECT_GT(distinct, 1000u);
  EXPECT_LT(mostCommon, 12u);
  // The ids keep within a microsecond per id of the start, as a restart needs.
  EXPECT_LT(last - first, std::uint64_t{kIds} << kIdRandomBits);
}

ExchangeResult exchangeWith(
    PeerClient& client, const std::string& host, base::ExchangeLimits limits,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  return testing_support::runAwaitable(client.send(host, "query a b 1 f", limits, deadline));
}

TEST(SendCommand, CollectsTheWholeReplyAndLogsBeforeConnecting) {
  testing_support::LogCapture log;
  PeerClient client;
  FakePeer peer(FakePeer::reply("10.0.0.7:7000\n"));
  ExchangeResult result = exchangeWith(client, peer.address(), {});
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.reply, "10.0.0.7:7000\n");
  EXPECT_EQ(log.text(), "query a b 1 f\n\n Connecting to: " + peer.address() + " \n");
}

TEST(SendCommand, FailuresAddNothing) {
  testing_support::LogCapture log;
  PeerClient client;
  FakePeer silent(FakePeer::silence());
  FakePeer flood(FakePeer::reply(std::string(1 << 20, 'x')));
  // The peers wait a moment for stray bytes after the request before they answer: well
  // within the idle limit.
  base::ExchangeLimits limits{
      .connectTimeout = 2000ms, .idleTimeout = 500ms, .replyMaxBytes = std::size_t{64} * 1024};
  struct Case {
    std::string host;
    std::error_code error;
    ExchangeStep step;
  };
  const Case cases[] = {
      {silent.address(), ExchangeError::idleTimeout, ExchangeStep::read},
      {flood.address(), ExchangeError::replyTooLarge, ExchangeStep::read},
      {"127.0.0.1:" + std::to_string(testing_support::freePort()),
       std::error_code(ECONNREFUSED, std::system_category()), ExchangeStep::connect},
      {"no-port-here", ExchangeError::badAddress, ExchangeStep::resolve},
      {"::1:8000", ExchangeError::badAddress, ExchangeStep::resolve},
      {"name.invalid:8000", ExchangeError::resolveFailed, ExchangeStep::resolve},
  };
  for (const Case& c : cases) {
    ExchangeResult result = exchangeWith(client, c.host, limits);
    EXPECT_EQ(result.error.message(), c.error.message())
        << c.host << ": " << result.error.message();
    EXPECT_EQ(stepName(result.step), stepName(c.step)) << c.host;
    EXPECT_EQ(result.reply, "") << c.host;
  }
}

// Replies held at once share one budget: one that would pass it is dropped like one too
// large, and the bytes come back when the result that held them goes.
TEST(SendCommand, RepliesHeldAtOnceStayWithinTheirBudget) {
  testing_support::LogCapture log;
  PeerClient client;
  FakePeer peer(FakePeer::reply(std::string(std::size_t{100} * 1024, 'x')));
  base::ByteBudget budget(std::size_t{150} * 1024);
  const base::ExchangeLimits limits{.repliesBudget = &budget};
  std::optional<ExchangeResult> first = exchangeWith(client, peer.address(), limits);
  ASSERT_FALSE(first->error) << first->error.message();
  const std::size_t held = budget.used();  // the reply's buffer, room to grow included
  EXPECT_GE(held, 100u * 1024);
  const ExchangeResult second = exchangeWith(client, peer.address(), limits);
  EXPECT_EQ(second.error, ExchangeError::repliesOverBudget);
  EXPECT_EQ(second.error.message(), "replies over budget");
  EXPECT_EQ(second.step, ExchangeStep::read);
  EXPECT_EQ(second.reply, "");
  EXPECT_EQ(budget.used(), held);  // the dropped reply holds nothing
  first.reset();
  EXPECT_EQ(budget.used(), 0u);
  const ExchangeResult third = exchangeWith(client, peer.address(), limits);
  EXPECT_FALSE(third.error) << third.error.message();
  EXPECT_EQ(third.reply.size(), 100u * 1024);
}

// Without a budget in the limits, a client's replies are held against its own: one client
// spending it leaves another's untouched, as two servers in one process need.
TEST(PeerClient, HoldsItsRepliesAgainstABudgetOfItsOwn) {
  testing_support::LogCapture log;
  PeerClient spent(std::size_t{150} * 1024);
  PeerClient other(std::size_t{150} * 1024);
  FakePeer peer(FakePeer::reply(std::string(std::size_t{100} * 1024, 'x')));
  const ExchangeResult first = exchangeWith(spent, peer.address(), {});
  ASSERT_FALSE(first.error) << first.error.message();
  const ExchangeResult second = exchangeWith(spent, peer.address(), {});
  EXPECT_EQ(second.error, ExchangeError::repliesOverBudget);
  const ExchangeResult elsewhere = exchangeWith(other, peer.address(), {});
  EXPECT_FALSE(elsewhere.error) << elsewhere.error.message();
  EXPECT_EQ(elsewhere.reply.size(), 100u * 1024);
}

TEST(SendCommand, TheCallersDeadlineEndsTheExchangeBeforeTheIdleLimit) {
  testing_support::LogCapture log;
  PeerClient client;
  FakePeer silent(FakePeer::silence());
  ExchangeResult result = exchangeWith(client, silent.address(), {.idleTimeout = 60s},
                                       std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(result.error, ExchangeError::deadline) << result.error.message();
  EXPECT_EQ(result.step, ExchangeStep::read);
}

TEST(SendCommand, ConcurrentLookupsOfOneNameAllComplete) {
  testing_support::LogCapture log;
  PeerClient client;
  asio::io_context io;
  const std::string host = "localhost:" + std::to_string(testing_support::freePort());
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto task = client.send(host, "query a b 1 f", {});
    asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& e, ExchangeResult r) {
      if (e) std::rethrow_exception(e);
      if (r.step == ExchangeStep::connect) ++refused;  // looked up, then refused
    });
  }
  io.run();
  EXPECT_EQ(refused, 8);
}

TEST(SendCommand, ConnectGivesUpAtItsLimit) {
  testing_support::LogCapture log;
  PeerClient client;
  // A listener whose backlog is full drops new connection attempts, so connect hangs.
  testing_support::FullListener full = testing_support::fullListener();
  ExchangeResult result =
      exchangeWith(client, "127.0.0.1:" + std::to_string(full.port), {.connectTimeout = 200ms});
  EXPECT_EQ(result.error, ExchangeError::connectTimeout) << result.error.message();
}

}  // namespace
}  // namespace query
