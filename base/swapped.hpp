// A value that is replaced whole while other threads read it (the peers of a running
// server, after a reload): a reader takes the current value, which never changes, and
// keeps it as long as it needs it; a replacement never waits for a reader. The lock guards
// only the copy of one pointer, never a use of the value.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/spin_mutex.hpp"

namespace base {

template <typename T>
class Swapped {
 public:
  explicit Swapped(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  Swapped(const Swapped&) = delete;
  Swapped& operator=(const Swapped&) = delete;

  // The current value; a later store() leaves it as it is for whoever holds it.
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Makes `value` the current one. The one it replaces lives on with its last reader.
  void store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    // `value`, now the old one, is released after the lock: its destruction may be the last.
  }

 private:
  mutable SpinMutex mutex_;
  std::shared_ptr<const T> value_;  // guarded by mutex_
};

}  // namespace base
