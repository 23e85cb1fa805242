// The orderly stop: a flag the accept loops check, and a count of the accept loops still
// running, so that start-up knows when no connection can be accepted any more and only the
// ones in flight are left.
#pragma once

#include <atomic>

namespace server {

class StopSignal {
 public:
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
  void request() noexcept { requested_.store(true, std::memory_order_release); }

  // The accept loops running; each holds a Presence while it runs.
  int acceptLoops() const noexcept { return loops_.load(std::memory_order_acquire); }

  class Presence {
   public:
    explicit Presence(StopSignal* stop) noexcept : stop_(stop) {
      if (stop_) stop_->loops_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Presence() {
      if (stop_) stop_->loops_.fetch_sub(1, std::memory_order_acq_rel);
    }
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

   private:
    StopSignal* stop_;
  };

 private:
  std::atomic<bool> requested_{false};
  std::atomic<int> loops_{0};
};

}  // namespace server
