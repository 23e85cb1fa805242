// The receipts' bounds in count, bytes and lifetime, and the age a receipt keeps when its
// key comes again.
#include "query/receipt_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace query {
namespace {

using namespace std::chrono_literals;

// Folds Before::nothing and Before::resendOnly into false, so a false below does not tell a new
// key from one that only resends have used.
bool cameFirst(ReceiptTable::Before before) { return before == ReceiptTable::Before::original; }

TEST(ReceiptTable, KeepsReceiptsForTheirLifetimeThenDropsThem) {
  using Arrival = ReceiptTable::Arrival;
  ReceiptTable receipts(10, 10s);
  // Times are passed in, counted from a fixed point, so ages are exact and the test never sleeps.
  const auto start = ReceiptTable::Clock::time_point{};
  EXPECT_FALSE(cameFirst(receipts.record("a s 1", Arrival::original, start)));
  EXPECT_FALSE(cameFirst(receipts.record("b s 1", Arrival::resend, start + 1s)));
  EXPECT_TRUE(cameFirst(receipts.record("a s 1", Arrival::resend, start + 9s)));
  // The second request of a key does not renew its receipt: at 10 s the first has gone.
  EXPECT_FALSE(cameFirst(receipts.record("a s 1", Arrival::resend, start + 10s)));
  // The receipt of b dates from 1 s, so at 9 s old it is still here; it held only a resend, and
  // this call turns its flag to true in place.
  EXPECT_FALSE(cameFirst(receipts.record("b s 1", Arrival::original, start + 10s)));
  EXPECT_TRUE(
      cameFirst(receipts.record("b s 1", Arrival::resend, start + 10s)));  // an original came now
  EXPECT_EQ(receipts.size(), 2u);
  // At 30 s both receipts are past 10 s, and record expires them before it inserts c, which is
  // then alone.
  EXPECT_FALSE(cameFirst(receipts.record("c s 1", Arrival::resend, start + 30s)));
  EXPECT_EQ(receipts.size(), 1u);
}

TEST(ReceiptTable, DropsTheOldestBeyondCapacityAndBytes) {
  using Arrival = ReceiptTable::Arrival;
  const auto now = ReceiptTable::Clock::time_point{};
  ReceiptTable counted(3, 10s);
  for (std::string_view key : {"a s 1", "b s 1", "c s 1", "d s 1"}) {
    EXPECT_FALSE(cameFirst(counted.record(key, Arrival::original, now)));
  }
  EXPECT_EQ(counted.size(), 3u);
  // Recording a again inserts it as the newest and pushes out b, so only c and d can still be
  // checked below.
  EXPECT_FALSE(cameFirst(counted.record("a s 1", Arrival::resend, now)));  // dropped: taken for new
  for (std::string_view key : {"c s 1", "d s 1"}) {
    EXPECT_TRUE(cameFirst(counted.record(key, Arrival::resend, now)));
  }

  // 5 is the length of each key, such as "a s 1"; the capacity of 100 leaves the byte budget as
  // the only bound reached.
  const std::size_t each = 5 + base::kMessageIdOverheadBytes;
  ReceiptTable weighed(100, 10s, 2 * each);
  for (std::string_view key : {"a s 1", "b s 1", "c s 1"})
    weighed.record(key, Arrival::original, now);
  EXPECT_EQ(weighed.size(), 2u);
  EXPECT_EQ(weighed.bytes(), 2 * each);
  EXPECT_TRUE(cameFirst(weighed.record("b s 1", Arrival::resend, now)));
  // One receipt larger than the whole budget is still kept, alone.
  weighed.record(std::string(4 * each, 'x'), Arrival::original, now);
  EXPECT_EQ(weighed.size(), 1u);
}

TEST(ReceiptTable, TheDefaultsAreTheNamedBounds) {
  using Arrival = ReceiptTable::Arrival;
  ReceiptTable receipts;
  const auto start = ReceiptTable::Clock::time_point{};
  // The <= records one key more than the capacity, so key 0, the oldest, is dropped and key 1
  // stays.
  for (std::size_t i = 0; i <= base::kResendReceiptCapacity; ++i) {
    receipts.record(ReceiptTable::key(std::to_string(i), "s", "1"), Arrival::original, start);
  }
  EXPECT_EQ(receipts.size(), base::kResendReceiptCapacity);
  EXPECT_FALSE(receipts.originalCame(ReceiptTable::key("0", "s", "1")));
  EXPECT_TRUE(receipts.originalCame(ReceiptTable::key("1", "s", "1")));
  EXPECT_TRUE(cameFirst(receipts.record(ReceiptTable::key("2", "s", "1"), Arrival::resend,
                                        start + base::kResendReceiptLifetime - 1ms)));
  // A receipt exactly as old as the lifetime has expired: all the earlier ones go, key 2 included
  // since its resend did not renew it, and only the new receipt of key 3 remains.
  EXPECT_FALSE(cameFirst(receipts.record(ReceiptTable::key("3", "s", "1"), Arrival::resend,
                                         start + base::kResendReceiptLifetime)));
  EXPECT_EQ(receipts.size(), 1u);
}

}  // namespace
}  // namespace query
