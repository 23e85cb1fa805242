// The flood model against floods worked out by hand on small graphs: which exchanges are
// made, which copies are answered empty, how long the origin takes, what it finds.
#include "tools/flood_sim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tools {
namespace {

using namespace std::chrono_literals;
using Mode = SimForwarding;

std::string holderId(int server) { return "192.0.2.1:" + std::to_string(7000 + server); }

SimNetwork networkOf(Topology peers, const std::vector<int>& holders = {}) {
  SimNetwork net;
  net.peers = std::move(peers);
  for (std::size_t i = 0; i < net.peers.size(); ++i) {
    net.names.push_back("127.0.0.1:" + std::to_string(8001 + i));
  }
  net.holders.resize(net.peers.size());
  for (int h : holders) net.holders[static_cast<std::size_t>(h)].push_back(holderId(h));
  net.state.assign(net.peers.size(), SimServer::running);
  return net;
}

// 0 - 1 - 2 - 3
const Topology kChain = {{1}, {0, 2}, {1, 3}, {2}};
// 0 - 1 - 2 - 0
const Topology kTriangle = {{1, 2}, {0, 2}, {0, 1}};
// The ring 0 - 1 - 3 - 5 - 4 - 2 - 0: from 0, server 3 is two hops away through 1 and four
// the other way round.
const Topology kRing = {{1, 2}, {0, 3}, {0, 4}, {1, 5}, {2, 5}, {4, 3}};

struct Case {
  const char* name;
  Topology peers;
  Mode mode;
  std::int64_t ttl;
  std::vector<int> holders;
  std::int64_t exchanges;
  std::int64_t answeredEmpty;
  std::vector<int> found;  // the reply, in order
};

TEST(FloodSimTest, CountsTheExchangesOfSmallGraphs) {
  const Case cases[] = {
      // 0 asks 1, 1 asks 2, 2 asks 3 with TTL 0.
      {"chain, TTL 3", kChain, Mode::sequential, 3, {3}, 3, 0, {3}},
      {"chain, TTL 2: 3 is out of reach", kChain, Mode::sequential, 2, {3}, 2, 0, {}},
      {"chain, TTL 0: only the origin", kChain, Mode::sequential, 0, {0}, 0, 0, {0}},
      {"chain, all at once, TTL 3", kChain, Mode::parallel, 3, {1, 3}, 3, 0, {1, 3}},
      // 0 asks 1, 1 asks 2 (the sender 0 skipped); then 0 asks 2, which has seen the flood.
      {"triangle, one after another", kTriangle, Mode::sequential, 2, {2}, 3, 1, {2}},
      // 0 asks 1 and 2 with TTL 1; each asks the other with TTL 0, and both have seen it
      // with more hops left.
      {"triangle, all at once", kTriangle, Mode::parallel, 2, {2}, 4, 2, {2}},
      // 0-1, 1-3, 3-5, 5-4 (TTL 0), then 0-2 and 2-4, which has seen it.
      {"ring, one after another", kRing, Mode::sequential, 4, {4}, 6, 1, {4}},
      // With no delays the copies go hop by hop: 0-1, 0-2, 1-3, 2-4, 3-5 (TTL 1), then
      // 4-5 finds it seen with as many hops, and 5-4 (TTL 0) too.
      {"ring, all at once", kRing, Mode::parallel, 4, {4}, 7, 2, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimNetwork net = networkOf(c.peers, c.holders);
    SimRules rules;
    rules.forwarding = c.mode;
    const SimFlood flood = simulateFlood(net, 0, c.ttl, rules);
    EXPECT_EQ(flood.exchanges, c.exchanges);
    EXPECT_EQ(flood.answeredEmpty, c.answeredEmpty);
    std::vector<std::string> found;
    for (int h : c.found) found.push_back(holderId(h));
    EXPECT_EQ(flood.reply, found);
    EXPECT_EQ(flood.time, 0ns);
  }
}

TEST(FloodSimTest, ACopyWithMoreHopsLeftIsForwardedAgainWithoutTheLocalLines) {
  // Server 1's link is slow (100 ms one way): from 0 with TTL 4 the copy round the long way
  // reaches 3 first with TTL 0 and finds its holder; the copy through 1 comes 600 ms later
  // with TTL 2 and goes on to 5, which has seen TTL 1 already.
  SimNetwork net = networkOf(kRing, {3});
  net.linkDelay.assign(net.peers.size(), 0ms);
  net.linkDelay[1] = 100ms;
  SimRules rules;
  rules.forwarding = Mode::parallel;
  const SimFlood flood = simulateFlood(net, 0, 4, rules);
  // 0-1, 0-2, 2-4, 4-5, 5-3, then 1-3 and 3-5.
  EXPECT_EQ(flood.exchanges, 7);
  EXPECT_EQ(flood.answeredEmpty, 1);
  EXPECT_EQ(flood.reply, std::vector<std::string>{holderId(3)});
  // Two exchanges one inside the other over 200 ms round trips, two round trips each.
  EXPECT_EQ(flood.time, 800ms);

  rules.forwarding = Mode::sequential;
  const SimFlood inTurn = simulateFlood(net, 0, 4, rules);
  EXPECT_EQ(inTurn.exchanges, 6);
  EXPECT_EQ(inTurn.reply, std::vector<std::string>{holderId(3)});
}

TEST(FloodSimTest, EachExchangeTakesAConnectionAndARequestWithItsReply) {
  // Three exchanges one inside another at 40 ms round trips: 3 x 2 x 40 ms.
  SimNetwork net = networkOf(kChain, {3});
  net.linkDelay.assign(net.peers.size(), 10ms);
  SimRules rules;
  EXPECT_EQ(simulateFlood(net, 0, 3, rules).time, 240ms);
  // A server's own time adds to every request it serves and every exchange it starts.
  rules.serveCost = 1ms;
  rules.askCost = 2ms;
  EXPECT_EQ(simulateFlood(net, 0, 3, rules).time, 240ms + 4 * 1ms + 3 * 2ms);
}

TEST(FloodSimTest, FrozenAndKilledPeersCostWhatTheBudgetsSay) {
  // The idle limit of 60 s makes a step of 3.75 s: a server that received TTL t has
  // (t + 1) steps, and waits for a peer the peer's own time and half a step.
  struct Fault {
    const char* name;
    Topology peers;
    std::vector<int> frozen;
    std::vector<int> killed;
    Mode mode;
    std::int64_t ttl;
    std::int64_t exchanges;
    SimTime time;
  };
  const Fault faults[] = {
      // 0 waits for 1 its 7.5 s at TTL 1 and half a step.
      {"frozen peer", kChain, {1}, {}, Mode::sequential, 2, 1, 9375ms},
      // A refusal comes back after one round trip (40 ms here).
      {"killed peer", kChain, {}, {1}, Mode::sequential, 2, 1, 40ms},
      // Frozen peers one after another: 5.625 s for the first, and the second is cut at
      // the origin's own 7.5 s; the third is never asked.
      {"three frozen, one after another",
       {{1, 2, 3}, {0}, {0}, {0}},
       {1, 2, 3},
       {},
       Mode::sequential,
       1,
       2,
       7500ms},
      {"three frozen, all at once",
       {{1, 2, 3}, {0}, {0}, {0}},
       {1, 2, 3},
       {},
       Mode::parallel,
       1,
       3,
       5625ms},
      // 0 waits 9.375 s for 1, then gives 4 the 1.875 s left of its 11.25 s. Server 4 (TTL
      // 1) waits for 5 until 15 s, finds its querier gone, and never asks 6.
      {"the querier gone",
       {{1, 4}, {0}, {}, {}, {0, 5, 6}, {4}, {4}},
       {1, 5},
       {},
       Mode::sequential,
       2,
       3,
       11250ms},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    SimNetwork net = networkOf(f.peers);
    net.linkDelay.assign(net.peers.size(), 10ms);
    for (int s : f.frozen) net.state[static_cast<std::size_t>(s)] = SimServer::frozen;
    for (int s : f.killed) net.state[static_cast<std::size_t>(s)] = SimServer::killed;
    SimRules rules;
    rules.forwarding = f.mode;
    const SimFlood flood = simulateFlood(net, 0, f.ttl, rules);
    EXPECT_EQ(flood.exchanges, f.exchanges);
    EXPECT_EQ(flood.time, f.time);
  }
}

TEST(FloodSimTest, CountsTheBytesOfRequestsAndReplies) {
  // "query 127.0.0.1:8001:" and 16 digits, " 127.0.0.1:8001 0 song.mp3": 63 bytes; the reply
  // "192.0.2.1:7001\n": 15.
  const SimNetwork net = networkOf({{1}, {0}}, {1});
  EXPECT_EQ(simulateFlood(net, 0, 1, SimRules{}).bytes, 63 + 15);
}

TEST(FloodSimTest, SummariesSkipTheBranchesThatCannotAnswer) {
  SimRules rules;
  rules.summaryDepth = 0;  // each server knows what its peers hold themselves
  // The holder at the end of the chain is still asked.
  SimFlood flood = simulateFlood(networkOf(kChain, {3}), 0, 3, rules);
  EXPECT_EQ(flood.exchanges, 3);
  EXPECT_EQ(flood.skipped, 0);
  EXPECT_EQ(flood.reply, std::vector<std::string>{holderId(3)});
  // A last hop to a server that holds nothing is not made; what was found stays found.
  flood = simulateFlood(networkOf(kChain, {1}), 0, 3, rules);
  EXPECT_EQ(flood.exchanges, 2);
  EXPECT_EQ(flood.skipped, 1);
  EXPECT_EQ(flood.reply, std::vector<std::string>{holderId(1)});
}

// The floor is the servers of a shortest-path tree through every holder within the hop limit.
TEST(FloodSimTest, TheFloorIsAShortestPathTreeThroughTheHolders) {
  struct FloorCase {
    const char* name;
    Topology peers;
    std::vector<int> holders;
    std::int64_t ttl;
    std::int64_t floor;
  };
  const FloorCase cases[] = {
      {"no holder", kChain, {}, 3, 0},
      {"the far end of a chain", kChain, {3}, 3, 3},
      {"two holders on one path", kChain, {1, 3}, 3, 3},
      {"a holder past the hop limit", kChain, {3}, 2, 0},
      {"the short way round a ring", kRing, {3}, 4, 2},
      {"both sides of a ring", kRing, {3, 4}, 4, 4},
      {"the origin alone", kTriangle, {0}, 1, 0},
  };
  for (const FloorCase& c : cases) {
    EXPECT_EQ(floorExchanges(networkOf(c.peers, c.holders), 0, c.ttl), c.floor) << c.name;
  }
}

// With real filters a branch that holds nothing is still asked when a filter errs: never at
// 1 name a server, nearly always once the levels hold far more names than a filter has bits.
TEST(FloodSimTest, FullFiltersSendQueriesDownEmptyBranches) {
  const std::vector<double> sparse = summaryFalsePositives(3, 1, 5, 100000);
  const std::vector<double> full = summaryFalsePositives(3, 1000000, 5, 100000);
  ASSERT_EQ(sparse.size(), 4u);
  EXPECT_LT(sparse[3], 1e-9);
  EXPECT_GT(full[0], 0.999);
  for (std::size_t h = 1; h < sparse.size(); ++h) EXPECT_GE(sparse[h], sparse[h - 1]);
  SimRules rules;
  rules.summaryDepth = 3;
  rules.summaryFiles = 1000000;
  SimFlood flood = simulateFlood(networkOf(kChain, {1}), 0, 3, rules);
  EXPECT_EQ(flood.skipped, 0);
  EXPECT_EQ(flood.falsePositives, 1);
  EXPECT_EQ(flood.exchanges, 3);
  // A summary's traffic grows with its names until the filters are sent whole.
  EXPECT_LT(summaryBytesPerSecond(3, 1, 5, 100000), summaryBytesPerSecond(3, 1000, 5, 100000));
  EXPECT_EQ(summaryBytesPerSecond(3, 100000, 5, 100000),
            summaryBytesPerSecond(3, 1000000, 5, 100000));
}

TEST(FloodSimTest, LargeRandomGraphsKeepTheShapesRule) {
  for (int degree : {3, 5, 8}) {
    SCOPED_TRACE(degree);
    const Topology peers = largeRandomTopology(3000, degree, 7);
    EXPECT_EQ(peers, largeRandomTopology(3000, degree, 7));
    EXPECT_NE(peers, largeRandomTopology(3000, degree, 8));
    std::size_t links = 0;
    for (std::size_t s = 0; s < peers.size(); ++s) {
      const auto& list = peers[s];
      EXPECT_GE(list.size(), static_cast<std::size_t>(degree));
      EXPECT_TRUE(std::adjacent_find(list.begin(), list.end()) == list.end());
      for (int p : list) {
        EXPECT_NE(p, static_cast<int>(s));
        const auto& back = peers[static_cast<std::size_t>(p)];
        EXPECT_TRUE(std::binary_search(back.begin(), back.end(), static_cast<int>(s)));
      }
      links += list.size();
    }
    // Degrees stay close to the fewest asked for.
    EXPECT_LT(links, peers.size() * static_cast<std::size_t>(degree + 1));
    const std::vector<int> distance = hopDistances(peers, 0);
    EXPECT_TRUE(std::none_of(distance.begin(), distance.end(), [](int d) { return d < 0; }));
  }
}

// Every field of two floods.
void expectSameFlood(const SimFlood& a, const SimFlood& b) {
  EXPECT_EQ(a.exchanges, b.exchanges);
  EXPECT_EQ(a.answeredEmpty, b.answeredEmpty);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.answeredHere, b.answeredHere);
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.reply, b.reply);
  EXPECT_EQ(a.raced, b.raced);
  EXPECT_EQ(a.racesWon, b.racesWon);
  EXPECT_EQ(a.synResends, b.synResends);
  EXPECT_EQ(a.dataTimeouts, b.dataTimeouts);
  EXPECT_EQ(a.lossProbes, b.lossProbes);
  EXPECT_EQ(a.otherResends, b.otherResends);
  EXPECT_EQ(a.longHandshakes, b.longHandshakes);
  EXPECT_EQ(a.seededTimeouts, b.seededTimeouts);
}

