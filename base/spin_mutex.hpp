// A mutex that spins briefly before it sleeps. The tables' locks are held across one log
// write (a few microseconds); a thread that finds one taken usually gets it within that
// time, and spinning spares both threads the sleep and the wake-up system calls. A holder
// that takes longer (a large listing) sends the waiter to sleep as a plain mutex would.
#pragma once

#include <chrono>
#include <mutex>

namespace base {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() noexcept {
    if (mutex_.try_lock()) return;
    const auto giveUp = std::chrono::steady_clock::now() + kSpinFor;
    for (unsigned round = 1;; ++round) {
      for (unsigned i = 0; i < 32; ++i) relax();
      if (mutex_.try_lock()) return;
      if (round % 4 == 0 && std::chrono::steady_clock::now() >= giveUp) break;
    }
    mutex_.lock();
  }
  bool try_lock() noexcept { return mutex_.try_lock(); }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  static constexpr std::chrono::microseconds kSpinFor{20};

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mutex_;
};

}  // namespace base
