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
class MessageTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MessageTable(std::size_t capacity = base::kMessageIdCapacity,
                        Clock::duration lifetime = base::kMessageIdLifetime,
                        std::size_t budget = base::kMessageIdBytes)
      : ids_(capacity, lifetime, budget) {}

  bool contains(std::string_view id) const { return ids_.contains(id); }
  void enter(std::string_view id, Clock::time_point now = Clock::now());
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
  Admission admit(std::string_view id, std::int64_t ttl, Clock::time_point now = Clock::now());

 private:
  // Keeps the gauge of seen ids at the count the tables hold.
  struct Gauge {
    void added(std::string_view id, std::int64_t hops) const noexcept;
    void dropped(std::string_view id, std::int64_t hops) const noexcept;
  };
  // Each id with the most hops left a copy brought (admit only).
  base::AgeingTable<std::int64_t, Gauge> ids_;
};

}  // namespace query
