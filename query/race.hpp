// Racing a connection attempt that the network may have lost: when a peer has not answered
// a connection request within the race delay, a new socket sends a new request, and the
// first attempt to complete is the connection. The kernel resends a lost request only after
// 1 s, then 3 s; a new attempt costs one round trip.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>

#include "base/limits.hpp"
#include "base/unique_fd.hpp"
#include "query/peer_timing.hpp"

namespace query {

struct [[nodiscard]] RacedConnection {
  base::UniqueFd socket;       // the connected socket of a later attempt that won
  bool firstWon = false;       // or the first attempt's own made the connection
  std::error_code error;       // why not: an attempt refused or failed; empty on time-out
  bool timedOut = false;       // the deadline came first
  RaceClock::duration took{};  // from the winning attempt's request to its connection
};

// Goes on with the non-blocking socket `first`, connecting to `endpoint` since `started`,
// which did not connect within `delay`: starts a new attempt now and another each `delay`
// after, up to kPeerConnectAttempts in all, until one connects, one fails, or `deadline` comes.
// `first` stays its owner's, and is watched here through a descriptor of its own. Every
// attempt but the winner is closed with a reset (`first` as its owner closes it). Counted in
// the race metrics.
asio::awaitable<RacedConnection> raceConnect(int first, RaceClock::time_point started,
                                             const asio::ip::tcp::endpoint& endpoint,
                                             RaceClock::duration delay,
                                             RaceClock::time_point deadline);

}  // namespace query
