// Tests of the connection table's shedding: of the members being served, the one whose bytes
// last moved longest ago (the fewest moved among equals) is reset, never one that waits; and
// a full guard sheds one only for an address that holds less than its even share.
#include "server/connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/unique_fd.hpp"
#include "server/descriptors.hpp"

namespace {

using server::ConnectionTable;

struct Pair {
  base::UniqueFd ours;
  base::UniqueFd theirs;
};

Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

TEST(ConnectionTableShedding, ShedsTheServedMemberWhoseBytesMovedLongestAgo) {
  // Each case: the bytes each served member takes, in the order they take them; the index of
  // the member expected to be shed first.
  struct Case {
    std::vector<std::size_t> took;
    std::size_t shed;
  };
  const Case cases[] = {
      {{1, 100, 1000}, 0},  // the first to move, and the fewest
      {{0, 100, 1000}, 0},  // never moved since it entered
      {{1000, 100, 1}, 0},  // moved longest ago, though the most
      {{5, 0, 7}, 1},       // the one that took nothing
  };
  for (const Case& c : cases) {
    ConnectionTable table;
    std::vector<Pair> pairs;
    std::vector<std::unique_ptr<ConnectionTable::Member>> members;
    Pair idle = socketPair();
    ConnectionTable::Member waiting(&table, idle.ours.get());  // waits: never shed
    for (std::size_t i = 0; i < c.took.size(); ++i) {
      pairs.push_back(socketPair());
      members.push_back(std::make_unique<ConnectionTable::Member>(&table, pairs.back().ours.get()));
      members.back()->serving();
    }
    // A member that took nothing moved when it entered, before every other took bytes.
    for (std::size_t i = 0; i < c.took.size(); ++i) members[i]->took(c.took[i]);
    ASSERT_TRUE(table.shedSlowestServing());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i]->shed(), i == c.shed) << "member " << i;
    }
    EXPECT_EQ(table.closing(), 1u);
    EXPECT_EQ(table.serving(), c.took.size() - 1);
    EXPECT_EQ(table.waiting(), 1u);
    char byte;
    EXPECT_EQ(::recv(pairs[c.shed].theirs.get(), &byte, 1, MSG_DONTWAIT), 0);  // shut down
    EXPECT_FALSE(waiting.shed());
    members[c.shed].reset();
    EXPECT_EQ(table.closing(), 0u);
  }
}

TEST(ConnectionTableShedding, NothingToShedWhenNoneIsServed) {
  ConnectionTable table;
  Pair idle = socketPair();
  ConnectionTable::Member waiting(&table, idle.ours.get());
  EXPECT_FALSE(table.slowestServing());
  EXPECT_FALSE(table.shedSlowestServing());
  EXPECT_FALSE(waiting.shed());
}

sockaddr_storage addressOf(const char* ip) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, ip, &v4.sin_addr), 1);
  sockaddr_storage storage{};
  std::memcpy(&storage, &v4, sizeof v4);
  return storage;
}

TEST(DescriptorGuardShedding, ShedsAServedConnectionOnlyForAnAddressBelowItsEvenShare) {
  // A limit of 4, all served: three from 10.0.0.1, one from 10.0.0.2. Each case: who comes
  // next, and whether it gets in by shedding one.
  struct Case {
    const char* from;
    bool admitted;
  };
  const Case cases[] = {
      {"10.0.0.1", false},  // holds 3, past 4 among its 2 addresses: it would shed itself back
      {"10.0.0.2", true},   // holds 1
      {"10.0.0.3", true},   // holds none
  };
  for (const Case& c : cases) {
    ConnectionTable table;
    server::DescriptorGuard guard({&table}, 4, std::nullopt, /*shedServing=*/true);
    std::vector<server::DescriptorGuard::Admission> admissions;
    std::vector<Pair> pairs;
    std::vector<std::unique_ptr<ConnectionTable::Member>> members;
    for (const char* holder : {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"}) {
      auto admitted =
          guard.admit(addressOf(holder), static_cast<std::int64_t>(admissions.size() + 1));
      ASSERT_TRUE(admitted);
      admissions.push_back(std::move(*admitted));
      pairs.push_back(socketPair());
      members.push_back(std::make_unique<ConnectionTable::Member>(&table, pairs.back().ours.get()));
      members.back()->serving();
    }
    const auto next = guard.admit(addressOf(c.from), 5);
    EXPECT_EQ(next.has_value(), c.admitted) << c.from;
    EXPECT_EQ(table.closing(), c.admitted ? 1u : 0u) << c.from;
  }
}

}  // namespace
