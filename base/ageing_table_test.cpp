// The ageing table's three bounds, the age an entry keeps or takes, and what its watch is
// told.
#include "base/ageing_table.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;
using Table = AgeingTable<int>;
using Clock = Table::Clock;
constexpr Clock::time_point kStart{};

// Which of `keys` the table holds, in the order asked: "a c" when it holds a and c of a, b, c.
template <typename T>
std::string held(const T& table, std::initializer_list<std::string_view> keys) {
  std::string out;
  for (std::string_view key : keys) {
    if (!table.contains(key)) continue;
    if (!out.empty()) out += ' ';
    out += key;
  }
  return out;
}

TEST(AgeingTable, FindsByTextAndChangesAValueWhereItStands) {
  Table table(10, 1h, 1'000);
  EXPECT_EQ(table.find("a"), nullptr);
  table.insert("a", 1, 3, kStart);
  table.insert("b", 2, 4, kStart + 1min);
  ASSERT_NE(table.find("a"), nullptr);
  *table.find("a") = 7;  // keeps its age: still the oldest
  const Table& seen = table;
  EXPECT_EQ(*seen.find("a"), 7);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.bytes(), 7u);
  table.expire(kStart + 1h);
  EXPECT_EQ(held(table, {"a", "b"}), "b");
  EXPECT_EQ(table.bytes(), 4u);
}

TEST(AgeingTable, ExpiresWhatIsItsLifetimeOldOrOlderOnlyWhenAsked) {
  Table table(10, 10s, 1'000);
  table.insert("a", 0, 1, kStart);
  table.insert("b", 0, 1, kStart + 5s);
  table.insert("c", 0, 1, kStart + 5s);
  table.insert("d", 0, 1, kStart + 20s);  // insert itself ages nothing
  EXPECT_EQ(held(table, {"a", "b", "c", "d"}), "a b c d");
  struct Step {
    Clock::duration at;
    const char* held;
  };
  const Step steps[] = {
      {9s, "a b c d"}, {10s, "b c d"}, {14s, "b c d"}, {15s, "d"}, {29s, "d"}, {30s, ""},
  };
  for (const Step& step : steps) {
    table.expire(kStart + step.at);
    EXPECT_EQ(held(table, {"a", "b", "c", "d"}), step.held) << step.at.count();
  }
  EXPECT_EQ(table.bytes(), 0u);
}

TEST(AgeingTable, DropsTheOldestBeyondCountAndBytesButNeverTheNewest) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t budget;
    std::vector<std::pair<std::string, std::size_t>> inserted;  // key and bytes, in turn
    const char* held;
  };
  const Case cases[] = {
      {"within both", 3, 100, {{"a", 10}, {"b", 10}, {"c", 10}}, "a b c"},
      {"over the count", 2, 100, {{"a", 10}, {"b", 10}, {"c", 10}}, "b c"},
      {"over the bytes", 10, 25, {{"a", 10}, {"b", 10}, {"c", 10}}, "b c"},
      {"a large one clears the rest", 10, 25, {{"a", 10}, {"b", 10}, {"c", 20}}, "c"},
      {"one over the budget stays alone", 10, 25, {{"a", 10}, {"b", 30}}, "b"},
      {"each over the budget", 10, 5, {{"a", 10}, {"b", 10}, {"c", 10}}, "c"},
      {"a capacity of one", 1, 100, {{"a", 1}, {"b", 1}}, "b"},
      {"a capacity of none", 0, 100, {{"a", 1}}, ""},
  };
  for (const Case& c : cases) {
    Table table(c.capacity, 1h, c.budget);
    std::size_t total = 0;
    for (const auto& [key, bytes] : c.inserted) table.insert(key, 0, bytes, kStart);
    EXPECT_EQ(held(table, {"a", "b", "c"}), c.held) << c.name;
    for (const auto& [key, bytes] : c.inserted) total += table.contains(key) ? bytes : 0;
    EXPECT_EQ(table.bytes(), total) << c.name;
  }
}