TEST(FloodSimLossTest, WithoutLossTheRecoveryRulesChangeNothing) {
  SimNetwork net = networkOf(largeRandomTopology(60, 4, 3), {5, 17, 40});
  net.linkDelay.assign(net.peers.size(), 25ms);
  net.state[9] = SimServer::frozen;
  net.state[11] = SimServer::killed;
  for (Mode mode : {Mode::sequential, Mode::parallel}) {
    SCOPED_TRACE(mode == Mode::parallel ? "parallel" : "sequential");
    SimRules rules;
    rules.forwarding = mode;
    rules.jitter = 3ms;
    const SimFlood today = simulateFlood(net, 0, 4, rules);
    rules.lossSeed = 99;
    rules.recovery.connectAttempts = 10;
    rules.recovery.raceFloor = 10ms;
    rules.recovery.dataBackoff = false;
    rules.recovery.rtoCap = 50ms;
    rules.recovery.keptRoundTrips = false;
    rules.recovery.replyWithFin = true;
    rules.recovery.requestRetryRtts = 1.5;
    rules.recovery.idealConnections = true;
    rules.recovery.idealData = true;
    const SimFlood other = simulateFlood(net, 0, 4, rules);
    expectSameFlood(today, other);
    EXPECT_EQ(other.raced + other.synResends + other.lossProbes + other.dataTimeouts, 0);
  }
}

