// A table of values by text key kept in the order they came, oldest first, and bounded three
// ways: at most `capacity` entries, at most `budget` bytes (each entry counts the bytes its
// owner gives it), and no entry `lifetime` old or older once the owner asks (expire). The
// oldest entries are the ones dropped. Besides its key's text, an entry costs one allocation:
// its node in the key map, which also links it into the age order.
//
// The owner decides when the age order is read: expire drops only what is old at the time
// given, and nothing else looks at the clock, so a lookup finds an entry however old it is.
// Not thread-safe: the owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/text_map.hpp"

namespace base {

// A watch that is told nothing. A Watch given to an AgeingTable is told of every entry put in
// (`added`, once it is counted and before any entry is dropped for it) and every entry dropped
// (`dropped`, before it goes), with its key and value.
struct Unwatched {
  template <typename V>
  void added(std::string_view, const V&) const noexcept {}
  template <typename V>
  void dropped(std::string_view, const V&) const noexcept {}
};

template <typename V, typename Watch = Unwatched>
class AgeingTable {
 public:
  using Clock = std::chrono::steady_clock;

  AgeingTable(std::size_t capacity, Clock::duration lifetime, std::size_t budget, Watch watch = {})
      : capacity_(capacity), budget_(budget), lifetime_(lifetime), watch_(std::move(watch)) {}
  // The age order links the map's own nodes, so the table stays where it was made.
  AgeingTable(const AgeingTable&) = delete;
  AgeingTable& operator=(const AgeingTable&) = delete;

  // The value of `key`, or nullptr. Changing it keeps the entry's age.
  V* find(std::string_view key) noexcept {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  const V* find(std::string_view key) const noexcept {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  bool contains(std::string_view key) const noexcept { return map_.find(key) != map_.end(); }
  std::size_t size() const noexcept { return map_.size(); }
  std::size_t bytes() const noexcept { return bytes_; }  // as counted against the budget

  // Drops, oldest first, every entry that is `lifetime` old or older at `now`.
  void expire(Clock::time_point now) {
    while (oldest_ != nullptr && now - oldest_->second.since >= lifetime_) dropOldest();
  }

  // Puts `key`, which must not be here, in as the newest entry, aged from `now` and counting
  // `bytes`; then drops the oldest while the table holds more than `capacity` entries or more
  // than `budget` bytes. The new entry is never dropped for the bytes, so one larger than the
  // whole budget stays, alone (with a capacity of 0 nothing stays).
  void insert(std::string_view key, V value, std::size_t bytes, Clock::time_point now) {
    auto [it, inserted] =
        map_.emplace(std::string(key), Slot{std::move(value), now, bytes, nullptr, nullptr});
    if (!inserted) std::abort();  // the key was here: a fault of the owner
    linkNewest(*it);
    bytes_ += bytes;
    watch_.added(it->first, it->second.value);
    while (map_.size() > capacity_ || (bytes_ > budget_ && map_.size() > 1)) dropOldest();
  }

  // Makes the entry of `key` the newest, aged from `now`, its value kept: that value, or
  // nullptr when the key is not here (nothing changes then).
  V* renew(std::string_view key, Clock::time_point now) noexcept {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    Item& item = *it;
    unlink(item);
    item.second.since = now;
    linkNewest(item);
    return &item.second.value;
  }

  // Counts `bytes` more for the entry of `key`, keeping its age, then drops the oldest while
  // the table holds more than `budget` bytes: unlike insert, this may drop the entry itself.
  // False when the key is not here (nothing changes then).
  bool addBytes(std::string_view key, std::size_t bytes) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    it->second.bytes += bytes;
    bytes_ += bytes;
    while (bytes_ > budget_ && oldest_ != nullptr) dropOldest();
    return true;
  }

 private:
  struct Slot;
  using Item = std::pair<const std::string, Slot>;  // the map's value type
  struct Slot {
    V value;
    Clock::time_point since;
    std::size_t bytes;
    Item* older;  // the neighbours in the age order
    Item* newer;
  };

  void linkNewest(Item& item) noexcept {
    item.second.older = newest_;
    item.second.newer = nullptr;
    (newest_ != nullptr ? newest_->second.newer : oldest_) = &item;
    newest_ = &item;
  }
  void unlink(Item& item) noexcept {
    Slot& slot = item.second;
    (slot.older != nullptr ? slot.older->second.newer : oldest_) = slot.newer;
    (slot.newer != nullptr ? slot.newer->second.older : newest_) = slot.older;
  }
  void dropOldest() {
    Item& item = *oldest_;
    unlink(item);
    bytes_ -= item.second.bytes;
    watch_.dropped(item.first, item.second.value);
    map_.erase(map_.find(item.first));
  }

  std::size_t capacity_;
  std::size_t budget_;
  Clock::duration lifetime_;
  [[no_unique_address]] Watch watch_;
  TextMap<Slot> map_;
  Item* oldest_ = nullptr;
  Item* newest_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace base
