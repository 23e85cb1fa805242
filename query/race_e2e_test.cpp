// The race of connection attempts end to end: real exchanges with a peer played by the test,
// in a network namespace of this test process's own (only its loopback in it), where an
// nftables rule loses the connection requests or their answers as each case needs. Needs
// root and nft; the namespace goes with the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/limits.hpp"
#include "query/communication.hpp"
#include "query/peer_client.hpp"
#include "query/query_metrics.hpp"
#include "testing/fake_peer.hpp"
#include "testing/lossy_loopback.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using query::metrics::peerConnectAttemptsRaced;
using query::metrics::peerConnectRacesWon;
using query::metrics::peerConnectsRaced;
using testing_support::FakePeer;
using testing_support::privateNetwork;

bool setRule(const std::string& rule) { return testing_support::setLossRule("race", rule); }

struct Counts {
  std::uint64_t raced, attempts, won;
  static Counts now() {
    return {peerConnectsRaced.value(), peerConnectAttemptsRaced.value(),
            peerConnectRacesWon.value()};
  }
  Counts since(const Counts& before) const {
    return {raced - before.raced, attempts - before.attempts, won - before.won};
  }
};

TEST(ConnectRace, MakesTheConnectionWhateverTheNetworkLost) {
  if (!privateNetwork().empty()) GTEST_SKIP() << privateNetwork();
  struct Case {
    std::string what;
    std::string rule;  // {port} stands for the peer's port
    bool connects;
    Counts counted;
  };
  const Case cases[] = {
      {"a clean link races nothing", "", true, {0, 0, 0}},
      {"the first request lost: the second attempt wins",
       "tcp dport {port} tcp flags & (syn | ack) == syn numgen inc mod 2 == 0 drop",
       true,
       {1, 1, 1}},
      {"the answer to the first lost: the second attempt wins",
       "tcp sport {port} tcp flags & (syn | ack) == syn | ack numgen inc mod 2 == 0 drop",
       true,
       {1, 1, 1}},
      {"every request lost: all attempts, then the connect limit",
       "tcp dport {port} tcp flags & (syn | ack) == syn drop",
       false,
       {1, base::kPeerConnectAttempts - 1, 0}},
  };
  query::PeerClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer(FakePeer::reply("10.0.0.7:7000\n"));
    base::ExchangeLimits limits;
    // Room for every attempt, a race delay (200 ms here) apart.
    limits.connectTimeout = 2500ms;
    // A connection on the clean link first: the peer's round trip, then the floor, sets
    // the race delay (200 ms) below the kernel's first resend (1 s).
    ASSERT_TRUE(setRule(""));
    auto learnt =
        testing_support::runAwaitable(client.send(peer.address(), "query 1 a 1 song.mp3", limits));
    ASSERT_FALSE(learnt.error) << learnt.error.message();

    std::string rule = c.rule;
    if (auto at = rule.find("{port}"); at != std::string::npos) {
      rule.replace(at, 6, std::to_string(peer.port()));
    }
    ASSERT_TRUE(setRule(rule));
    const Counts before = Counts::now();
    auto result =
        testing_support::runAwaitable(client.send(peer.address(), "query 2 a 1 song.mp3", limits));
    const Counts counted = Counts::now().since(before);
    if (c.connects) {
      EXPECT_FALSE(result.error) << result.error.message();
      EXPECT_EQ(result.reply, "10.0.0.7:7000\n");
      // The peer saw the exchange once: the attempt that lost never reached its server.
      EXPECT_EQ(peer.waitForRequests(2).size(), 2u);
    } else {
      EXPECT_EQ(result.error, query::ExchangeError::connectTimeout);
      EXPECT_EQ(result.step, query::ExchangeStep::connect);
      EXPECT_EQ(peer.requests().size(), 1u);
    }
    EXPECT_EQ(counted.raced, c.counted.raced);
    EXPECT_EQ(counted.attempts, c.counted.attempts);
    EXPECT_EQ(counted.won, c.counted.won);
  }
  EXPECT_TRUE(setRule(""));
}

}  // namespace