TEST(FloodSimLossTest, ALossyFloodIsItsSeedsAndNeverFasterThanWithoutLoss) {
  // 20 ms round trips: one after another, the lossy floods stay within their budget.
  SimNetwork net = networkOf(largeRandomTopology(100, 5, 1), {3, 30, 60, 90});
  net.linkDelay.assign(net.peers.size(), 5ms);
  for (Mode mode : {Mode::sequential, Mode::parallel}) {
    SCOPED_TRACE(mode == Mode::parallel ? "parallel" : "sequential");
    SimRules rules;
    rules.forwarding = mode;
    const SimFlood clean = simulateFlood(net, 0, 3, rules);
    rules.loss = 5;
    std::vector<SimTime> times;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      rules.lossSeed = seed;
      const SimFlood lossy = simulateFlood(net, 0, 3, rules);
      expectSameFlood(lossy, simulateFlood(net, 0, 3, rules));
      EXPECT_GE(lossy.time, clean.time);
      EXPECT_GT(lossy.synResends + lossy.lossProbes + lossy.otherResends, 0);
      times.push_back(lossy.time);
      if (mode == Mode::sequential) {
        // One after another, each exchange waits for the one before: the same exchanges.
        EXPECT_EQ(lossy.exchanges, clean.exchanges);
        EXPECT_EQ(lossy.reply, clean.reply);
      }
    }
    std::sort(times.begin(), times.end());
    EXPECT_LT(times.front(), times.back());
  }
}

