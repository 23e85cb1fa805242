// The race delay drawn from the round trips seen, and the table that learns them per peer.
#include "query/peer_timing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using query::PeerTimings;
using query::RoundTrip;

std::chrono::microseconds micros(query::RaceClock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

TEST(RaceDelay, FollowsTheRoundTripsSeen) {
  struct Case {
    std::string what;
    std::vector<std::chrono::microseconds> samples;
    std::chrono::microseconds delay;
  };
  const Case cases[] = {
      {"nothing seen: the kernel's first resend", {}, 1000ms},
      {"loopback: the floor", {40us}, 200ms},
      {"a LAN's millisecond: the floor", {1ms, 2ms, 1ms}, 200ms},
      // 100 ms: smoothed 100, deviation 50; the next equal samples shrink the deviation
      // by a quarter each: 250, 212.5, then below the floor.
      {"100 ms, once", {100ms}, 300ms},
      {"100 ms, twice", {100ms, 100ms}, 250ms},
      {"100 ms, three times", {100ms, 100ms, 100ms}, 212500us},
      {"100 ms, four times", {100ms, 100ms, 100ms, 100ms}, 200ms},
      // A slower sample: the deviation takes a quarter of the gap of 300 ms, the smoothed
      // round trip an eighth of it: 137.5 + 4 x 90.8.
      {"100 ms settled, then 400 ms", {100ms, 100ms, 100ms, 100ms, 400ms}, 500781us},
      {"a far peer, 600 ms", {600ms}, 1800ms},
  };
  for (const Case& c : cases) {
    std::optional<RoundTrip> known;
    for (auto sample : c.samples) known = query::learn(known, sample);
    EXPECT_EQ(micros(query::raceDelay(known)), c.delay) << c.what;
  }
}

TEST(PeerTimings, LearnsEachPeerAndFallsBackOnAllPeers) {
  PeerTimings timings;
  const asio::ip::tcp::endpoint near(asio::ip::make_address("10.0.0.1"), 8001);
  const asio::ip::tcp::endpoint far(asio::ip::make_address("10.0.0.2"), 8001);
  const asio::ip::tcp::endpoint unseen(asio::ip::make_address("10.0.0.3"), 8001);
  const asio::ip::tcp::endpoint otherPort(asio::ip::make_address("10.0.0.1"), 8002);
  EXPECT_EQ(timings.delay(unseen), base::kPeerRaceDelayUnmeasured);

  timings.record(near, 1ms);
  timings.record(far, 600ms);
  // A connection that may have been resent says nothing of the round trip.
  timings.record(far, 1000ms);
  timings.record(near, 5s);
  EXPECT_EQ(timings.delay(near), base::kPeerRaceDelayFloor);
  EXPECT_EQ(micros(timings.delay(far)), 1800ms);
  // An address not seen yet: all peers' round trips, 1 ms then 600 ms (smoothed 75.9 ms,
  // deviation 0.5 + (599 - 0.5) / 4).
  EXPECT_EQ(micros(timings.delay(unseen)), micros(timings.delay(otherPort)));
  EXPECT_EQ(micros(timings.delay(unseen)), 75875us + 4 * 150125us);
}

}  // namespace
