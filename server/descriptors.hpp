// Descriptors kept for the connections that use them. Near the limit on open descriptors
// the server closes the connections that have waited longest for their request (never one
// being served), so that a flood of idle connections cannot starve the clients that send
// their request; it keeps a reserve below the limit for what is not a client's connection
// (the metrics listener's connections, the exchanges with peers, the log, the listeners);
// and, when the configuration asks for it, it refuses an address's connection past a
// number open at once.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/connections.hpp"

namespace server {

// How many of `limit` descriptors the connections of clients may hold: all but the `fixed`
// ones the process holds for itself (listeners, event loops, the log) and a reserve of a
// sixteenth of the limit, at least kDescriptorReserveMin (a quarter of a limit below four
// times that), for the metrics listener's connections and the exchanges with peers; at
// least one.
std::size_t connectionShare(std::size_t limit, std::size_t fixed);

class DescriptorGuard {
 public:
  // `tables` are the connection tables of every event loop; `connectionLimit` how many
  // connections may be open at once; `perAddress`, when given, how many from one address.
  // With `shedServing`, once no connection is idle, connections being served are reset too,
  // the slowest first (ConnectionTable::slowestServing), for a connection whose address holds
  // less than its even share (the limit divided among the addresses holding connections); one
  // whose address holds that much is refused instead, so that an address whose connections
  // are shed cannot come back by shedding others. Every address's connections are then
  // counted, which costs each accept a lock and a lookup.
  // With `replyBytes`, the bytes of replies queued for clients (ConnectionTable::Member::
  // queued) are bounded: past it the slowest readers are reset.
  DescriptorGuard(std::vector<ConnectionTable*> tables, std::size_t connectionLimit,
                  std::optional<std::size_t> perAddress = std::nullopt, bool shedServing = false,
                  std::optional<std::uint64_t> replyBytes = std::nullopt);
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;

  // One admitted connection's hold on its address's count, given back when destroyed.
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&& other) noexcept;
    ~Admission();

   private:
    friend class DescriptorGuard;
    Admission(DescriptorGuard* guard, std::string key) : guard_(guard), key_(std::move(key)) {}
    DescriptorGuard* guard_ = nullptr;
    std::string key_;
  };

  // For a connection just accepted from `peer`, with `open` connections open in all (this
  // one included): makes room by closing the longest-idle connections while too many are
  // open (then, with shedServing, the slowest served), and admits it; or nothing when it
  // must be refused (its address has as many open as it may, or no connection can make room).
  std::optional<Admission> admit(const sockaddr_storage& peer, std::int64_t open);

  // After an accept that failed for lack of descriptors: closes the longest-idle connection
  // (then, with shedServing, the slowest served), if there is one (true), so that the next
  // accept may succeed.
  bool relieve();

  // A connection's reply bytes queued changed by `delta`; past the bound, resets the
  // slowest readers until the bytes they held bring the total under it.
  void queuedChanged(std::int64_t delta);
  std::int64_t queuedReplyBytes() const noexcept { return queued_.load(std::memory_order_relaxed); }

 private:
  bool makeRoom(std::int64_t open, bool mayShed);
  // Closes the connection that has waited longest for its request, if it has waited since
  // `waitingSince` or before.
  bool closeLongestIdle(
      ConnectionTable::Clock::time_point waitingSince = ConnectionTable::Clock::time_point::max());
  // The longest idle; with shedServing_ and `mayShed`: the longest idle that has waited
  // base::kIdleCloseGrace, else the slowest served, else the longest idle.
  bool closeOne(bool mayShed = true);
  bool shedSlowest();
  void leave(const std::string& key);

  std::vector<ConnectionTable*> tables_;
  std::size_t connectionLimit_;
  std::optional<std::size_t> perAddress_;
  bool shedServing_;
  std::optional<std::uint64_t> replyBytes_;
  std::atomic<std::int64_t> queued_{0};
  std::mutex resetting_;  // one resetter at a time, so that two do not reset for one excess
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> perAddressOpen_;  // guarded by mutex_
};

}  // namespace server