// One exchange between two servers 100 ms apart, flooded under loss with many seeds: the
// floods that lost only one kind of segment take the time its recovery says.
TEST(FloodSimLossTest, EachLostSegmentCostsWhatItsRecoveryTakes) {
  struct Single {
    const char* name;
    SimRecovery recovery;
    bool replyHolds;  // server 1 holds the file: a reply and its end of stream
    // Which floods count: none of the other resends, and this one.
    std::int64_t SimFlood::*resend;
    bool raced;
    std::vector<SimTime> times;  // what the floods that lost only that take
  };
  SimRecovery noRace;
  noRace.connectAttempts = 1;
  // Three attempts, so that a connection lost more often waits for the kernel's resend and
  // is left out of the floods counted here.
  SimRecovery raced;
  raced.connectAttempts = 3;
  SimRecovery lowFloor = raced;
  lowFloor.raceFloor = 130ms;
  SimRecovery ideal;
  ideal.idealConnections = true;
  ideal.idealData = true;
  ideal.connectAttempts = 1;
  SimRecovery retry;
  retry.requestRetryRtts = 1.5;
  const Single cases[] = {
      // A lost connection request or answer is raced after 200 ms (a second attempt lost
      // too: the third, after 400 ms), never waiting for the kernel's resend after 1 s.
      {"raced connection", raced, false, nullptr, true, {400ms, 600ms}},
      {"raced after 130 ms", lowFloor, false, nullptr, true, {330ms, 460ms}},
      // Unraced, the kernel's resend after 1 s.
      {"lost connection request, not raced", noRace, false, &SimFlood::synResends, false, {1200ms}},
      // A lost request, or the empty reply's end of stream, waits for the tail-loss probe
      // after min(2 R + 200 ms, 3 R) = 300 ms.
      {"lone segment lost", SimRecovery{}, false, &SimFlood::lossProbes, false, {500ms}},
      // The reply lost, its end of stream not: the SACK brings it 1.25 R after it was sent.
      {"reply lost, end of stream not",
       SimRecovery{},
       true,
       &SimFlood::otherResends,
       false,
       {325ms}},
      // The request lost and resent by the server 1.5 round trips later.
      {"request retried", retry, false, &SimFlood::otherResends, false, {350ms}},
      // Ideal: any lost segment one round trip after it was sent.
      {"ideal", ideal, true, &SimFlood::otherResends, false, {300ms}},
      {"ideal connection", ideal, false, &SimFlood::synResends, false, {300ms}},
  };
  for (const Single& c : cases) {
    SCOPED_TRACE(c.name);
    SimNetwork net = networkOf({{1}, {0}}, c.replyHolds ? std::vector<int>{1} : std::vector<int>{});
    net.linkDelay.assign(2, 25ms);
    SimRules rules;
    rules.loss = 4;
    rules.recovery = c.recovery;
    int matched = 0;
    std::vector<int> seen(c.times.size(), 0);
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
      rules.lossSeed = seed;
      const SimFlood flood = simulateFlood(net, 0, 1, rules);
      ASSERT_GE(flood.time, 200ms);
      std::int64_t other = 0;
      for (auto field : {&SimFlood::synResends, &SimFlood::lossProbes, &SimFlood::dataTimeouts,
                         &SimFlood::otherResends}) {
        if (field != c.resend) other += flood.*field;
      }
      if (other != 0 || (flood.raced > 0) != c.raced) continue;
      if (c.resend != nullptr && flood.*c.resend != 1) continue;
      if (c.resend == nullptr && flood.racesWon != 1) continue;
      ++matched;
      const auto at = std::find(c.times.begin(), c.times.end(), flood.time);
      EXPECT_TRUE(at != c.times.end()) << flood.time.count() << " ns";
      if (at != c.times.end()) ++seen[static_cast<std::size_t>(at - c.times.begin())];
    }
    EXPECT_GT(matched, 10);
    EXPECT_GT(seen.front(), 0);
  }
}

