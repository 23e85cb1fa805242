// The process's counters, for the operator's metrics page: connections, requests by
// command, failed and timed-out reads and writes, accept pauses, floods, exchanges with each
// peer by outcome, the sizes of the tables, and a latency histogram per command.
//
// Counting costs a relaxed atomic add on a cache line of the counting thread's own (each
// thread takes one of kShards padded shards the first time it counts), so the request path
// shares nothing with other threads. Reading sums the shards; a reader sees each counter at
// some moment of its own, not all counters at one instant. Gauges (open connections, nodes,
// files, seen ids) are kept as signed sums of the changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::metrics {

enum class Counter : unsigned {
  connectionsAccepted,
  connectionsClosed,  // accepted minus closed is the connections open
  readErrors,         // "Error reading:", the client's early close included
  readTimeouts,
  writeErrors,
  writeTimeouts,
  acceptPauses,         // pauses after accepts that failed for lack of resources
  floodsStarted,        // queries given a new message id
  floodsForwarded,      // forwarded queries sent to a peer
  floodsAnsweredEmpty,  // queries answered empty because their id had been seen
  nodes,                // gauge: nodes registered
  files,                // gauge: files shared by registered nodes
  seenIds,              // gauge: ids in the table of seen messages
  count,
};

// The command a request named; `other` for the default reply and empty requests.
enum class Command : unsigned { registerNode, unregisterNode, add, rm, state, query, other, count };

// The outcome of one exchange with a peer.
enum class PeerOutcome : unsigned {
  ok,
  refused,
  connectTimeout,
  idleTimeout,
  tooLarge,
  resolutionFailed,
  otherError,  // reset, malformed address, any other failure
  count,
};

// The upper bounds of the latency histogram's buckets, in seconds; an implicit +Inf follows.
inline constexpr double kLatencyBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                            0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                            1,      2.5,     5,      10,    30,     60};
inline constexpr std::size_t kLatencyBuckets = std::size(kLatencyBounds) + 1;

// Adds `n` (which may be negative for a gauge) to `counter`.
void add(Counter counter, std::int64_t n = 1) noexcept;

// Counts one request naming `command`.
void countRequest(Command command) noexcept;

// Records how long serving one request naming `command` took.
void observeLatency(Command command, std::chrono::nanoseconds took) noexcept;

// Names the peers whose exchanges are counted, in the order of the configuration; an
// exchange is counted under its position in this list. Peers with the same text share one
// series. Call before any thread counts an exchange; a later call replaces the list.
void setPeers(std::span<const std::string> peers);

// Counts one exchange with the peer at `peerIndex` of setPeers' list (ignored when out of
// range).
void countPeerExchange(std::size_t peerIndex, PeerOutcome outcome) noexcept;

// The current value of `counter`, the sum over all threads.
std::int64_t value(Counter counter) noexcept;

// Connections accepted and not yet closed.
std::int64_t connectionsOpen() noexcept;

struct Histogram {
  std::uint64_t buckets[kLatencyBuckets] = {};  // not cumulative
  std::uint64_t count = 0;
  double sumSeconds = 0;
};

struct PeerCount {
  std::string_view peer;
  PeerOutcome outcome;
  std::uint64_t count;
};

std::uint64_t requests(Command command) noexcept;
Histogram latency(Command command) noexcept;
std::vector<PeerCount> peerExchanges();

std::string_view commandName(Command command) noexcept;
std::string_view outcomeName(PeerOutcome outcome) noexcept;

// Every metric in the Prometheus text exposition format (version 0.0.4).
std::string exposition();

}  // namespace base::metrics
