// What a load run measures: the latency histogram and, per thread, the replies, the errors
// by kind and the first reply that did not match.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

// Latency histogram in nanoseconds: 32 linear steps per power of two, so a bucket is at
// most about 3% wide.
// Latency histogram in nanoseconds: 32 linear steps per power of two, so a bucket is at
// most about 3% wide.
class Histogram {
 public:
  static constexpr int kSubBits = 5;
  static constexpr std::size_t kSub = std::size_t{1} << kSubBits;

  Histogram() : counts_((64 - kSubBits + 1) * kSub, 0) {}

  void record(std::uint64_t ns) {
    ++counts_[bucketOf(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }

  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }

  std::uint64_t total() const { return total_; }

  // The samples in buckets that start at or above `ns`.
  std::uint64_t countFrom(std::uint64_t ns) const {
    std::uint64_t count = 0;
    for (std::size_t b = bucketOf(ns); b < counts_.size(); ++b) count += counts_[b];
    return count;
  }
  std::uint64_t max() const { return max_; }

  // The value below which the fraction `q` of the samples lie (the middle of its bucket).
  std::uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (rank < 1) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      if (seen >= rank) return std::min(middleOf(b), max_);
    }
    return max_;
  }

 private:
  static std::size_t bucketOf(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    int k = 63 - std::countl_zero(v);
    std::uint64_t sub = (v >> (k - kSubBits)) & (kSub - 1);
    return static_cast<std::size_t>(k - kSubBits + 1) * kSub + static_cast<std::size_t>(sub);
  }
  static std::uint64_t middleOf(std::size_t b) {
    if (b < kSub) return b;
    std::size_t k = b / kSub + kSubBits - 1;
    std::uint64_t sub = b % kSub;
    std::uint64_t low = (kSub + sub) << (k - kSubBits);
    return low + ((std::uint64_t{1} << (k - kSubBits)) >> 1);
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

enum class ErrorKind { connect, reset, timeout, mismatch, other };
constexpr std::size_t kErrorKinds = 5;
constexpr std::array<const char*, kErrorKinds> kErrorNames = {"connect", "reset", "timeout",
                                                              "mismatch", "other"};

struct Stats {
  std::uint64_t completed = 0;
  std::array<std::uint64_t, kErrorKinds> errors{};
  Histogram latency;
  std::string firstMismatch;
};

}  // namespace loadgen