// The kernels keep each connection's round trip for the next: a handshake whose answer was
// lost measures from the first request (about 1 s), and a later connection between the same
// hosts starts with a time-out seeded from it, R' + 2 R'.
TEST(FloodSimLossTest, ALongHandshakeLengthensTheTimeOutsOfTheConnectionsAfterIt) {
  SimNetwork net = networkOf({{1}, {0}});
  net.linkDelay.assign(2, 25ms);
  SimRules rules;
  rules.loss = 4;
  rules.recovery.connectAttempts = 1;
  int answerLost = 0;
  int requestLost = 0;
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    rules.lossSeed = seed;
    SimRoundTrips kept;
    const SimFlood flood = simulateFlood(net, 0, 1, rules, &kept);
    if (flood.lossProbes + flood.dataTimeouts + flood.otherResends != 0) continue;
    if (flood.synResends == 2 && flood.synTimeouts == 1) {
      // The answer lost, resent as the request came again after 1 s: 1.1 s measured, kept
      // an eighth of the way back towards the round trip.
      ++answerLost;
      EXPECT_EQ(flood.time, 1200ms);
      EXPECT_EQ(flood.longHandshakes, 1);
      EXPECT_EQ(kept.at({0, 1}), 1100ms - 1000ms / 8);
      EXPECT_EQ(kept.at({1, 0}), 100ms);
    } else if (flood.synResends == 1 && flood.synTimeouts == 1) {
      // The request lost: the server had only the one resent, and measures the round trip.
      ++requestLost;
      EXPECT_EQ(kept.at({0, 1}), 100ms);
    }
  }
  EXPECT_GT(answerLost, 10);
  EXPECT_GT(requestLost, 10);

  // Server 0 keeps 1 s for server 1: its request lost twice waits for the probe after
  // 2 R + 200 ms, then the seeded 3 s; server 1's end of stream lost twice, 300 ms each.
  for (bool keeping : {true, false}) {
    SCOPED_TRACE(keeping ? "kept" : "not kept");
    rules.recovery.keptRoundTrips = keeping;
    std::vector<SimTime> times;
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
      rules.lossSeed = seed;
      SimRoundTrips kept{{{0, 1}, 1s}};
      const SimFlood flood = simulateFlood(net, 0, 1, rules, &kept);
      if (flood.synResends != 0 || flood.lossProbes != 1 || flood.dataTimeouts != 1) continue;
      times.push_back(flood.time);
    }
    ASSERT_FALSE(times.empty());
    for (SimTime t : times) {
      if (keeping) {
        EXPECT_TRUE(t == 3600ms || t == 800ms) << t.count() << " ns";
      } else {
        EXPECT_EQ(t, 800ms);
      }
    }
    EXPECT_EQ(std::count(times.begin(), times.end(), 3600ms) > 0, keeping);
  }
}