TEST(AgeingTable, RenewingMakesTheNewestWhileAChangedValueKeepsItsAge) {
  Table table(3, 1h, 1'000);
  table.insert("a", 1, 1, kStart);
  table.insert("b", 2, 1, kStart + 10min);
  table.insert("c", 3, 1, kStart + 20min);
  ASSERT_NE(table.renew("a", kStart + 30min), nullptr);
  EXPECT_EQ(*table.find("a"), 1);  // renewed with its value
  *table.find("b") = 5;            // changed where it stands
  EXPECT_EQ(table.renew("x", kStart + 30min), nullptr);
  EXPECT_FALSE(table.contains("x"));
  table.insert("d", 4, 1, kStart + 40min);  // over the count: b is the oldest now
  EXPECT_EQ(held(table, {"a", "b", "c", "d"}), "a c d");
  table.expire(kStart + 80min);  // c is an hour old; a, renewed, is not
  EXPECT_EQ(held(table, {"a", "b", "c", "d"}), "a d");
  table.expire(kStart + 90min);
  EXPECT_EQ(held(table, {"a", "b", "c", "d"}), "d");

  // Renewing the newest or the only entry keeps the order whole.
  Table one(10, 1h, 1'000);
  one.insert("a", 0, 1, kStart);
  one.renew("a", kStart + 1min);
  one.renew("a", kStart + 2min);
  one.insert("b", 0, 1, kStart + 3min);
  one.renew("b", kStart + 4min);
  one.expire(kStart + 62min);
  EXPECT_EQ(held(one, {"a", "b"}), "b");
  one.expire(kStart + 64min);
  EXPECT_EQ(one.size(), 0u);
}

TEST(AgeingTable, BytesAddedLaterKeepTheAgeAndMayDropTheEntryItself) {
  Table table(10, 1h, 100);
  table.insert("a", 0, 10, kStart);
  table.insert("b", 0, 10, kStart + 1min);
  table.insert("c", 0, 10, kStart + 2min);
  EXPECT_FALSE(table.addBytes("x", 50));
  EXPECT_EQ(table.bytes(), 30u);
  EXPECT_TRUE(table.addBytes("b", 50));  // 80: within the budget
  EXPECT_EQ(held(table, {"a", "b", "c"}), "a b c");
  EXPECT_TRUE(table.addBytes("c", 30));  // 110: a goes, then 100 is within
  EXPECT_EQ(held(table, {"a", "b", "c"}), "b c");
  EXPECT_EQ(table.bytes(), 100u);
  EXPECT_TRUE(table.addBytes("c", 1));  // b goes; c, alone and within, stays
  EXPECT_EQ(held(table, {"a", "b", "c"}), "c");
  EXPECT_TRUE(table.addBytes("c", 100));  // over the budget alone: it goes too
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.bytes(), 0u);
  table.insert("d", 0, 10, kStart + 3min);
  table.expire(kStart + 1h + 2min);  // the age order is whole after the entry went
  EXPECT_EQ(held(table, {"a", "b", "c", "d"}), "d");
}

// Records what the table tells it, as "+a" for an entry added and "-a" for one dropped.
struct Recorder {
  std::vector<std::string>* events;
  void added(std::string_view key, int value) const {
    events->push_back("+" + std::string(key) + std::to_string(value));
  }
  void dropped(std::string_view key, int value) const {
    events->push_back("-" + std::string(key) + std::to_string(value));
  }
};

TEST(AgeingTable, TellsItsWatchOfEveryEntryAddedAndDroppedInTurn) {
  std::vector<std::string> events;
  AgeingTable<int, Recorder> table(2, 1h, 10, Recorder{&events});
  table.insert("a", 1, 1, kStart);
  table.insert("b", 2, 1, kStart + 1min);
  table.insert("c", 3, 1, kStart + 2min);  // over the count
  table.renew("b", kStart + 3min);
  *table.find("c") = 4;
  table.insert("d", 5, 9, kStart + 4min);  // over the count and the bytes: c goes
  table.addBytes("d", 1);                  // over the bytes: b goes
  table.expire(kStart + 2h);
  table.addBytes("d", 1);
  const std::vector<std::string> expected = {"+a1", "+b2", "+c3", "-a1",
                                             "+d5", "-c4", "-b2", "-d5"};
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace base
