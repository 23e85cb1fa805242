// A budget of bytes shared by many holders, and the lease by which one holder keeps its part
// until it lets go. Taking never blocks and never takes more than is left: a holder that does
// not fit is told so and decides what to drop.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace base {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) noexcept : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` when they fit in what is left; false, taking nothing, when they do not.
  bool take(std::size_t bytes) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes held against a budget, given back when the lease ends. A lease of no budget holds
// nothing and grows without bound.
class ByteLease {
 public:
  ByteLease() = default;
  explicit ByteLease(ByteBudget* budget) noexcept : budget_(budget) {}
  ByteLease(ByteLease&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  ByteLease& operator=(ByteLease&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~ByteLease() { release(); }

  // Holds `bytes` more; false, holding no more, when the budget has not that many left.
  bool grow(std::size_t bytes) noexcept {
    if (budget_ == nullptr) return true;
    if (!budget_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }

  // Takes over what `other`, a lease of the same budget (or of none), holds.
  void absorb(ByteLease&& other) noexcept {
    if (budget_ == nullptr) budget_ = other.budget_;
    bytes_ += std::exchange(other.bytes_, 0);
    other.budget_ = nullptr;
  }

  std::size_t bytes() const noexcept { return bytes_; }

 private:
  void release() noexcept {
    if (budget_ != nullptr) budget_->give(bytes_);
    bytes_ = 0;
  }

  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace base
