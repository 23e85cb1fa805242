// Summaries: what a peer may hold within a few hops, so that a flood asks only the peers
// that may lead to the file. Each server gives each of its peers, on request, one filter per
// level: level 0 the names its own nodes share, level k the names of the servers k hops
// beyond it (through its other peers; never back through the peer that asks). A filter may
// say a name is there when it is not (a false positive, which costs one exchange), never the
// other way: a level the giver cannot vouch for (a peer of its own whose summary is unknown
// or old) goes as "unknown", which holds every name.
//
// Summaries are pulled: every period a server sends each peer one short request, "summary"
// SELF HAVE SEQUENCE (HAVE the hash of the copy it holds, "-" for none; SEQUENCE a number that
// no two requests of a run share, so that a signed one is never taken for a repeat), which a server
// of an older build answers as a command it does not know. The peer answers its summary for SELF,
// or "same" when its hash is HAVE, and only to a server of its peer list (with a peer key, only to
// a signed request). A change at a server reaches the summaries held k hops away within k periods
// (kSummaryLag below), a removal as well, since every filter is rebuilt whole.
//
// Thread-safe: the table's state is under one mutex, never held across an exchange.
#pragma once

// Asio's query() before the namespace query opens (see query/query_request.hpp).
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/nodes.hpp"

namespace query {

class PeerClient;

// The hops beyond the giver a summary reaches: it carries kSummaryDepth + 1 levels.
inline constexpr int kSummaryDepth = 3;
inline constexpr int kSummaryMaxLevels = 8;  // the most levels a summary read is taken with
inline constexpr int kSummaryHashes = 4;     // bits a name sets in a filter
// A peer's summary is current for this many periods after it was last confirmed.
inline constexpr int kSummaryCurrentPeriods = 3;
// A peer that answered as if it knew no summaries is asked again after this many periods.
inline constexpr int kSummaryUnknownRetryPeriods = 30;
// The bound on how soon a change at a server is in the summaries held `hops` away: one
// period a hop (each server pulls every period and answers from what it holds then).
constexpr std::chrono::milliseconds kSummaryLag(std::chrono::milliseconds period, int hops) {
  return period * hops;
}
// The size of every level's filter, as the log2 of its bits (16 KiB). Levels share one size,
// since a level is the union of the filters one level nearer, taken as they come.
inline constexpr unsigned kSummaryFilterLog2Bits = 17;

// A Bloom filter of file names with 2^log2Bits bits and kSummaryHashes hashes.
class NameFilter {
 public:
  explicit NameFilter(unsigned log2Bits = kSummaryFilterLog2Bits);
  void add(std::string_view name);
  bool mayHold(std::string_view name) const;
  // Adds every name of `other`, of the same size.
  void unite(const NameFilter& other);
  unsigned log2Bits() const { return log2Bits_; }
  std::size_t setBits() const;
  const std::vector<std::uint64_t>& words() const { return words_; }
  std::vector<std::uint64_t>& words() { return words_; }
  bool operator==(const NameFilter&) const = default;

 private:
  unsigned log2Bits_;
  std::vector<std::uint64_t> words_;
};

// A summary: by level, the names there, or nothing for a level the giver cannot vouch for
// (which may hold any name).
struct Summary {
  std::vector<std::optional<NameFilter>> levels;
  // Whether `name` may be held at some level from 0 to `hops` (a level past the summary's
  // last may hold anything).
  bool mayHold(std::string_view name, std::int64_t hops) const;
  bool operator==(const Summary&) const = default;
};

// The reply that carries `summary`: the line "summaries HASH DEPTH", then for each level a
// line "level LOG2 KIND COUNT" and its bytes: "unknown" with none, "bits" with the 2^LOG2/8
// bytes of the filter, "set" with COUNT positions of set bits, four bytes each, little-endian
// (the shorter of the two).
std::string encodeSummary(const Summary& summary);
// The hash in a summary's first line ("summaries HASH ..."); nothing when it is none.
std::optional<std::string> summaryHash(std::string_view reply);
// The summary a reply of encodeSummary carries; nothing when it is malformed. Levels past
// kSummaryMaxLevels are dropped.
std::optional<Summary> decodeSummary(std::string_view reply);
// The reply to a request whose copy is current: "summaries HASH same\n".
std::string sameSummaryReply(std::string_view hash);

// Level `level` (from 1) of what is given to a peer: the union of `from`'s levels
// `level - 1`, where a null in `from` is a peer whose summary is not current. Nothing when one
// of them cannot vouch for that level, or gives it in a filter of another size.
std::optional<NameFilter> levelBeyond(const std::vector<const Summary*>& from, int level);

// The metrics of the summaries, counted as they happen.
struct SummaryCounts {
  std::atomic<std::uint64_t> bytesSent{0};      // the replies given to peers
  std::atomic<std::uint64_t> bytesReceived{0};  // the replies taken from peers, requests not
  std::atomic<std::uint64_t> peersSkipped{0};   // forwards left out, their peer holding nothing
  std::atomic<std::uint64_t> askedEmpty{0};     // forwards whose peer answered nothing
  std::atomic<std::uint64_t> refused{0};        // requests for a summary from no peer
};

class Summaries {
 public:
  using Clock = std::chrono::steady_clock;
  // This server `self` (Hostname ":" Port) with `peers`, its own names those of `nodeTable`,
  // summaries reaching `depth` hops beyond their giver pulled every `period`.
  Summaries(std::string self, std::vector<std::string> peers, const nodes::NodeTable& nodeTable,
            std::chrono::milliseconds period, int depth = kSummaryDepth);
  Summaries(const Summaries&) = delete;
  Summaries& operator=(const Summaries&) = delete;