namespace links {

// Floods one after another through the same links, each from `origins` in turn: the last.
SimFlood floodsInTurn(const SimNetwork& net, const std::vector<int>& origins, std::int64_t ttl,
                      const SimRules& rules, SimLinkState& state) {
  SimRoundTrips kept;
  SimFlood last;
  for (int origin : origins) last = simulateFlood(net, origin, ttl, rules, &kept, &state);
  return last;
}

}  // namespace links

TEST(FloodSimLinksTest, AnOpenLinkTakesOneRoundTripAHop) {
  // 40 ms round trips. The first flood asks on connections while each link opens (its
  // connection, the offer and its answer); the floods after it find them open.
  struct Linked {
    const char* name;
    Topology peers;
    std::vector<int> frozen;
    std::vector<int> killed;
    Mode mode;
    std::int64_t ttl;
    std::vector<int> origins;  // the floods in turn; the last is checked
    SimTime time;
    std::int64_t exchanges;
    std::int64_t linkQueries;
    std::int64_t linksOpened;
  };
  const Linked cases[] = {
      {"first flood: a connection each, the links opening",
       kChain,
       {},
       {},
       Mode::sequential,
       3,
       {0},
       240ms,
       3,
       0,
       3},
      {"second flood: on the links", kChain, {}, {}, Mode::sequential, 3, {0, 0}, 120ms, 3, 3, 0},
      {"all at once, on the links", kRing, {}, {}, Mode::parallel, 4, {0, 0}, 160ms, 7, 7, 0},
      // A link is its asker's: the floods from 3 ask the other way, on links of their own.
      {"from the other end, no link yet",
       kChain,
       {},
       {},
       Mode::sequential,
       3,
       {0, 3},
       240ms,
       3,
       0,
       3},
      {"a frozen peer never opens its link",
       kChain,
       {1},
       {},
       Mode::sequential,
       2,
       {0, 0},
       9375ms,
       1,
       0,
       0},
      {"a killed peer still refuses at once",
       kChain,
       {},
       {1},
       Mode::sequential,
       2,
       {0, 0},
       40ms,
       1,
       0,
       0},
      // 0 asks 1 on its link and 2, frozen, on a connection, for 7.5 s and half a step.
      {"a frozen peer beside an open link",
       {{1, 2}, {0}, {0}},
       {2},
       {},
       Mode::parallel,
       2,
       {0, 0},
       9375ms,
       2,
       1,
       0},
  };
  for (const Linked& c : cases) {
    SCOPED_TRACE(c.name);
    SimNetwork net = networkOf(c.peers, {static_cast<int>(c.peers.size()) - 1});
    net.linkDelay.assign(net.peers.size(), 10ms);
    for (int s : c.frozen) net.state[static_cast<std::size_t>(s)] = SimServer::frozen;
    for (int s : c.killed) net.state[static_cast<std::size_t>(s)] = SimServer::killed;
    SimRules rules;
    rules.forwarding = c.mode;
    rules.links.kept = true;
    SimLinkState state;
    const SimFlood flood = links::floodsInTurn(net, c.origins, c.ttl, rules, state);
    EXPECT_EQ(flood.time, c.time);
    EXPECT_EQ(flood.exchanges, c.exchanges);
    EXPECT_EQ(flood.linkQueries, c.linkQueries);
    EXPECT_EQ(flood.linksOpened, c.linksOpened);
  }
  // Without links, the same floods as ever.
  SimNetwork net = networkOf(kRing, {3});
  net.linkDelay.assign(net.peers.size(), 10ms);
  SimRules rules;
  rules.forwarding = Mode::parallel;
  SimLinkState state;
  const SimFlood without = links::floodsInTurn(net, {0, 0}, 4, rules, state);
  expectSameFlood(without, simulateFlood(net, 0, 4, rules));
  EXPECT_TRUE(state.open.empty());
}

