// Byte buffers of one fixed size, kept for reuse by the thread that gives them back. A task
// that needs a buffer across its suspensions takes one here instead of holding it in its
// coroutine frame: a frame that large is never reused by the event loop's frame cache, so
// each task would cost a fresh allocation of it, where a spare buffer costs none.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace base {

template <std::size_t Size>
class RecycledBuffer {
 public:
  // A spare buffer of this thread when it has one, else a new one. Its bytes are not set.
  RecycledBuffer() {
    std::vector<Block>& spare = spares();
    if (spare.empty()) {
      block_ = std::make_unique_for_overwrite<char[]>(Size);
    } else {
      block_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  // Gives the buffer to this thread's spares, or frees it when they are enough.
  ~RecycledBuffer() {
    std::vector<Block>& spare = spares();
    if (spare.size() < kMostSpares) spare.push_back(std::move(block_));
  }
  RecycledBuffer(const RecycledBuffer&) = delete;
  RecycledBuffer& operator=(const RecycledBuffer&) = delete;

  std::span<char, Size> bytes() noexcept { return std::span<char, Size>(block_.get(), Size); }

 private:
  using Block = std::unique_ptr<char[]>;
  // As many as a burst of connections on one loop usually holds at once; the buffers of a
  // larger burst are freed as it ends.
  static constexpr std::size_t kMostSpares = 256;

  // Room for every spare is reserved at once, so that giving a buffer back never allocates.
  static std::vector<Block>& spares() {
    thread_local std::vector<Block> blocks = [] {
      std::vector<Block> reserved;
      reserved.reserve(kMostSpares);
      return reserved;
    }();
    return blocks;
  }

  Block block_;
};

}  // namespace base