  // The decision the flood takes for each peer: whether a query that reaches `peer` with
  // `hops` hops left there may find `filename` through it. True when the peer's summary is
  // not known or not current, when `hops` reaches past its levels, or when a level within
  // `hops` may hold the name.
  bool mayReach(std::string_view peer, std::string_view filename, std::int64_t hops,
                Clock::time_point now = Clock::now()) const;

  // The reply to "summary REQUESTER HAVE" from a peer: its summary, or "same" when its hash
  // is `have`. Nothing when `requester` is not one of the peers (the caller then answers as
  // to a command it does not know).
  std::optional<std::string> answer(std::string_view requester, std::string_view have,
                                    Clock::time_point now = Clock::now());

  // The request that asks `peer` for its summary.
  std::string requestFor(std::string_view peer) const;
  // Takes `peer`'s reply to requestFor (a summary, "same", or a reply that says the peer knows
  // no summaries), or, with nothing, a failed exchange.
  void took(std::string_view peer, std::optional<std::string_view> reply,
            Clock::time_point now = Clock::now());
  // Whether `peer` is due to be asked: every period, or every kSummaryUnknownRetryPeriods for
  // one that knows no summaries.
  bool due(std::string_view peer, Clock::time_point now = Clock::now()) const;

  // Asks every peer that is due, one after another, through `client`.
  asio::awaitable<void> pull(PeerClient& client);
  // Pulls every quarter period until `stopped` says so.
  asio::awaitable<void> pullEvery(PeerClient& client, std::function<bool()> stopped);

  // Makes `peers` the servers summaries are given to and taken from; the others' are dropped.
  void setPeers(std::vector<std::string> peers);
  std::vector<std::string> peers() const;

  std::chrono::milliseconds period() const { return period_; }
  SummaryCounts& counts() { return counts_; }
  // The peers whose summary is not known or not current.
  std::size_t outOfDate(Clock::time_point now = Clock::now()) const;
  // The metrics in the Prometheus text format.
  std::string exposition() const;

 private:
  struct Held {
    std::shared_ptr<const Summary> summary;  // nothing until one is taken
    std::string hash;
    Clock::time_point confirmed;  // when the peer last gave it or said it was the same
    Clock::time_point asked{};    // when the peer was last asked
    bool knowsNone = false;       // the peer answered as if it knew no summaries
  };
  bool currentLocked(const Held& held, Clock::time_point now) const;
  // This server's own filter, rebuilt when its table changed. Needs mu_.
  const NameFilter& ownLocked();

  const std::string self_;
  const nodes::NodeTable& nodeTable_;
  const std::chrono::milliseconds period_;
  const int depth_;  // hops beyond the giver: levels 0 to depth_
  mutable std::mutex mu_;
  std::vector<std::string> peers_;    // guarded by mu_
  std::map<std::string, Held> held_;  // by peer; guarded by mu_
  std::optional<NameFilter> own_;     // guarded by mu_
  std::uint64_t ownVersion_ = 0;      // the table's version own_ was built at; guarded by mu_
  SummaryCounts counts_;
  mutable std::atomic<std::uint64_t> sequence_;  // of the next request
};

}  // namespace query
