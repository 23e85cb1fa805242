// The table of seen message ids, by which one flood is answered at most once here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ageing_table.hpp"
#include "base/limits.hpp"

namespace query {

// The message ids seen (only whether an id is there is ever asked, so no sender is kept). An id
// is kept at least `lifetime` after it was entered, and the table holds at most `capacity`
// ids and at most `budget` bytes (each id's length and a fixed cost per id, about what the
// table spends on it), the oldest dropped first. Entering an id that is here renews it, and a
// copy with more hops left raises its record: neither adds a record, so re-sending one id
// costs nothing however often it comes.
//
// Each id also keeps whether it was entered for a peer (a request from an address of the peer
// list, or this server itself for an id it made) or for anyone else. A peer's copy finds an id
// that only others entered as not seen: it is served and forwarded as a first copy would be,
// and the id becomes a peer's. So a client that sends ids ahead of a flood never suppresses the
// flood's copies from peers, while every copy from anyone else meets the rules above. A server
// that tells no request from a peer's (no protections) enters every id for others and
// finds each one seen as before.
class MessageTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MessageTable(std::size_t capacity = base::kMessageIdCapacity,
                        Clock::duration lifetime = base::kMessageIdLifetime,
                        std::size_t budget = base::kMessageIdBytes)
      : ids_(capacity, lifetime, budget) {}

  // Who a copy of an id came for.
  enum class Entrant {
    other,  // a request that is not a peer's
    peer,   // a peer's request, or this server for an id it made
  };

  bool contains(std::string_view id) const { return ids_.contains(id); }
  // Whether a copy for `by` finds `id` seen: for a peer, only an id entered for a peer counts.
  bool seen(std::string_view id, Entrant by) const;
  void enter(std::string_view id, Clock::time_point now = Clock::now()) {
    enter(id, Entrant::other, now);
  }
  // Enters `id` for `by`; renewing an id entered for others for a peer makes it a peer's.
  void enter(std::string_view id, Entrant by, Clock::time_point now = Clock::now());
  std::size_t size() const { return ids_.size(); }
  std::size_t bytes() const { return ids_.bytes(); }  // as counted against the budget

  // The bytes an id counts for.
  static std::size_t cost(std::string_view id) { return id.size() + base::kMessageIdOverheadBytes; }

  // For forwarding to all peers at once: tests and enters in one step, keeping for each id
  // the most hops left (a hop limit below 0 counts as 0) that any copy brought.
  enum class Admission {
    first,     // the id was not here: entered
    moreHops,  // here, but this copy has more hops left than any before: raised
    seen,      // here with as many hops left or more: unchanged
  };
  // A peer's copy of an id only others entered is admitted as `first`: the id becomes a peer's,
  // renewed, with this copy's hops.
  Admission admit(std::string_view id, std::int64_t ttl, Clock::time_point now = Clock::now()) {
    return admit(id, ttl, Entrant::other, now);
  }
  Admission admit(std::string_view id, std::int64_t ttl, Entrant by,
                  Clock::time_point now = Clock::now());

 private:
  struct Seen {
    std::int64_t hops;  // the most hops left a copy brought (admit only)
    bool byPeer;        // entered for a peer
  };
  // Keeps the gauge of seen ids at the count the tables hold.
  struct Gauge {
    void added(std::string_view id, const Seen& seen) const noexcept;
    void dropped(std::string_view id, const Seen& seen) const noexcept;
  };
  base::AgeingTable<Seen, Gauge> ids_;
};

}  // namespace query
