// The counters live in kShards shards, each on cache lines of its own; a thread takes the
// next shard the first time it counts and keeps it, so with no more threads than shards
// every counter is written by one thread only. Adds are relaxed: a counter orders nothing.
#include "base/metrics.hpp"

#include <cstdio>
#include <memory>
#include <new>

namespace base::metrics {
namespace {

constexpr std::size_t kShards = 64;
constexpr std::size_t kCommands = static_cast<std::size_t>(Command::count);
constexpr std::size_t kCounters = static_cast<std::size_t>(Counter::count);
constexpr std::size_t kOutcomes = static_cast<std::size_t>(PeerOutcome::count);

using Cell = std::atomic<std::uint64_t>;

struct alignas(64) Shard {
  Cell counters[kCounters] = {};
  Cell requests[kCommands] = {};
  Cell buckets[kCommands][kLatencyBuckets] = {};
  Cell latencyNanoseconds[kCommands] = {};
};

Shard gShards[kShards];
std::atomic<std::size_t> gNextShard{0};

Shard& myShard() noexcept {
  thread_local Shard* shard =
      &gShards[gNextShard.fetch_add(1, std::memory_order_relaxed) % kShards];
  return *shard;
}

void bump(Cell& cell, std::uint64_t n) noexcept { cell.fetch_add(n, std::memory_order_relaxed); }

template <typename Pick>
std::uint64_t sumOver(Pick pick) noexcept {
  std::uint64_t total = 0;
  for (Shard& shard : gShards) total += pick(shard).load(std::memory_order_relaxed);
  return total;
}

// The peers' series: the distinct peer texts, each position of the configured list mapped
// to its series, and a cell per series and outcome. Exchanges are few beside requests, so
// these cells are shared by all threads.
struct PeerTable {
  std::vector<std::string> names;
  std::vector<std::size_t> seriesOf;  // by position in the configured list
  std::unique_ptr<Cell[]> cells;      // names.size() * kOutcomes
};
PeerTable gPeers;

std::size_t index(Command c) noexcept { return static_cast<std::size_t>(c); }

void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void appendNumber(std::string& out, std::int64_t n) { out.append(std::to_string(n)); }

void appendDouble(std::string& out, double d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", d);
  out.append(text);
}

void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void appendSingle(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::int64_t n) {
  appendHeader(out, name, type, help);
  out.append(name).append(" ");
  appendNumber(out, n);
  out.append("\n");
}

}  // namespace

void add(Counter counter, std::int64_t n) noexcept {
  bump(myShard().counters[static_cast<std::size_t>(counter)], static_cast<std::uint64_t>(n));
}

void countRequest(Command command) noexcept { bump(myShard().requests[index(command)], 1); }

void observeLatency(Command command, std::chrono::nanoseconds took) noexcept {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < std::size(kLatencyBounds) && seconds > kLatencyBounds[bucket]) ++bucket;
  Shard& shard = myShard();
  bump(shard.buckets[index(command)][bucket], 1);
  bump(shard.latencyNanoseconds[index(command)],
       static_cast<std::uint64_t>(took.count() > 0 ? took.count() : 0));
}

void setPeers(std::span<const std::string> peers) {
  PeerTable table;
  for (const std::string& peer : peers) {
    std::size_t series = 0;
    while (series < table.names.size() && table.names[series] != peer) ++series;
    if (series == table.names.size()) table.names.push_back(peer);
    table.seriesOf.push_back(series);
  }
  table.cells = std::make_unique<Cell[]>(table.names.size() * kOutcomes);
  gPeers = std::move(table);
}

void countPeerExchange(std::size_t peerIndex, PeerOutcome outcome) noexcept {
  if (peerIndex >= gPeers.seriesOf.size()) return;
  bump(gPeers.cells[gPeers.seriesOf[peerIndex] * kOutcomes + static_cast<std::size_t>(outcome)], 1);
}

std::int64_t value(Counter counter) noexcept {
  const std::size_t i = static_cast<std::size_t>(counter);
  return static_cast<std::int64_t>(sumOver([i](Shard& s) -> Cell& { return s.counters[i]; }));
}

std::int64_t connectionsOpen() noexcept {
  // Closed first: a connection counted as closed was counted as accepted before.
  const std::int64_t closed = value(Counter::connectionsClosed);
  return value(Counter::connectionsAccepted) - closed;
}

std::uint64_t requests(Command command) noexcept {
  return sumOver([command](Shard& s) -> Cell& { return s.requests[index(command)]; });
}

Histogram latency(Command command) noexcept {
  Histogram h;
  const std::size_t c = index(command);
  for (std::size_t b = 0; b < kLatencyBuckets; ++b) {
    h.buckets[b] = sumOver([c, b](Shard& s) -> Cell& { return s.buckets[c][b]; });
    h.count += h.buckets[b];
  }
  const std::uint64_t ns = sumOver([c](Shard& s) -> Cell& { return s.latencyNanoseconds[c]; });
  h.sumSeconds = static_cast<double>(ns) / 1e9;
  return h;
}

