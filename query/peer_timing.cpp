// The per-peer round trips and the race delay drawn from them.
#include "query/peer_timing.hpp"

#include <algorithm>

namespace query {

// Connection times below the ceiling are folded into two running estimates, the peer's own and one
// for all peers, and a delay is later computed from whichever applies. learn and raceDelay are
// plain arithmetic; PeerTimings holds the state and its lock.
RoundTrip learn(const std::optional<RoundTrip>& before, RaceClock::duration sample) {
  if (!before) return {sample, sample / 2};
  const RaceClock::duration gap =
      before->smoothed > sample ? before->smoothed - sample : sample - before->smoothed;
  // The gap is measured from the old smoothed value: 100 ms with deviation 50, then a sample of
  // 180 ms, gives 110 and 57.5.
  return {before->smoothed + (sample - before->smoothed) / 8,
          before->deviation + (gap - before->deviation) / 4};
}

RaceClock::duration raceDelay(const std::optional<RoundTrip>& known) {
  if (!known) return base::kPeerRaceDelayUnmeasured;
  return std::max<RaceClock::duration>(base::kPeerRaceDelayFloor,
                                       known->smoothed + 4 * known->deviation);
}

void PeerTimings::record(const asio::ip::tcp::endpoint& peer, RaceClock::duration took) {
  if (took >= base::kPeerRoundTripSampleCeiling) return;
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // The entry dropped is the first in address order, not the oldest; that peer falls back on
    // all_ until its next sample.
    if (peers_.size() >= base::kPeerTimingsMaxAddresses) peers_.erase(peers_.begin());
    peers_.emplace(peer, learn(std::nullopt, took));
  } else {
    it->second = learn(it->second, took);
  }
  all_ = learn(all_, took);
}

RaceClock::duration PeerTimings::delay(const asio::ip::tcp::endpoint& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return raceDelay(it != peers_.end() ? std::optional<RoundTrip>(it->second) : all_);
}

}  // namespace query
