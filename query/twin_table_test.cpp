// The twin table's bounds in count, bytes (a reply given counting too) and lifetime.
#include <gtest/gtest.h>

#include "query/twin.hpp"

namespace query {
namespace {

using namespace std::chrono_literals;

TEST(TwinTable, KeepsPairsForTheirLifetimeAndWithinItsBounds) {
  using Clock = query::TwinTable::Clock;
  const Clock::time_point start{};
  query::TwinTable table(2, 10s, 1'000);
  EXPECT_TRUE(table.join("a", start).first);
  EXPECT_FALSE(table.join("a", start + 9s).first);
  EXPECT_TRUE(table.join("a", start + 10s).first);  // its lifetime is over: a new pair
  EXPECT_TRUE(table.join("b", start + 10s).first);
  EXPECT_TRUE(table.join("c", start + 10s).first);  // over capacity: the oldest, a, goes
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.join("a", start + 10s).first);
  // Each pair counts its key and the fixed cost; a reply given counts too, and over the
  // bytes the oldest go first.
  table.filled("a", 600);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.join("c", start + 11s).first);
  EXPECT_FALSE(table.join("a", start + 11s).first);
  EXPECT_TRUE(table.join("b", start + 11s).first);
}

}  // namespace
}  // namespace query
