// A small open-addressing hash table for the node index: one array of slots, linear
// probing from a home slot chosen by Fibonacci hashing, growth to twice the size when four
// fifths of the slots would be taken, and deletion by backward shift, so that there are no
// tombstones and a search ends at the first empty slot.
//
// What a slot holds is told by a traits type:
//
//   struct Traits {
//     using Slot = ...;  // movable; a value-initialised Slot is the empty slot
//     using Key = ...;   // what the table is searched by, cheap to copy
//     static bool isEmpty(const Slot&);
//     static Key keyOf(const Slot&);      // only asked of slots that are not empty
//     static std::size_t hash(Key);       // equal keys give equal hashes
//   };
//
// Keys are compared with ==. The table holds fewer than 2^32 entries and no lock of its
// own. Insertion and erasure move slots, so a pointer to a slot is valid only until the
// next change.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace nodes {

template <typename Traits>
class FlatTable {
 public:
  using Slot = typename Traits::Slot;
  using Key = typename Traits::Key;

  FlatTable() = default;
  FlatTable(FlatTable&& other) noexcept
      : slots_(std::move(other.slots_)),
        size_(std::exchange(other.size_, 0)),
        shift_(std::exchange(other.shift_, kNoSlots)) {}
  FlatTable& operator=(FlatTable&& other) noexcept {
    slots_ = std::move(other.slots_);
    size_ = std::exchange(other.size_, 0);
    shift_ = std::exchange(other.shift_, kNoSlots);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return slots_ ? std::size_t{1} << (64 - shift_) : 0; }

  // The slot holding `key`, or nullptr. `hash` is Traits::hash(key), for a caller that has
  // it already.
  Slot* find(Key key) noexcept { return find(key, Traits::hash(key)); }
  Slot* find(Key key, std::size_t hash) noexcept {
    if (!slots_) return nullptr;
    const std::size_t mask = capacity() - 1;
    for (std::size_t i = home(hash); !Traits::isEmpty(slots_[i]); i = (i + 1) & mask) {
      if (Traits::keyOf(slots_[i]) == key) return &slots_[i];
    }
    return nullptr;
  }
  const Slot* find(Key key) const noexcept { return const_cast<FlatTable*>(this)->find(key); }
  const Slot* find(Key key, std::size_t hash) const noexcept {
    return const_cast<FlatTable*>(this)->find(key, hash);
  }

  // Asks the processor to fetch the home slot of `hash` ahead of a search for it: a caller
  // with many keys to look up issues it a few keys ahead, so the searches do not each wait
  // for memory.
  void prefetch(std::size_t hash) const noexcept {
    if (slots_) __builtin_prefetch(&slots_[home(hash)]);
  }

  // Grows now, if need be, so that `count` entries fit without growing later.
  void reserve(std::size_t count) {
    if (fits(count, capacity())) return;
    std::size_t wanted = capacity() < kMinCapacity ? kMinCapacity : capacity();
    while (!fits(count, wanted)) wanted *= 2;
    rehash(wanted);
  }

  // Stores `slot`, which is not empty and whose key is not in the table yet. Returns the
  // slot as stored. `hash` is Traits::hash of its key, for a caller that has it already.
  Slot& insert(Slot slot) {
    const std::size_t hash = Traits::hash(Traits::keyOf(slot));
    return insert(std::move(slot), hash);
  }
  Slot& insert(Slot slot, std::size_t hash) {
    reserve(size_ + 1);
    ++size_;
    return place(std::move(slot), hash);
  }

  // Removes `slot`, a slot of this table that is not empty. The slots after it in its run
  // move back, each as far as its home allows.
  void erase(Slot& slot) noexcept {
    const std::size_t mask = capacity() - 1;
    std::size_t hole = static_cast<std::size_t>(&slot - slots_.get());
    for (std::size_t i = (hole + 1) & mask; !Traits::isEmpty(slots_[i]); i = (i + 1) & mask) {
      // The slot at i may fill the hole when its home is not after the hole: its distance
      // from home is then at least the hole's distance from it.
      const std::size_t fromHome = (i - home(Traits::hash(Traits::keyOf(slots_[i])))) & mask;
      if (fromHome >= ((i - hole) & mask)) {
        slots_[hole] = std::move(slots_[i]);
        hole = i;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  // Calls `visit(slot)` for every slot that is not empty, in no particular order. `visit`
  // must not change the table.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (std::size_t i = 0, n = capacity(); i < n; ++i) {
      if (!Traits::isEmpty(slots_[i])) visit(slots_[i]);
    }
  }

 private:
  static constexpr std::size_t kMinCapacity = 4;
  static constexpr std::uint8_t kNoSlots = 64;

  // At most four fifths of the slots are taken.
  static bool fits(std::size_t count, std::size_t slots) noexcept { return count * 5 <= slots * 4; }

  // Fibonacci hashing: the top bits of hash * 2^64 / phi, which spreads hashes that differ
  // only in a few bits, such as pointers, over the whole array.
  std::size_t home(std::size_t hash) const noexcept {
    return static_cast<std::size_t>((hash * std::uint64_t{0x9E3779B97F4A7C15}) >> shift_);
  }

  Slot& place(Slot slot, std::size_t hash) noexcept {
    const std::size_t mask = capacity() - 1;
    std::size_t i = home(hash);
    while (!Traits::isEmpty(slots_[i])) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
    return slots_[i];
  }

  void rehash(std::size_t slots) {
    const std::size_t oldCapacity = capacity();
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(slots));
    shift_ = static_cast<std::uint8_t>(64 - std::countr_zero(slots));
    for (std::size_t i = 0; i < oldCapacity; ++i) {
      if (!Traits::isEmpty(old[i])) {
        const std::size_t hash = Traits::hash(Traits::keyOf(old[i]));
        place(std::move(old[i]), hash);
      }
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::uint32_t size_ = 0;
  std::uint8_t shift_ = kNoSlots;  // 64 - log2(capacity)
};

}  // namespace nodes
