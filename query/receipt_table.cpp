// The receipts: a request whose key is here changes its receipt in place, keeping its age.
#include "query/receipt_table.hpp"

namespace query {

std::string ReceiptTable::key(std::string_view message_id, std::string_view sender_id,
                              std::string_view ttl, std::string_view from) {
  std::string key;
  key.reserve(message_id.size() + sender_id.size() + ttl.size() + from.size() + 3);
  key.append(message_id).append(" ").append(sender_id).append(" ").append(ttl);
  key.append(" ").append(from);
  return key;
}

ReceiptTable::Before ReceiptTable::record(std::string_view key, Arrival arrival,
                                          Clock::time_point now) {
  receipts_.expire(now);
  const bool original = arrival == Arrival::original;
  if (bool* came = receipts_.find(key)) {
    const bool originalCame = *came;
    *came = originalCame || original;
    return originalCame ? Before::original : Before::resendOnly;
  }
  // The receipt just recorded is the newest, so it is never the one dropped for the bytes.
  receipts_.insert(key, original, key.size() + base::kMessageIdOverheadBytes, now);
  return Before::nothing;
}

}  // namespace query
