// How long a connection to a peer should take: a smoothed round trip and its variation per
// peer address, learnt from the connections this server made, and the delay after which a
// connection attempt that has not completed counts as lost and is raced by another.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/limits.hpp"

namespace query {

using RaceClock = std::chrono::steady_clock;

// A smoothed round trip and its mean deviation, as TCP keeps them for its retransmission
// time-out: the first sample R gives R and R / 2; each next one moves the deviation a quarter
// of the way to |smoothed - R| and the smoothed value an eighth of the way to R.
struct RoundTrip {
  RaceClock::duration smoothed{};
  RaceClock::duration deviation{};
};
RoundTrip learn(const std::optional<RoundTrip>& before, RaceClock::duration sample);

// The race delay for a peer whose round trips are `known`: smoothed + 4 × deviation, never
// below kPeerRaceDelayFloor; kPeerRaceDelayUnmeasured when nothing is known.
RaceClock::duration raceDelay(const std::optional<RoundTrip>& known);

// The round trips of each peer address, and of all peers together for an address not yet
// seen; a PeerClient's exchanges share one. Shared by every event loop; each call holds the
// lock for a lookup in a small map.
class PeerTimings {
 public:
  // Learns that a connection to `peer` took `took`, unless it took kPeerRoundTripSampleCeiling or
  // more.
  void record(const asio::ip::tcp::endpoint& peer, RaceClock::duration took);
  // The race delay for `peer`: from its own round trips, or, before its first, from all peers'.
  RaceClock::duration delay(const asio::ip::tcp::endpoint& peer) const;

 private:
  mutable std::mutex mutex_;
  std::map<asio::ip::tcp::endpoint, RoundTrip> peers_;  // guarded by mutex_
  std::optional<RoundTrip> all_;                        // guarded by mutex_
};

}  // namespace query
