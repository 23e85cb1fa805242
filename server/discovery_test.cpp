// The choice of peers among the members found by name: a table of memberships with the
// peers each server takes, and the properties that make the network work as it grows and
// shrinks: every server's peers are members other than itself, the servers agree on one
// graph, and a flood reaches every member from any member.
#include "server/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace server {
namespace {

using asio::ip::make_address;

std::vector<asio::ip::address> addressesOf(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const std::string& text : texts) out.push_back(make_address(text));
  return out;
}

// 10.0.0.1 ... 10.0.0.count, in an order that is not theirs.
std::vector<std::string> members(int count) {
  std::vector<std::string> out;
  for (int i = count; i >= 1; --i) out.push_back("10.0.0." + std::to_string(i));
  return out;
}

TEST(DiscoveryTest, PeersAreTheRingStepsFromTheServersPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> resolved;
    std::vector<std::string> own;
    std::size_t degree;
    std::size_t members;
    std::vector<std::string> peers;
  };
  const std::vector<Case> cases = {
      {"alone", {"10.0.0.1"}, {"10.0.0.1"}, 4, 1, {}},
      {"two", {"10.0.0.2", "10.0.0.1"}, {"10.0.0.1"}, 4, 2, {"10.0.0.2:8001"}},
      {"ring and chords of five",
       members(5),
       {"127.0.0.1", "10.0.0.1"},
       4,
       5,
       {"10.0.0.2:8001", "10.0.0.5:8001", "10.0.0.3:8001", "10.0.0.4:8001"}},
      {"degree bounds the peers",
       members(8),
       {"10.0.0.4"},
       2,
       8,
       {"10.0.0.5:8001", "10.0.0.3:8001"}},
      {"ordered by address, not text",
       {"10.0.0.10", "10.0.0.9", "10.0.0.2"},
       {"10.0.0.9"},
       1,
       3,
       {"10.0.0.10:8001"}},
      {"repeats and the mapped form are one member",
       {"10.0.0.1", "::ffff:10.0.0.2", "10.0.0.2", "10.0.0.1"},
       {"10.0.0.1"},
       4,
       2,
       {"10.0.0.2:8001"}},
      {"not a member: the first ones",
       members(5),
       {"192.0.2.1"},
       2,
       5,
       {"10.0.0.1:8001", "10.0.0.2:8001"}},
      {"IPv6 in brackets", {"fd00::1", "fd00::2"}, {"fd00::2"}, 4, 2, {"[fd00::1]:8001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiscoveredPeers chosen =
        choosePeers(addressesOf(c.resolved), addressesOf(c.own), "8001", c.degree);
    EXPECT_EQ(chosen.members, c.members);
    EXPECT_EQ(chosen.peers, c.peers);
  }
}

// Every member's peers, by member, when each sees all of them.
std::vector<std::vector<std::size_t>> graphOf(int count, std::size_t degree) {
  const std::vector<std::string> all = members(count);
  std::vector<std::string> sorted;
  for (int i = 1; i <= count; ++i) sorted.push_back("10.0.0." + std::to_string(i));
  std::vector<std::vector<std::size_t>> graph;
  for (const std::string& self : sorted) {
    const DiscoveredPeers chosen = choosePeers(addressesOf(all), addressesOf({self}), "1", degree);
    std::vector<std::size_t> peers;
    for (const std::string& peer : chosen.peers) {
      const std::string address = peer.substr(0, peer.rfind(':'));
      const auto at = std::find(sorted.begin(), sorted.end(), address);
      EXPECT_NE(at, sorted.end()) << peer << " is no member";
      EXPECT_NE(address, self) << "a server took itself";
      peers.push_back(static_cast<std::size_t>(at - sorted.begin()));
    }
    graph.push_back(peers);
  }
  return graph;
}

// The hops a flood needs from `from` to reach every member; -1 when one stays unreached.
int hopsToAll(const std::vector<std::vector<std::size_t>>& graph, std::size_t from) {
  std::vector<int> hops(graph.size(), -1);
  hops[from] = 0;
  std::deque<std::size_t> next{from};
  while (!next.empty()) {
    const std::size_t at = next.front();
    next.pop_front();
    for (const std::size_t peer : graph[at]) {
      if (hops[peer] >= 0) continue;
      hops[peer] = hops[at] + 1;
      next.push_back(peer);
    }
  }
  if (std::find(hops.begin(), hops.end(), -1) != hops.end()) return -1;
  return *std::max_element(hops.begin(), hops.end());
}

TEST(DiscoveryTest, EveryMembershipGivesAConnectedGraphOfBoundedDegree) {
  for (const std::size_t degree : {1u, 2u, 4u}) {
    for (int count = 1; count <= 40; ++count) {
      SCOPED_TRACE("degree " + std::to_string(degree) + ", members " + std::to_string(count));
      const auto graph = graphOf(count, degree);
      for (const auto& peers : graph) {
        EXPECT_EQ(peers.size(), std::min<std::size_t>(degree, static_cast<std::size_t>(count) - 1));
        EXPECT_EQ(std::set<std::size_t>(peers.begin(), peers.end()).size(), peers.size());
      }
      for (std::size_t from = 0; from < graph.size(); ++from) {
        const int hops = hopsToAll(graph, from);
        EXPECT_GE(hops, 0) << "a member unreached from " << from;
        // TTL 7 reaches every member of a network of 3 to 8 with the default degree.
        if (degree == 4 && count <= 8) {
          EXPECT_LE(hops, 7);
        }
      }
    }
  }
}

}  // namespace
}  // namespace server
