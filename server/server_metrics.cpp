// The server's metrics and the order of the metrics page. A request is counted under its
// command's word, or "other" for the default reply and empty requests.
#include "server/server_metrics.hpp"

// Asio before the project's headers: its unqualified calls of query() must not meet the
// namespace query.
#include <asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/process_metrics.hpp"
#include "index/index_metrics.hpp"
#include "query/link_metrics.hpp"
#include "query/query_metrics.hpp"
#include "server/build_info.hpp"
#include "server/dispatch.hpp"

namespace server::metrics {
namespace {

using namespace base::metrics;

// The upper bounds of the latency histogram's buckets, in seconds.
constexpr double kLatencyBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                     0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                     1,      2.5,     5,      10,    30,     60};

// The label of each series by command: the command words, then "other".
std::vector<std::string_view> commandLabels() {
  // The labels keep the order of commandWords(), so a command's index there is also the index of
  // its series. "other" has to stay last, because seriesOf() takes the number of words as its
  // index.
  std::vector<std::string_view> labels(commandWords().begin(), commandWords().end());
  labels.push_back("other");
  return labels;
}

// An index from commandWords() passes through unchanged, and no command becomes one past the last
// word, where commandLabels() put "other". With five words, the indexes 0 to 4 stay as they are
// and nullopt gives 5. The index is not checked, so callers must pass one taken from
// commandWords().
std::size_t seriesOf(std::optional<std::size_t> command) noexcept {
  return command.value_or(commandWords().size());
}

CounterFamily requests("p2p_requests_total", "Requests read, by the command they name.", "command",
                       commandLabels());
// Built from the same labels as the request counters, so one index from seriesOf() fits both
// families.
DurationHistograms requestDuration(
    "p2p_request_duration_seconds",
    "Time from reading a request to having written its reply, by command.", "command",
    commandLabels(), kLatencyBounds);

// By QueryOrigin.
constexpr std::string_view kOrigins[] = {"client", "peer"};

DurationHistograms queryDuration(
    "p2p_query_duration_seconds",
    "Time from reading a query to having written its reply, by origin: client for a query "
    "that starts a flood, peer for a copy that carries its flood's id.",
    "origin", kOrigins, kLatencyBounds);

}  // namespace

Counter connectionsAccepted("p2p_connections_accepted_total", "Connections accepted.");
// Enters the page only through p2p_connections_open, which connectionsOpen() derives from this
// counter and connectionsAccepted. Each connection must therefore be counted as accepted before it
// is counted here.
Counter connectionsClosed("p2p_connections_closed_total", "Connections closed.");
Counter readErrors("p2p_read_errors_total",
                   "Reads of a request that failed, the client closing first included.");
Counter readTimeouts("p2p_read_timeouts_total", "Reads of a request that timed out.");
Counter writeErrors("p2p_write_errors_total", "Writes of a reply that failed.");
Counter writeTimeouts("p2p_write_timeouts_total", "Writes of a reply that timed out.");
Counter idleClosed("p2p_connections_closed_idle_total",
                   "Connections closed while they waited for their request, near the limit on "
                   "open descriptors.");
Counter servingShed("p2p_connections_shed_total",
                    "Connections being served reset near the limit on open descriptors, the "
                    "slowest first, once none was idle.");
// While false, page() leaves out servingShed, repliesReset and clientReplyBytes altogether instead
// of showing them as zeros.
std::atomic<bool> sheddingOn{false};
// Decides whether page() includes the output of appendLinkMetrics().
std::atomic<bool> linksOn{false};
Gauge clientReplyBytes("p2p_client_reply_bytes",
                       "Bytes of replies sent to clients and not yet taken by them, as last "
                       "seen by the writers, when limits.client_reply_bytes bounds them.");
Counter repliesReset("p2p_client_replies_reset_total",
                     "Replies reset, the slowest reader first, past limits.client_reply_bytes.");
Counter refused("p2p_connections_refused_total",
                "Connections closed unserved: their address had its most open, or no idle "
                "connection could make room.");
// Decides whether page() shows the three discovery metrics below.
std::atomic<bool> discoveryOn{false};
Gauge discoveryMembers("p2p_discovery_members",
                       "Servers the name of \"discover\" gave at its last good look-up, this "
                       "one included.");
Gauge discoveryPeers("p2p_discovery_peers", "Peers taken among the servers found by name.");
Counter discoveryFailures("p2p_discovery_failures_total",
                          "Look-ups of the name of \"discover\" that failed or found no address; "
                          "the peers found before are kept.");
Counter acceptPauses("p2p_accept_pauses_total",
                     "Pauses of accepting after failures for lack of resources.");

void countRequest(std::optional<std::size_t> command) noexcept { requests.add(seriesOf(command)); }

void observeLatency(std::optional<std::size_t> command, std::chrono::nanoseconds took) noexcept {
  requestDuration.observe(seriesOf(command), took);
}

