// How long a connection to a peer should take: a smoothed round trip and its variation per
// peer address, learnt from the connections this server made, and the delay after which a
// connection attempt that has not completed counts as lost and is raced by another.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace query {

using RaceClock = std::chrono::steady_clock;

// No attempt is raced sooner than this after it started, however short the round trips seen:
// Linux's least retransmission time-out, the shortest wait after which the kernel itself takes
// a segment for lost. A connection on a clean link takes one round trip (the peer's kernel
// answers, whatever its server does), so a peer on loopback or a LAN (round trips of tens of
// microseconds to a few milliseconds) races only when a scheduling stall passes 200 ms.
inline constexpr std::chrono::milliseconds kRaceDelayFloor{200};
// Before any connection was timed: Linux's first retransmission of a connection request,
// so a server that has seen no round trip races no sooner than the kernel resends.
inline constexpr std::chrono::milliseconds kRaceDelayUnmeasured{1000};
// A connection that took this long or longer may have had its request resent by the kernel
// (first resent after 1 s), so its time says nothing of the round trip and is not learnt.
inline constexpr std::chrono::milliseconds kRoundTripSampleCeiling{1000};
// The peer addresses remembered; past it a new one pushes out the lowest address.
inline constexpr std::size_t kPeerTimingsMaxAddresses = 4096;

// A smoothed round trip and its mean deviation, as TCP keeps them for its retransmission
// time-out: the first sample R gives R and R / 2; each next one moves the deviation a quarter
// of the way to |smoothed - R| and the smoothed value an eighth of the way to R.
struct RoundTrip {
  RaceClock::duration smoothed{};
  RaceClock::duration deviation{};
};
RoundTrip learn(const std::optional<RoundTrip>& before, RaceClock::duration sample);

// The race delay for a peer whose round trips are `known`: smoothed + 4 × deviation, never
// below kRaceDelayFloor; kRaceDelayUnmeasured when nothing is known.
RaceClock::duration raceDelay(const std::optional<RoundTrip>& known);

// The round trips of each peer address, and of all peers together for an address not yet
// seen. Shared by every event loop; each call holds the lock for a lookup in a small map.
class PeerTimings {
 public:
  // Learns that a connection to `peer` took `took`, unless it took kRoundTripSampleCeiling or more.
  void record(const asio::ip::tcp::endpoint& peer, RaceClock::duration took);
  // The race delay for `peer`: from its own round trips, or, before its first, from all peers'.
  RaceClock::duration delay(const asio::ip::tcp::endpoint& peer) const;

 private:
  mutable std::mutex mutex_;
  std::map<asio::ip::tcp::endpoint, RoundTrip> peers_;  // guarded by mutex_
  std::optional<RoundTrip> all_;                        // guarded by mutex_
};

// The process's table, which the outbound exchanges share.
PeerTimings& peerTimings();

}  // namespace query
