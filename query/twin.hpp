// Twin requests: a querier that has seen its links lose segments asks its peers on two
// connections at once, the same forwarded query on each with " twin" after it, so that
// whichever connection the network serves better brings the reply. The peer serves the
// first of the two to reach it and writes the same reply on both: the second waits for the
// first's reply and adds no entries, seen ids, lookups or forwarding of its own. A peer
// that does not know twins takes them for two copies of the query, so its replies, which
// lack the first line below, say so.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ageing_table.hpp"
#include "base/limits.hpp"

namespace query {

// A twin request is the forwarded query with this word as its sixth field. The reply to one
// opens with the line below, then what the query was served; a second twin that waited for
// its pair's reply in vain is answered empty, without that line.
inline constexpr std::string_view kTwinMark = "twin";
inline constexpr std::string_view kTwinServedLead = "twin: served\n";

// The reply of the first of two twin requests, which the second waits for.
class TwinReply {
 public:
  using Clock = std::chrono::steady_clock;
  // Gives the reply, and wakes every wait for it on its own event loop.
  void fill(std::string reply);
  // Says no reply will come, unless one was given: every wait ends with nothing.
  void abandon();
  // The reply once it is given, or nothing when `deadline` comes first. The wait runs on
  // the caller's event loop.
  asio::awaitable<std::optional<std::string>> wait(Clock::time_point deadline);

 private:
  void wakeLocked(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mutex_;
  std::optional<std::string> reply_;  // guarded by mutex_, as are the two below
  bool abandoned_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waits_;
};

// The replies of twin requests by key (ReceiptTable's), each kept at least `lifetime` after
// its first request came, at most `capacity` of them and `budget` bytes (keys, replies and
// kMessageIdOverheadBytes each), the oldest dropped first.
class TwinTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TwinTable(std::size_t capacity = base::kResendReceiptCapacity,
                     Clock::duration lifetime = base::kResendReceiptLifetime,
                     std::size_t budget = base::kResendReceiptBytes)
      : entries_(capacity, lifetime, budget) {}

  struct Joined {
    std::shared_ptr<TwinReply> reply;
    bool first;  // this request serves the query and fills the reply; else it waits for it
  };
  // Joins one twin request to its pair, in one step.
  Joined join(std::string_view key, Clock::time_point now = Clock::now());
  // Counts the reply of `key` against the budget once it is given.
  void filled(std::string_view key, std::size_t replyBytes);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  base::AgeingTable<std::shared_ptr<TwinReply>> entries_;  // guarded by mutex_
};

}  // namespace query
