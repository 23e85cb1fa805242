// The server's metrics: connections, requests by command, failed and timed-out reads and
// writes, accept pauses, a latency histogram per command and one per origin of a query, the
// build's version; and the metrics page, which shows them with those of the node index, of
// query flooding and of the process itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/metrics.hpp"

namespace server::metrics {

extern base::metrics::Counter connectionsAccepted;
extern base::metrics::Counter connectionsClosed;  // not on the page, which shows those open
extern base::metrics::Counter readErrors;         // "Error reading:", an early close included
extern base::metrics::Counter readTimeouts;
extern base::metrics::Counter writeErrors;
extern base::metrics::Counter writeTimeouts;
extern base::metrics::Counter acceptPauses;  // pauses after accepts that failed
extern base::metrics::Counter idleClosed;    // idle connections closed to free descriptors
// Connections being served reset to free descriptors; on the page only with the protections on.
extern base::metrics::Counter servingShed;
extern std::atomic<bool> sheddingOn;
// Whether the page shows the metrics of peer links: set once at start-up when links are kept.
extern std::atomic<bool> linksOn;
// Reply bytes queued for clients, and the slowest readers reset past their bound; on the page
// only with the protections on.
extern base::metrics::Gauge clientReplyBytes;
extern base::metrics::Counter repliesReset;
extern base::metrics::Counter refused;  // connections closed at once, unserved
// The peers found by name: the members the last good look-up found, the peers taken among
// them, and the look-ups that failed; on the page only when "discover" is or was set.
extern std::atomic<bool> discoveryOn;
extern base::metrics::Gauge discoveryMembers;
extern base::metrics::Gauge discoveryPeers;
extern base::metrics::Counter discoveryFailures;

// Counts one request naming `command` (a position in commandWords(), nullopt for none).
void countRequest(std::optional<std::size_t> command) noexcept;

// Records how long serving one request naming `command` took.
void observeLatency(std::optional<std::size_t> command, std::chrono::nanoseconds took) noexcept;

// Where a query came from: a client starting a flood (message id "0"), or a peer (a copy
// that carries its flood's id).
enum class QueryOrigin : std::size_t { client, peer };

// Records how long serving one query from `origin` took.
void observeQueryLatency(QueryOrigin origin, std::chrono::nanoseconds took) noexcept;

// Connections accepted and not yet closed.
std::int64_t connectionsOpen() noexcept;

// Every metric of the process in the Prometheus text format.
std::string page();

}  // namespace server::metrics
