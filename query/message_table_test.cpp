// The seen ids' bounds in count, bytes and lifetime, and the age an id keeps when it is
// entered again or raised.
#include "query/message_table.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>

namespace query {
namespace {

using namespace std::chrono_literals;

TEST(MessageTable, KeepsIdsForTheirLifetimeThenDropsThem) {
  MessageTable table(10, 1h);
  const auto start = MessageTable::Clock::time_point{};
  table.enter("a", start);
  table.enter("b", start + 30min);
  EXPECT_TRUE(table.contains("a"));
  table.enter("c", start + 59min);
  EXPECT_TRUE(table.contains("a"));
  table.enter("d", start + 60min);  // "a" is an hour old now
  EXPECT_FALSE(table.contains("a"));
  EXPECT_TRUE(table.contains("b"));
  EXPECT_EQ(table.size(), 3u);
}

TEST(MessageTable, DropsTheOldestBeyondCapacity) {
  MessageTable table(3, 1h);
  const auto now = MessageTable::Clock::time_point{};
  for (std::string id : {"a", "b", "c", "d"}) table.enter(id, now);
  EXPECT_FALSE(table.contains("a"));
  for (std::string id : {"b", "c", "d"}) EXPECT_TRUE(table.contains(id));
}

TEST(MessageTable, EnteringAgainRenewsTheId) {
  MessageTable table(100, 1h);
  const auto start = MessageTable::Clock::time_point{};
  table.enter("a", start);
  table.enter("a", start + 50min);
  table.enter("b", start + 70min);  // the first entering of "a" has expired, not "a"
  EXPECT_TRUE(table.contains("a"));
  table.enter("c", start + 111min);
  EXPECT_FALSE(table.contains("a"));
  EXPECT_EQ(table.size(), 2u);
}

TEST(MessageTable, AdmitsACopyAgainOnlyWithMoreHopsLeft) {
  using Admission = MessageTable::Admission;
  MessageTable table(100, 1h);
  struct Step {
    std::string_view id;
    std::int64_t ttl;
    Admission expected;
  };
  const Step steps[] = {
      {"a", 0, Admission::first},    {"a", 0, Admission::seen}, {"a", 2, Admission::moreHops},
      {"a", 1, Admission::seen},     {"a", 2, Admission::seen}, {"a", 3, Admission::moreHops},
      {"b", -5, Admission::first},   {"b", 0, Admission::seen},  // below 0 counts as 0
      {"b", 1, Admission::moreHops},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(table.admit(step.id, step.ttl), step.expected) << step.id << " " << step.ttl;
  }
  EXPECT_EQ(table.size(), 2u);
}

TEST(MessageTable, AnAdmittedIdExpiresLikeAnEnteredOne) {
  using Admission = MessageTable::Admission;
  MessageTable table(100, 1h);
  const auto start = MessageTable::Clock::time_point{};
  EXPECT_EQ(table.admit("a", 5, start), Admission::first);
  EXPECT_EQ(table.admit("b", 0, start + 61min), Admission::first);  // drops "a"
  EXPECT_EQ(table.admit("a", 1, start + 61min), Admission::first);
}

// A peer's copy finds an id only others entered as not seen and takes it over; every other
// copy meets the rules for any seen id.
TEST(MessageTable, OnlyAPeersEntrySuppressesAPeersCopy) {
  using Entrant = MessageTable::Entrant;
  MessageTable table(100, 1h);
  const auto start = MessageTable::Clock::time_point{};
  table.enter("others", Entrant::other, start);
  table.enter("peers", Entrant::peer, start);
  struct Ask {
    std::string_view id;
    Entrant by;
    bool seen;
  };
  const Ask asks[] = {
      {"others", Entrant::other, true}, {"others", Entrant::peer, false},
      {"peers", Entrant::other, true},  {"peers", Entrant::peer, true},
      {"none", Entrant::other, false},  {"none", Entrant::peer, false},
  };
  for (const Ask& ask : asks) {
    EXPECT_EQ(table.seen(ask.id, ask.by), ask.seen) << ask.id << " " << static_cast<int>(ask.by);
  }
  // The peer's copy served enters it for a peer: renewed, and seen by every copy after it.
  table.enter("others", Entrant::peer, start + 50min);
  EXPECT_TRUE(table.seen("others", Entrant::peer));
  table.enter("others", Entrant::other, start + 55min);  // another's copy leaves it a peer's
  EXPECT_TRUE(table.seen("others", Entrant::peer));
  table.enter("later", start + 70min);  // "peers" is an hour old now, "others" was renewed
  EXPECT_FALSE(table.contains("peers"));
  EXPECT_TRUE(table.contains("others"));
  EXPECT_EQ(table.size(), 2u);
}

TEST(MessageTable, APeersCopyAdmitsAnIdOthersEnteredAsItsFirst) {
  using Admission = MessageTable::Admission;
  using Entrant = MessageTable::Entrant;
  MessageTable table(100, 1h);
  const auto start = MessageTable::Clock::time_point{};
  struct Step {
    std::string_view id;
    std::int64_t ttl;
    Entrant by;
    Admission expected;
  };
  const Step steps[] = {
      // Others' copies raise and see as ever, however many hops they claim.
      {"a", 9, Entrant::other, Admission::first},
      {"a", 9, Entrant::other, Admission::seen},
      // The peer's copy is a first with its own hops, and the id is the peer's from then on.
      {"a", 1, Entrant::peer, Admission::first},
      {"a", 1, Entrant::peer, Admission::seen},
      {"a", 1, Entrant::other, Admission::seen},
      {"a", 2, Entrant::peer, Admission::moreHops},
      {"a", 3, Entrant::other, Admission::moreHops},
      // An id a peer entered first is seen like any other.
      {"b", 0, Entrant::peer, Admission::first},
      {"b", 0, Entrant::other, Admission::seen},
      {"b", 0, Entrant::peer, Admission::seen},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(table.admit(step.id, step.ttl, step.by, start), step.expected)
        << step.id << " " << step.ttl << " " << static_cast<int>(step.by);
  }
  EXPECT_EQ(table.size(), 2u);
  // Taken over at 50 minutes, "c" lives an hour from then.
  EXPECT_EQ(table.admit("c", 0, Entrant::other, start), Admission::first);
  EXPECT_EQ(table.admit("c", 0, Entrant::peer, start + 50min), Admission::first);
  table.enter("d", start + 61min);
  EXPECT_TRUE(table.contains("c"));
  EXPECT_FALSE(table.contains("a"));
}

// The bytes the heap has handed out and not taken back (zero where a sanitizer keeps the heap).
std::size_t heapInUse() { return ::mallinfo2().uordblks; }

TEST(MessageTable, LongIdsStayWithinTheByteBudget) {
  constexpr std::size_t kBudget = std::size_t{8} * 1024 * 1024;
  const std::size_t before = heapInUse();
  {
    MessageTable table(1'000'000, 1h, kBudget);
    const auto now = MessageTable::Clock::time_point{};
    std::string id(1000, 'x');
    for (int i = 0; i < 100'000; ++i) {  // 100 MB of ids
      id.replace(0, 8, std::to_string(10'000'000 + i));
      table.enter(id, now);
      ASSERT_LE(table.bytes(), kBudget);
    }
    EXPECT_EQ(table.size(), kBudget / MessageTable::cost(id));
    EXPECT_TRUE(table.contains(id));  // the newest stays, the oldest went first
    EXPECT_FALSE(table.contains(std::to_string(10'000'000) + std::string(992, 'x')));
    // What the table holds on the heap stays near its count.
    EXPECT_LE(heapInUse() - std::min(before, heapInUse()), kBudget + kBudget / 16);
  }
}

TEST(MessageTable, RaisingTheHopsOfOneIdAddsNothing) {
  MessageTable table(1'000'000, 1h);
  const std::string id = "127.0.0.1:8001:1";
  ASSERT_EQ(table.admit(id, 0), MessageTable::Admission::first);
  const std::size_t before = heapInUse();
  for (std::int64_t ttl = 1; ttl <= 200'000; ++ttl) {
    ASSERT_EQ(table.admit(id, ttl), MessageTable::Admission::moreHops);
  }
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.bytes(), MessageTable::cost(id));
  EXPECT_LE(heapInUse() - std::min(before, heapInUse()), 64u * 1024);  // a record each: 4.8 MB
}

TEST(MessageTable, AnIdRaisedKeepsTheAgeOfItsFirstCopy) {
  MessageTable table(100, 1h);
  const auto start = MessageTable::Clock::time_point{};
  EXPECT_EQ(table.admit("a", 0, start), MessageTable::Admission::first);
  EXPECT_EQ(table.admit("a", 3, start + 50min), MessageTable::Admission::moreHops);
  table.enter("b", start + 61min);
  EXPECT_FALSE(table.contains("a"));
}

}  // namespace
}  // namespace query
