// The receipts of the query requests that carry their flood's id, by which a resend learns
// whether its original came first.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ageing_table.hpp"
#include "base/limits.hpp"

namespace query {

// A receipt is keyed by the id, the sender and the hop limit as the request wrote them, and
// says whether an original came; it is kept at least `lifetime` after the first request of its
// key, and the table holds at most `capacity` receipts and `budget` bytes (each key's length
// and kMessageIdOverheadBytes), the oldest dropped first. A request whose key is here adds no
// receipt, so its age stays that of the first.
class ReceiptTable {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Arrival { original, resend };
  explicit ReceiptTable(std::size_t capacity = base::kResendReceiptCapacity,
                        Clock::duration lifetime = base::kResendReceiptLifetime,
                        std::size_t budget = base::kResendReceiptBytes)
      : receipts_(capacity, lifetime, budget) {}

  // The key of a request: its id, sender and hop limit, and the address it came from
  // (`from`, without the port), so that a resend is matched only with an original from the
  // same host. Fields hold no white space, so spaces keep them apart.
  static std::string key(std::string_view message_id, std::string_view sender_id,
                         std::string_view ttl, std::string_view from = {});
  // What came before a request with the same key: nothing, an original, or resends only.
  enum class Before { nothing, original, resendOnly };
  // Records the receipt of one request and tells what came before it, in one step.
  Before record(std::string_view key, Arrival arrival, Clock::time_point now = Clock::now());
  // Whether an original of `key` came, recording nothing.
  bool originalCame(std::string_view key) const {
    const bool* came = receipts_.find(key);
    return came != nullptr && *came;
  }
  std::size_t size() const { return receipts_.size(); }
  std::size_t bytes() const { return receipts_.bytes(); }  // as counted against the budget

 private:
  base::AgeingTable<bool> receipts_;  // whether an original came
};

}  // namespace query