// One query from 0 to 1, 100 ms apart, on links already open, flooded under loss with many
// seeds: the floods that lost only one frame take the time its recovery says. The link's
// kernel learns 140 ms (the round trip and a delayed acknowledgement of 40 ms): its probe
// after a lone frame comes at min(2 x 140 + 200, 140 + 280) = 420 ms, and a query not
// acknowledged is resent at max(140, 200) ms on a connection of its own.
TEST(FloodSimLinksTest, ALostFrameCostsWhatTheLinksRecoveryTakes) {
  struct Single {
    const char* name;
    bool twinned;  // 0 lost a segment just before: twins on both links, no resend
    std::int64_t linkResends;
    std::int64_t lossProbes;
    std::int64_t exchanges;
    SimTime time;
  };
  const Single cases[] = {
      {"nothing lost", false, 0, 0, 1, 100ms},
      // Resent at 200 ms: 100 ms to connect, 50 for the request and 50 for its reply,
      // before the link's own probe would have brought the frame (at 470 ms).
      {"the query's frame lost: the resend brings it", false, 1, 1, 2, 400ms},
      // The reply's frame sent again by the peer's probe: 50 + 420 + 50 ms.
      {"the reply's frame lost", false, 0, 1, 1, 520ms},
      {"twins, nothing lost", true, 0, 0, 2, 100ms},
      // The other link carries the query, and its reply: one lost frame, either way, costs
      // nothing.
      {"twins, one frame lost", true, 0, 1, 2, 100ms},
  };
  SimNetwork net = networkOf({{1}, {0}}, {1});
  net.linkDelay.assign(2, 25ms);
  SimRules rules;
  rules.links.kept = true;
  rules.loss = 10;
  for (const Single& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
      SimLinkState state;
      state.clock = 10s;
      state.open[{0, 0, 1, 0}] = {0s, 0};
      if (c.twinned) {
        state.open[{0, 0, 1, 1}] = {0s, 0};
        state.losses[0].insert(9s);
      }
      rules.lossSeed = seed;
      const SimFlood flood = simulateFlood(net, 0, 1, rules, nullptr, &state);
      EXPECT_EQ(flood.linksOpened, 0);
      EXPECT_EQ(flood.reply, std::vector<std::string>{holderId(1)});
      if (flood.linkResends != c.linkResends || flood.lossProbes != c.lossProbes ||
          flood.synResends + flood.dataTimeouts + flood.otherResends + flood.raced > 0) {
        continue;
      }
      ++seen;
      EXPECT_EQ(flood.exchanges, c.exchanges);
      EXPECT_EQ(flood.linkQueries, c.twinned ? 2 : 1);
      EXPECT_EQ(flood.time, c.time);
      // A resend is a loss: the queries of the next 30 s go as twins.
      EXPECT_EQ(!state.losses[0].empty(), c.twinned || c.linkResends > 0);
    }
    EXPECT_GT(seen, 0);
  }
}

TEST(FloodSimLinksTest, AServerTwinsForAWhileAfterALossOfItsOwn) {
  // 0 asks 1 once, 100 ms apart, at a loss so small that nothing is lost: only the losses
  // the servers saw before decide.
  struct Twin {
    const char* name;
    bool links;
    std::vector<SimTime> lossesSeen;  // server 0's, the flood starting at 100 s
    std::int64_t exchanges;
    std::int64_t linkQueries;
  };
  const Twin cases[] = {
      {"connections, no loss seen", false, {}, 1, 0},
      {"connections, a loss 10 s before", false, {90s}, 2, 0},
      {"connections, a loss 31 s before", false, {69s}, 1, 0},
      {"connections, a loss still to come", false, {101s}, 1, 0},
      {"links, no loss seen", true, {}, 1, 1},
      {"links, a loss 10 s before: both links", true, {90s}, 2, 2},
      {"links, losses 40 and 29 s before", true, {60s, 71s}, 2, 2},
  };
  SimNetwork net = networkOf({{1}, {0}}, {1});
  net.linkDelay.assign(2, 25ms);
  for (const Twin& c : cases) {
    SCOPED_TRACE(c.name);
    SimRules rules;
    rules.loss = 1e-9;
    rules.recovery.twinAfterLoss = true;
    rules.links.kept = c.links;
    SimLinkState state;
    state.clock = 100s;
    state.open[{0, 0, 1, 0}] = {0s, 0};
    state.open[{0, 0, 1, 1}] = {0s, 0};
    for (SimTime at : c.lossesSeen) state.losses[0].insert(at);
    const SimFlood flood = simulateFlood(net, 0, 1, rules, nullptr, &state);
    EXPECT_EQ(flood.exchanges, c.exchanges);
    EXPECT_EQ(flood.linkQueries, c.linkQueries);
    EXPECT_EQ(flood.time, c.links ? 100ms : 200ms);
    EXPECT_EQ(state.clock, 100s + flood.time);
  }
}

