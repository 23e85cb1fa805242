// The open-addressing table: finding, growing, iterating, and staying exact while entries
// come and go, also when many keys share a home slot and runs wrap around the array's end.
#include "index/flat_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace nodes {
namespace {

// Keys are positive integers; 0 marks an empty slot.
struct Entry {
  int key = 0;
  int value = 0;
};

struct IntTraits {
  using Slot = Entry;
  using Key = int;
  static bool isEmpty(const Entry& e) { return e.key == 0; }
  static int keyOf(const Entry& e) { return e.key; }
  static std::size_t hash(int key) { return static_cast<std::size_t>(key); }
};

// Eight keys to a hash: long runs that overlap, the case that backward shifting must get
// right.
struct CrowdedTraits : IntTraits {
  static std::size_t hash(int key) { return static_cast<std::size_t>(key / 8); }
};

// Slots that own what they hold, as the file-name index's do.
struct OwnedTraits {
  using Slot = std::unique_ptr<int>;
  using Key = int;
  static bool isEmpty(const Slot& s) { return s == nullptr; }
  static int keyOf(const Slot& s) { return *s; }
  static std::size_t hash(int key) { return static_cast<std::size_t>(key) / 3; }
};

template <typename Traits>
std::map<int, int> contents(const FlatTable<Traits>& table) {
  std::map<int, int> out;
  table.forEach([&out](const Entry& e) { EXPECT_TRUE(out.emplace(e.key, e.value).second); });
  return out;
}

TEST(FlatTable, EmptyTableFindsNothingAndHoldsNoSlots) {
  FlatTable<IntTraits> table;
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_TRUE(contents(table).empty());
}

TEST(FlatTable, InsertFindEraseAndGrowth) {
  FlatTable<IntTraits> table;
  for (int key = 1; key <= 1000; ++key) table.insert({key, key * 10});
  EXPECT_EQ(table.size(), 1000u);
  // Never more than four fifths full, and never more than twice what that needs.
  EXPECT_LE(table.size() * 5, table.capacity() * 4);
  EXPECT_GT(table.size() * 5 * 2, table.capacity() * 4);
  for (int key = 1; key <= 1000; ++key) {
    ASSERT_NE(table.find(key), nullptr) << key;
    EXPECT_EQ(table.find(key)->value, key * 10);
  }
  EXPECT_EQ(table.find(1001), nullptr);

  table.find(7)->value = -1;
  EXPECT_EQ(table.find(7)->value, -1);
  for (int key = 2; key <= 1000; key += 2) table.erase(*table.find(key));
  EXPECT_EQ(table.size(), 500u);
  std::map<int, int> expected;
  for (int key = 1; key <= 1000; key += 2) expected[key] = key == 7 ? -1 : key * 10;
  EXPECT_EQ(contents(table), expected);
}

TEST(FlatTable, ReserveMakesLaterInsertsKeepTheirSlots) {
  FlatTable<IntTraits> table;
  table.reserve(100);
  const std::size_t capacity = table.capacity();
  Entry* first = &table.insert({1, 1});
  for (int key = 2; key <= 100; ++key) table.insert({key, key});
  EXPECT_EQ(table.capacity(), capacity);
  EXPECT_EQ(first, table.find(1));
}

TEST(FlatTable, MoveLeavesAnEmptyTable) {
  FlatTable<IntTraits> table;
  for (int key = 1; key <= 10; ++key) table.insert({key, key});
  FlatTable<IntTraits> moved = std::move(table);
  EXPECT_EQ(moved.size(), 10u);
  EXPECT_EQ(table.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from table is empty
  EXPECT_EQ(table.find(1), nullptr);
  table.insert({3, 3});
  EXPECT_EQ(table.find(3)->value, 3);
}

// Random inserts, updates and erasures against std::map, checked in full every few steps.
template <typename Traits>
void churn(unsigned seed) {
  FlatTable<Traits> table;
  std::map<int, int> model;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> keys(1, 300);
  for (int step = 0; step < 20000; ++step) {
    const int key = keys(random);
    Entry* found = table.find(key);
    ASSERT_EQ(found != nullptr, model.count(key) == 1) << "step " << step << " key " << key;
    if (found != nullptr && random() % 3 != 0) {
      table.erase(*found);
      model.erase(key);
    } else if (found != nullptr) {
      found->value = step;
      model[key] = step;
    } else {
      table.insert({key, step});
      model[key] = step;
    }
    if (step % 500 == 0) {
      ASSERT_EQ(contents(table), model) << "step " << step;
      ASSERT_EQ(table.size(), model.size());
    }
  }
  EXPECT_EQ(contents(table), model);
  for (const auto& [key, value] : model) table.erase(*table.find(key));
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(contents(table).empty());
}

TEST(FlatTable, ChurnKeepsEveryEntryFindable) {
  churn<IntTraits>(1);
  churn<CrowdedTraits>(2);
  churn<CrowdedTraits>(3);
}

TEST(FlatTable, OwnedSlotsAreFreedWithTheirEntries) {
  // Run under the address sanitizer, a lost or doubly freed slot shows here.
  FlatTable<OwnedTraits> table;
  for (int key = 0; key < 200; ++key) table.insert(std::make_unique<int>(key));
  for (int key = 0; key < 200; key += 3) table.erase(*table.find(key));
  for (int key = 0; key < 200; ++key) {
    ASSERT_EQ(table.find(key) != nullptr, key % 3 != 0) << key;
    if (key % 3 != 0) {
      EXPECT_EQ(**table.find(key), key);
    }
  }
}

}  // namespace
}  // namespace nodes
