// Tests of a pod's configuration: the peer graphs, the ordinal in a name, the file's text.
#include "deploy/pod_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server/config.hpp"

namespace deploy {
namespace {

// The refused texts fail at different points: "random:0" parses but is below 1, "random:" leaves
// an empty number, "random:x" has no digits, and "ring" and the empty text match neither form. For
// these rows shape and degree are fillers that the loop does not compare.
TEST(PeerChoiceTest, EachText) {
  struct Case {
    const char* text;
    bool ok;
    PeerChoice::Shape shape;
    int degree;
  } cases[] = {
      {"chords", true, PeerChoice::Shape::chords, 0},
      {"random:3", true, PeerChoice::Shape::random, 3},
      {"random:0", false, {}, 0},
      {"random:", false, {}, 0},
      {"random:x", false, {}, 0},
      {"ring", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PeerChoiceResult got = parsePeerChoice(c.text);
    EXPECT_EQ(got.ok(), c.ok) << (got ? std::string() : got.failure().message());
    if (!c.ok) {
      EXPECT_FALSE(got.failure().message().empty());
      // A refused text has no value to look at, so the shape and degree checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->shape, c.shape);
    EXPECT_EQ(got->degree, c.degree);
  }
}

// Each bad name breaks one rule for a count of 5: 5 is past the last ordinal 4, "server" has no
// dash, "server-" has no number, "-1" has no base, "x" is no number, and from_chars does not take
// the '+'.
TEST(OrdinalTest, NumberAfterTheLastDash) {
  EXPECT_EQ(parseOrdinal("server-0", 5)->index, 0);
  EXPECT_EQ(parseOrdinal("p2p-server-4", 5)->index, 4);
  EXPECT_EQ(parseOrdinal("p2p-server-4", 5)->base, "p2p-server");
  for (const char* bad : {"server-5", "server", "server-", "-1", "server-x", "server-+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseOrdinal(bad, 5));
  }
}

// Peers are compared as lists, so their order counts: next, previous, then the chords. For 3 of 5
// that is 4, 2, then 3+2=5, which wraps to 0; step 4 gives 7, which wraps to 2 and is dropped as
// already listed. For 9 of 16 the last step, 8, gives 17, which wraps to 1.
TEST(PeersOfTest, ChordsRingThenPowersOfTwo) {
  struct Case {
    int index, count;
    std::vector<int> peers;
  } cases[] = {
      {0, 1, {}},
      {0, 2, {1}},
      {0, 5, {1, 4, 2}},
      {3, 5, {4, 2, 0}},
      {0, 16, {1, 15, 2, 4, 8}},
      {9, 16, {10, 8, 11, 13, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " of " << c.count);
    // The empty braces make a default PeerChoice, which is chords.
    EXPECT_EQ(peersOf(c.index, c.count, {}), c.peers);
  }
}

TEST(PeersOfTest, RandomGivesEveryServerTheDegreeAndLinksBothWays) {
  const PeerChoice choice{PeerChoice::Shape::random, 3};
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    const std::vector<int> peers = peersOf(i, kCount, choice);
    // The degree is a lower bound, so a server may have more than 3 peers and the size is not
    // compared for equality.
    EXPECT_GE(peers.size(), 3u);
    // A set drops duplicates, so equal sizes mean that no peer is listed twice.
    EXPECT_EQ(std::set<int>(peers.begin(), peers.end()).size(), peers.size());
    for (int peer : peers) {
      EXPECT_NE(peer, i);
      // Asks for the peer's own list by a separate call, as another pod would. Finding i in it
      // shows that both calls drew the same graph and that its links run both ways.
      const std::vector<int> back = peersOf(peer, kCount, choice);
      EXPECT_NE(std::find(back.begin(), back.end(), i), back.end()) << i << " and " << peer;
    }
  }
}

// Compares the whole text, so key order, indentation and the final newline are fixed too. Server 3
// of 5 has the peers 4, 2 and 0, in that order; the domain goes into the peers' names as well,
// before the port.
TEST(PodConfigTest, HostNamesWithDomainPortMetricsAndStore) {
  const PodNetwork network{5, {}, "p2p", "8001", "0.0.0.0:9464", "store.db"};
  EXPECT_EQ(podConfig({"server", 3}, network),
            "{\n"
            "    \"hostname\": \"server-3.p2p\",\n"
            "    \"port\": \"8001\",\n"
            "    \"peers\": [\n"
            "        \"server-4.p2p:8001\",\n"
            "        \"server-2.p2p:8001\",\n"
            "        \"server-0.p2p:8001\"\n"
            "    ],\n"
            "    \"metrics\": \"0.0.0.0:9464\",\n"
            "    \"store\": \"store.db\"\n"
            "}\n");
}

// "metrics" and "store" appear only when given, each on its own.
TEST(PodConfigTest, MetricsAndStoreOnlyWhenGiven) {
  // The head stops right after the peers, without a newline or comma, because the tail decides
  // what follows: a comma and another key, or the closing brace. One server with no domain gives
  // the bare host name and an empty peer list.
  constexpr const char* kHead =
      "{\n    \"hostname\": \"server-0\",\n    \"port\": \"8001\",\n    \"peers\": []";
  struct Case {
    const char* metrics;
    const char* store;
    const char* tail;
  } cases[] = {
      {"", "", "\n}\n"},
      {"0.0.0.0:9464", "", ",\n    \"metrics\": \"0.0.0.0:9464\"\n}\n"},
      {"", "data/store.db", ",\n    \"store\": \"data/store.db\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "metrics '" << c.metrics << "', store '" << c.store << "'");
    EXPECT_EQ(podConfig({"server", 0}, {1, {}, "", "8001", c.metrics, c.store}),
              std::string(kHead) + c.tail);
  }
}

// The configuration of a server found by name: its own name, no peer and no count, and one
// the server reads as it is meant (the same "discover" and "store"; "peer_key" unknown to
// it until it reads the key, and ignored).
TEST(PodConfigTest, DiscoveredNetworkNamesOnlyTheServerItself) {
  const DiscoveredNetwork network{
      "p2p", 4, 30, "p2p", "8001", "0.0.0.0:9464", "store.db", "/etc/p2p/peer-key/key"};
  const std::string text = discoveredConfig("server-7", network);
  EXPECT_EQ(text,
            "{\n"
            "    \"hostname\": \"server-7.p2p\",\n"
            "    \"port\": \"8001\",\n"
            "    \"peers\": [],\n"
            "    \"discover\": {\n"
            "        \"name\": \"p2p\",\n"
            "        \"degree\": 4,\n"
            "        \"every\": 30\n"
            "    },\n"
            "    \"metrics\": \"0.0.0.0:9464\",\n"
            "    \"store\": \"store.db\",\n"
            "    \"peer_key\": \"/etc/p2p/peer-key/key\"\n"
            "}\n");
  // Feeds the text to the server's own decoder, so a key renamed on one side alone shows up here
  // and not only in the comparison above.
  const server::ConfigResult read = server::decodeConfig(text);
  // Must be an ASSERT: the lines below dereference the result, which holds no configuration after
  // a failure.
  ASSERT_TRUE(read) << read.failure().message();
  EXPECT_EQ(read->Discover, (server::Discovery{"p2p", "", 4, 30}));
  EXPECT_EQ(read->Store, "store.db");
  EXPECT_EQ(read->Hostname, "server-7.p2p");
}

}  // namespace
}  // namespace deploy