// 0 asks 1 on its link, 100 ms apart, and 1 waits for 2, frozen, its 5.625 s: the reply
// comes long after the link's probe (420 ms) and resend (200 ms). A query whose frame came
// but whose acknowledgement was lost is resent all the same, and probed for nothing; the
// peer serves the copy that came first.
TEST(FloodSimLinksTest, ALostAcknowledgementBeforeALateReplyCostsAResendAndAProbe) {
  struct Late {
    const char* name;
    std::int64_t linkResends;
    std::int64_t lossProbes;
    std::vector<SimTime> times;  // each seen in some flood, and no other
  };
  const Late cases[] = {
      {"nothing lost", 0, 0, {5725ms}},
      // The acknowledgement lost: served at 50 ms. The frame lost: served when the resend
      // comes, at 200 + 100 + 50 ms.
      {"the query's acknowledgement or its frame lost", 1, 1, {5725ms, 6025ms}},
  };
  SimNetwork net = networkOf(kChain, {1});
  net.linkDelay.assign(net.peers.size(), 25ms);
  net.state[2] = SimServer::frozen;
  SimRules rules;
  rules.links.kept = true;
  rules.loss = 5;
  for (const Late& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<SimTime> seen;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
      SimLinkState state;
      state.clock = 10s;
      state.open[{0, 0, 1, 0}] = {0s, 0};
      rules.lossSeed = seed;
      const SimFlood flood = simulateFlood(net, 0, 2, rules, nullptr, &state);
      if (flood.linkResends != c.linkResends || flood.lossProbes != c.lossProbes ||
          flood.synResends + flood.dataTimeouts + flood.otherResends + flood.raced > 0) {
        continue;
      }
      EXPECT_EQ(flood.reply, std::vector<std::string>{holderId(1)});
      EXPECT_EQ(!state.losses[0].empty(), c.linkResends > 0);
      seen.insert(flood.time);
    }
    EXPECT_EQ(seen, std::set<SimTime>(c.times.begin(), c.times.end()));
  }
}

// Summaries decide which peers are asked, links only how: on links already open the same
// peers are skipped and asked for a filter's error (every error, with filters full), the
// same copies answered empty and the same holders found as on connections of their own.
TEST(FloodSimLinksTest, SummariesSkipTheSameBranchesOnLinks) {
  struct Routed {
    const char* name;
    Topology peers;
    Mode mode;
    std::int64_t ttl;
    std::vector<int> holders;
    long summaryFiles;
  };
  const Routed cases[] = {
      {"a chain, summaries that never err", kChain, Mode::sequential, 3, {1}, 0},
      {"a chain, full filters", kChain, Mode::sequential, 3, {1}, 1000000},
      {"a ring, all at once", kRing, Mode::parallel, 4, {3}, 0},
      {"a ring, all at once, full filters", kRing, Mode::parallel, 4, {3}, 1000000},
      {"a ring, one after another", kRing, Mode::sequential, 3, {4}, 0},
      {"a triangle, full filters", kTriangle, Mode::sequential, 2, {2}, 1000000},
  };
  for (const Routed& c : cases) {
    SCOPED_TRACE(c.name);
    SimNetwork net = networkOf(c.peers, c.holders);
    net.linkDelay.assign(net.peers.size(), 10ms);
    SimRules rules;
    rules.forwarding = c.mode;
    rules.summaryDepth = 2;
    rules.summaryFiles = c.summaryFiles;
    const SimFlood alone = simulateFlood(net, 0, c.ttl, rules);
    rules.links.kept = true;
    SimLinkState state;
    const SimFlood linked = links::floodsInTurn(net, {0, 0}, c.ttl, rules, state);
    EXPECT_GT(alone.skipped + alone.falsePositives, 0);
    EXPECT_EQ(linked.skipped, alone.skipped);
    EXPECT_EQ(linked.falsePositives, alone.falsePositives);
    EXPECT_EQ(linked.exchanges, alone.exchanges);
    EXPECT_EQ(linked.answeredEmpty, alone.answeredEmpty);
    EXPECT_EQ(linked.linkQueries, linked.exchanges);
    EXPECT_EQ(linked.reply, alone.reply);
  }
}

}  // namespace
}  // namespace tools
