// The flood model against floods worked out by hand on small graphs: which exchanges are
// made, which copies are answered empty, how long the origin takes, what it finds.
#include "tools/flood_sim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tools {
namespace {

using namespace std::chrono_literals;
using Mode = SimForwarding;

std::string holderId(int server) { return "192.0.2.1:" + std::to_string(7000 + server); }

SimNetwork networkOf(Topology peers, std::vector<int> holders = {}) {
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
      {"three frozen, one after another", {{1, 2, 3}, {0}, {0}, {0}}, {1, 2, 3}, {},
       Mode::sequential, 1, 2, 7500ms},
      {"three frozen, all at once", {{1, 2, 3}, {0}, {0}, {0}}, {1, 2, 3}, {}, Mode::parallel,
       1, 3, 5625ms},
      // 0 waits 9.375 s for 1, then gives 4 the 1.875 s left of its 11.25 s. Server 4 (TTL
      // 1) waits for 5 until 15 s, finds its querier gone, and never asks 6.
      {"the querier gone", {{1, 4}, {0}, {}, {}, {0, 5, 6}, {4}, {4}}, {1, 5}, {},
       Mode::sequential, 2, 3, 11250ms},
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

}  // namespace
}  // namespace tools
