// Tests of the peer graphs p2p-net builds and of the hand-written topology format.
#include "tools/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <queue>

namespace {

using tools::Shape;
using tools::Topology;
using tools::TopologyShape;

// Why a reading failed; "" for one that succeeded.
template <typename T>
std::string errorOf(const base::Result<T>& result) {
  // Reads the message only from a failed result. The tests compare this string with "" before they
  // assert success, so a failure prints the parser's reason and not just "false".
  return result ? std::string() : result.failure().message();
}

// True when every server reaches every other along peer links.
bool connected(const Topology& t) {
  // A breadth-first search from server 0; the graph must hold at least one server, since seen[0]
  // is set unasked. Reaching all servers from 0 settles every other pair only where links go both
  // ways, so callers check symmetric() as well. A server is marked when it is queued, not when it
  // is taken out, so none is queued twice.
  std::vector<bool> seen(t.size(), false);
  std::queue<int> next;
  next.push(0);
  seen[0] = true;
  while (!next.empty()) {
    int u = next.front();
    next.pop();
    for (int v : t[static_cast<std::size_t>(u)]) {
      if (!seen[static_cast<std::size_t>(v)]) {
        seen[static_cast<std::size_t>(v)] = true;
        next.push(v);
      }
    }
  }
  return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

// Asks for exactly one link back, so a peer listed twice fails as well as a missing return link. A
// server linked to itself would pass, which is why the random test looks for that separately.
bool symmetric(const Topology& t) {
  for (std::size_t u = 0; u < t.size(); ++u) {
    for (int v : t[u]) {
      const auto& back = t[static_cast<std::size_t>(v)];
      if (std::count(back.begin(), back.end(), static_cast<int>(u)) != 1) return false;
    }
  }
  return true;
}

TEST(Topology, FixedShapes) {
  struct Case {
    Shape shape;
    int count;
    Topology expected;
  };
  // The edge cases are a lone server, whose graph is one empty list and not an empty graph, and a
  // ring of 2, where closing the chain must not list the same peer twice.
  const Case cases[] = {
      {Shape::chain, 1, {{}}},      {Shape::chain, 3, {{1}, {0, 2}, {1}}},
      {Shape::ring, 2, {{1}, {0}}}, {Shape::ring, 4, {{1, 3}, {0, 2}, {1, 3}, {0, 2}}},
      {Shape::star, 1, {{}}},       {Shape::star, 4, {{1, 2, 3}, {0}, {0}, {0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::buildTopology({c.shape, 2}, c.count, 0), c.expected)
        << tools::topologyName({c.shape, 2}) << " of " << c.count;
  }
}

TEST(Topology, RandomIsConnectedWithTheDegreeAndFollowsTheSeed) {
  struct Case {
    int count;
    int degree;
  };
  // Case{6, 9} asks for more peers than exist: min(9, 5) = 5, so each server must be linked to all
  // others. Case{1, 2} comes down to 0 peers, and Case{5, 1} needs no more than a spanning tree.
  for (Case c : {Case{1, 2}, Case{2, 3}, Case{5, 1}, Case{10, 3}, Case{30, 4}, Case{6, 9}}) {
    for (std::uint64_t seed : {1u, 2u, 99u}) {
      Topology t = tools::buildTopology({Shape::random, c.degree}, c.count, seed);
      // Fatal on a mismatch, because connected() below reads server 0 without checking that there
      // is one.
      ASSERT_EQ(t.size(), static_cast<std::size_t>(c.count));
      EXPECT_TRUE(connected(t));
      EXPECT_TRUE(symmetric(t));
      for (std::size_t u = 0; u < t.size(); ++u) {
        const auto& peers = t[u];
        EXPECT_GE(peers.size(), static_cast<std::size_t>(std::min(c.degree, c.count - 1)));
        EXPECT_TRUE(std::is_sorted(peers.begin(), peers.end()));
        EXPECT_EQ(std::count(peers.begin(), peers.end(), static_cast<int>(u)), 0);
      }
      EXPECT_EQ(t, tools::buildTopology({Shape::random, c.degree}, c.count, seed));
    }
  }
  // The generator's sequence does not depend on the standard library, so this comparison comes out
  // the same on every run.
  EXPECT_NE(tools::buildTopology({Shape::random, 2}, 20, 1),
            tools::buildTopology({Shape::random, 2}, 20, 2));
}

TEST(Topology, ShapeTexts) {
  struct Case {
    const char* text;
    Shape shape;
    int degree;
  };
  for (Case c :
       {Case{"chain", Shape::chain, 2}, Case{"ring", Shape::ring, 2}, Case{"star", Shape::star, 2},
        Case{"random", Shape::random, 2}, Case{"random:5", Shape::random, 5}}) {
    auto result = tools::parseTopologyShape(c.text);
    EXPECT_EQ(errorOf(result), "") << c.text;
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(result->shape, c.shape) << c.text;
    EXPECT_EQ(result->degree, c.degree) << c.text;
  }
  // 0 and 1001 lie just outside the range 1 to kMaxServers. A degree after a shape other than
  // random is refused, not ignored.
  for (const char* bad : {"", "Chain", "chain:2", "mesh", "random:", "random:0", "random:-1",
                          "random:x", "random:1001"}) {
    const auto result = tools::parseTopologyShape(bad);
    EXPECT_FALSE(result) << bad;
    EXPECT_NE(errorOf(result), "") << bad;
  }
}

TEST(Topology, FileGivesPeersAsWritten) {
  auto result = tools::parseTopologyFile(
      "# a small network\n"
      "0: 1 2\n"
      "\n"
      "  2 :3,1   # forwards to 3 first\r\n"
      "1:\n");
  EXPECT_EQ(errorOf(result), "");
  ASSERT_TRUE(result);
  // Server 3 has no line of its own but is named as a peer, so the graph has four lists. Server 2
  // keeps 3 before 1: the order written is the order of forwarding.
  EXPECT_EQ(*result, (Topology{{1, 2}, {}, {3, 1}, {}}));
  EXPECT_EQ(tools::parseTopologyFile("0:").valueOr({}), (Topology{{}}));
}

TEST(Topology, FileErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "no server in the file"},
      {"# only a comment\n", "no server in the file"},
      {"0 1 2\n", "line 1: expected 'SERVER: PEER PEER ...'"},
      {"0: 1\nx: 0\n", "line 2: 'x' is not a server index"},
      {"0: 1 -2\n", "line 1: '-2' is not a server index"},
      {"0: 1000\n", "line 1: '1000' is not a server index"},
      {"0: 1\n1: 1\n", "line 2: server 1 lists itself"},
      {"0: 1 1\n", "line 1: peer 1 listed twice"},
      {"0: 1\n\n0: 2\n", "line 3: server 0 given twice"},
  };
  for (const auto& c : cases) {
    auto result = tools::parseTopologyFile(c.text);
    // Looks for the text anywhere in the message, so words around it do not break the test.
    EXPECT_NE(errorOf(result).find(c.error), std::string::npos)
        << c.text << "-> '" << errorOf(result) << "'";
    EXPECT_FALSE(result);
  }
}

}  // namespace