void observeQueryLatency(QueryOrigin origin, std::chrono::nanoseconds took) noexcept {
  // The enumerator's value is used directly as the series index, so kOrigins must list its labels
  // in the order of QueryOrigin's enumerators.
  queryDuration.observe(static_cast<std::size_t>(origin), took);
}

std::int64_t connectionsOpen() noexcept {
  // Closed first: a connection counted as closed was counted as accepted before.
  const auto closed = static_cast<std::int64_t>(connectionsClosed.value());
  // Both totals are made signed before the subtraction, so a difference below zero stays negative
  // instead of wrapping to a huge number. Reading accepted first could give one: read 10 accepted,
  // let one more connection arrive and all 11 close, then read 11 closed, and the result is -1.
  return static_cast<std::int64_t>(connectionsAccepted.value()) - closed;
}

// Builds the page by appending each metric in a fixed order. Values are read one after another
// while the server may still be counting, so a page is not a single snapshot and its totals can
// differ slightly from each other.
std::string page() {
  std::string out;
  // Room for 16 KiB up front saves repeated reallocation as the text grows; a longer page still
  // fits, since the string can grow past it.
  out.reserve(std::size_t{16} * 1024);
  const std::int64_t open = connectionsOpen();
  connectionsAccepted.appendTo(out);
  // A negative number of open connections would make no sense to a reader, so it is shown as 0.
  // The clamp is only here; connectionsOpen() returns the plain difference.
  appendSingle(out, "p2p_connections_open", "gauge", "Connections accepted and not yet closed.",
               open < 0 ? 0 : open);
  requests.appendTo(out);
  for (const Counter* counter :
       {&readErrors, &readTimeouts, &writeErrors, &writeTimeouts, &acceptPauses, &idleClosed,
        &refused, &query::metrics::floodsStarted, &query::metrics::floodsForwarded,
        &query::metrics::floodsAnsweredEmpty, &query::metrics::peerConnectsRaced,
        &query::metrics::peerConnectAttemptsRaced, &query::metrics::peerConnectRacesWon,
        &query::metrics::peerRequestsResent, &query::metrics::peerResendsTaken,
        &query::metrics::resendsAnsweredFirst, &query::metrics::resendsServed,
        &query::metrics::peerTwinExchanges, &query::metrics::twinsAnsweredAgain}) {
    counter->appendTo(out);
    // Comparing addresses finds the place in the list: the two shedding counters come right after
    // idleClosed and before refused. Moving idleClosed in the list moves them too, and taking it
    // out would drop them from the page.
    if (counter == &idleClosed && sheddingOn.load(std::memory_order_relaxed)) {
      servingShed.appendTo(out);
      repliesReset.appendTo(out);
    }
  }
  for (const Gauge* gauge :
       {&nodes::metrics::nodesRegistered, &nodes::metrics::filesShared, &query::metrics::seenIds}) {
    gauge->appendTo(out);
  }
  // The flag is read again here, so if it is switched on while a page is being built, that page
  // can show this gauge without the two counters above.
  if (sheddingOn.load(std::memory_order_relaxed)) clientReplyBytes.appendTo(out);
  // The log keeps this count itself, not in a Counter, so its name, type and help text are given
  // here.
  appendSingle(out, "p2p_log_entries_dropped_total", "counter",
               "Entries of the log file lost: not written whole (a full disk).",
               static_cast<std::int64_t>(base::Log::lost()));
  // The store's metrics appear only once storeOpen is set.
  if (nodes::metrics::storeOpen.load(std::memory_order_relaxed)) {
    nodes::metrics::storeCommits.appendTo(out);
    nodes::metrics::storeFailures.appendTo(out);
    nodes::metrics::storeFileLost.appendTo(out);
    nodes::metrics::storeStopped.appendTo(out);
    nodes::metrics::storeWalBytes.appendTo(out);
  }
  if (discoveryOn.load(std::memory_order_relaxed)) {
    discoveryMembers.appendTo(out);
    discoveryPeers.appendTo(out);
    discoveryFailures.appendTo(out);
  }
  query::metrics::peerExchanges.appendTo(out);
  if (linksOn.load(std::memory_order_relaxed)) query::metrics::appendLinkMetrics(out);
  requestDuration.appendTo(out);
  queryDuration.appendTo(out);
  // The information is in the labels and the value is constantly 1. The header and the sample are
  // written separately because the sample carries labels.
  appendHeader(out, "p2p_build_info", "gauge",
               "The version of this server and the commit it was built from, in its labels.");
  // P2P_VERSION must be a string literal, as it is joined to its neighbours at compile time, while
  // the revision is added at run time. Neither is escaped, so they must hold no quote, backslash
  // or newline, which would break the sample line.
  out.append("p2p_build_info{version=\"" P2P_VERSION "\",revision=\"")
      .append(buildRevision())
      .append("\"} 1\n");
  appendProcessMetrics(out);
  return out;
}

}  // namespace server::metrics
