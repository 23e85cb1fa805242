// The shared byte budget and its leases: what fits is taken, what does not is refused whole,
// and a lease gives back what it holds when it ends, moved or absorbed on the way.
#include "base/byte_budget.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ByteBudget, LeasesTakeWhatFitsAndGiveItBack) {
  ByteBudget budget(100);
  {
    ByteLease a(&budget);
    EXPECT_TRUE(a.grow(60));
    EXPECT_FALSE(a.grow(41));  // refused whole: nothing of it is taken
    EXPECT_TRUE(a.grow(40));
    EXPECT_EQ(budget.used(), 100u);
    ByteLease b(&budget);
    EXPECT_FALSE(b.grow(1));
    ByteLease moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 100u);
    ByteLease gathered;  // of no budget yet: takes the budget of what it absorbs
    gathered.absorb(std::move(moved));
    EXPECT_EQ(gathered.bytes(), 100u);
    EXPECT_EQ(budget.used(), 100u);
  }
  EXPECT_EQ(budget.used(), 0u);
  ByteLease unbounded;
  EXPECT_TRUE(unbounded.grow(~std::size_t{0}));
}

TEST(ByteBudget, ConcurrentHoldersNeverPassTheLimit) {
  ByteBudget budget(1000);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget] {
      for (int i = 0; i < 10000; ++i) {
        ByteLease lease(&budget);
        while (lease.grow(7)) EXPECT_LE(budget.used(), budget.limit());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace base