std::vector<PeerCount> peerExchanges() {
  std::vector<PeerCount> out;
  for (std::size_t series = 0; series < gPeers.names.size(); ++series) {
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      out.push_back({gPeers.names[series], static_cast<PeerOutcome>(o),
                     gPeers.cells[series * kOutcomes + o].load(std::memory_order_relaxed)});
    }
  }
  return out;
}

std::string_view commandName(Command command) noexcept {
  switch (command) {
    case Command::registerNode:
      return "register";
    case Command::unregisterNode:
      return "unregister";
    case Command::add:
      return "add";
    case Command::rm:
      return "rm";
    case Command::state:
      return "state";
    case Command::query:
      return "query";
    default:
      return "other";
  }
}

std::string_view outcomeName(PeerOutcome outcome) noexcept {
  switch (outcome) {
    case PeerOutcome::ok:
      return "ok";
    case PeerOutcome::refused:
      return "refused";
    case PeerOutcome::connectTimeout:
      return "connect_timeout";
    case PeerOutcome::idleTimeout:
      return "idle_timeout";
    case PeerOutcome::tooLarge:
      return "too_large";
    case PeerOutcome::resolutionFailed:
      return "resolution_failed";
    default:
      return "other_error";
  }
}

std::string exposition() {
  std::string out;
  out.reserve(16 * 1024);
  const std::int64_t open = connectionsOpen();
  appendSingle(out, "p2p_connections_accepted_total", "counter", "Connections accepted.",
               value(Counter::connectionsAccepted));
  appendSingle(out, "p2p_connections_open", "gauge", "Connections accepted and not yet closed.",
               open < 0 ? 0 : open);

  appendHeader(out, "p2p_requests_total", "counter", "Requests read, by the command they name.");
  for (std::size_t c = 0; c < kCommands; ++c) {
    out.append("p2p_requests_total{command=\"")
        .append(commandName(static_cast<Command>(c)))
        .append("\"} ");
    appendNumber(out, static_cast<std::int64_t>(requests(static_cast<Command>(c))));
    out.append("\n");
  }

  struct Plain {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    Counter counter;
  };
  constexpr Plain kPlain[] = {
      {"p2p_read_errors_total", "counter",
       "Reads of a request that failed, the client closing first included.", Counter::readErrors},
      {"p2p_read_timeouts_total", "counter", "Reads of a request that timed out.",
       Counter::readTimeouts},
      {"p2p_write_errors_total", "counter", "Writes of a reply that failed.", Counter::writeErrors},
      {"p2p_write_timeouts_total", "counter", "Writes of a reply that timed out.",
       Counter::writeTimeouts},
      {"p2p_accept_pauses_total", "counter",
       "Pauses of accepting after failures for lack of resources.", Counter::acceptPauses},
      {"p2p_floods_started_total", "counter", "Queries given a new message id here.",
       Counter::floodsStarted},
      {"p2p_floods_forwarded_total", "counter", "Queries forwarded to a peer.",
       Counter::floodsForwarded},
      {"p2p_floods_answered_empty_total", "counter",
       "Queries answered empty because their message id had been seen.",
       Counter::floodsAnsweredEmpty},
      {"p2p_nodes", "gauge", "Nodes registered.", Counter::nodes},
      {"p2p_files", "gauge", "Files shared by the registered nodes.", Counter::files},
      {"p2p_seen_ids", "gauge", "Message ids in the table of seen queries.", Counter::seenIds},
  };
  for (const Plain& p : kPlain) appendSingle(out, p.name, p.type, p.help, value(p.counter));

  appendHeader(out, "p2p_peer_exchanges_total", "counter", "Exchanges with each peer, by outcome.");
  for (const PeerCount& p : peerExchanges()) {
    out.append("p2p_peer_exchanges_total{peer=\"");
    appendLabelValue(out, p.peer);
    out.append("\",outcome=\"").append(outcomeName(p.outcome)).append("\"} ");
    appendNumber(out, static_cast<std::int64_t>(p.count));
    out.append("\n");
  }

  appendHeader(out, "p2p_request_duration_seconds", "histogram",
               "Time from reading a request to having written its reply, by command.");
  for (std::size_t c = 0; c < kCommands; ++c) {
    const std::string_view name = commandName(static_cast<Command>(c));
    const Histogram h = latency(static_cast<Command>(c));
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kLatencyBuckets; ++b) {
      cumulative += h.buckets[b];
      out.append("p2p_request_duration_seconds_bucket{command=\"").append(name).append("\",le=\"");
      if (b < std::size(kLatencyBounds)) {
        appendDouble(out, kLatencyBounds[b]);
      } else {
        out.append("+Inf");
      }
      out.append("\"} ");
      appendNumber(out, static_cast<std::int64_t>(cumulative));
      out.append("\n");
    }
    out.append("p2p_request_duration_seconds_sum{command=\"").append(name).append("\"} ");
    appendDouble(out, h.sumSeconds);
    out.append("\np2p_request_duration_seconds_count{command=\"").append(name).append("\"} ");
    appendNumber(out, static_cast<std::int64_t>(h.count));
    out.append("\n");
  }
  return out;
}

}  // namespace base::metrics
