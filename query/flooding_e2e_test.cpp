// End-to-end tests of query flooding: real server processes on loopback ports, each in a
// folder of its own with its own config.json, joined into small networks, and fake peers
// played by the test that record the forwarded queries and answer as each test needs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_peer.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakePeer;
using testing_support::occurrences;
using testing_support::TestServer;

// Largest peer reply, in bytes, that a server still passes on; ReplyBeyondLimitAddsNothing tries
// exactly this size and one byte more.
constexpr std::size_t kReplyLimit = std::size_t{64} * 1024 * 1024;

// The four entries of one query that passes the message table, for the id and sender given.
std::string holdEntries(std::string_view id, std::string_view sender) {
  // The newline closes each entry, so a search for sender "c" does not also count the entries of a
  // sender such as "c1".
  std::string tail = std::string(id) + " " + std::string(sender) + "\n";
  return "Bloqueando mensages by " + tail + "Liberado mensages by " + tail +
         "Bloqueando mensages by " + tail + "Liberado mensages by " + tail;
}

// Reads the system clock rather than a steady one, because the result is compared with a counter
// that another process took from its own start time.
std::uint64_t microsecondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string escapeRegex(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

using Network = std::vector<std::unique_ptr<TestServer>>;

// Starts one server for each entry of `peerLists`; entry i lists, in order, the indices of
// the servers that server i has as peers. A server that does not start fails the test.
Network startNetwork(const std::vector<std::vector<std::size_t>>& peerLists) {
  // Every server object exists before the first one starts, since a peer list may name a server
  // with a higher index, as any cycle does.
  Network network;
  while (network.size() < peerLists.size()) network.push_back(std::make_unique<TestServer>());
  for (std::size_t i = 0; i < peerLists.size(); ++i) {
    std::vector<std::string> peers;
    for (std::size_t j : peerLists[i]) peers.push_back(network[j]->address());
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is only
    // recorded here. Callers check HasFailure() before they use the network.
    EXPECT_TRUE(network[i]->start(peers));
  }
  return network;
}

TEST(QueryFloodingE2E, QueryWithoutHopsAnswersLocallyAfterTwoHolds) {
  FakePeer peer(FakePeer::reply("x:1\n"));
  TestServer server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");
  server.share("10.0.0.2", "7000", "b.txt");

  // "0" itself never enters the message table: the same request is answered again.
  EXPECT_EQ(server.ask("query 0 c 0 a.txt"), "10.0.0.1:7000\n");
  EXPECT_EQ(server.ask("query 0 c 0 a.txt"), "10.0.0.1:7000\n");

  // The peer is listed and would answer x:1, so only the hop count of 0 keeps it from being asked.
  EXPECT_EQ(peer.requests().size(), 0u);
  const std::string entries = server.entries();
  // Each request writes the four entries in one unbroken run, so two requests give two
  // occurrences.
  EXPECT_EQ(occurrences(entries, holdEntries("0", "c")), 2u) << entries;
  EXPECT_EQ(occurrences(entries, "Connecting to:"), 0u) << entries;
}

TEST(QueryFloodingE2E, ForwardedLineCarriesNewIdThisServerAndOneHopLess) {
  // Taken before the server is even constructed, so that its start time cannot fall below this
  // bound.
  const std::uint64_t before = microsecondsSinceEpoch();
  TestServer server;
  // What the log held when the peer had the line.
  std::mutex seenMutex;
  std::vector<std::string> seen;  // guarded by seenMutex
  // The handler reads the server's log while the exchange is still open. The peer is declared
  // after the server, the mutex and the vector, so it is destroyed before the things its handler
  // refers to.
  FakePeer peer([&](const std::string&) {
    std::lock_guard lock(seenMutex);
    seen.push_back(server.log());
    return FakePeer::close();
  });
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");

  EXPECT_EQ(server.ask("query 0 c 2 a.txt"), "10.0.0.1:7000\n");
  EXPECT_EQ(server.ask("query 0 c 2 a.txt"), "10.0.0.1:7000\n");
  const std::uint64_t after = microsecondsSinceEpoch();

  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string self = escapeRegex(server.address());
  // The server's address appears twice: first as the prefix of the new id, then as the sender,
  // which replaces "c". The hop count 2 has become 1, and the only group captures the id's
  // counter.
  const std::regex line("query " + self + ":([0-9]+) " + self + " 1 a\\.txt");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(requests[0], match, line)) << requests[0];
  // Copied out now because the same match object is filled again for the second request.
  const std::uint64_t first = std::stoull(match[1].str());
  // The counter of a run starts at its start time in microseconds.
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  ASSERT_TRUE(std::regex_match(requests[1], match, line)) << requests[1];
  EXPECT_EQ(std::stoull(match[1].str()), first + 1);

  // Read when the peer had the line: the command and the connecting entry come first, the
  // latter on the line after its date prefix.
  std::lock_guard lock(seenMutex);
  ASSERT_EQ(seen.size(), 2u);
  const std::string id = server.address() + ":" + std::to_string(first);
  // The hold entries carry the id and sender the client gave, 0 and c, while the command logged
  // after them already carries the new id and this server's address.
  const std::string expected = holdEntries("0", "c") + "query " + id + " " + server.address() +
                               " 1 a.txt\n\n Connecting to: " + peer.address() + " \n";
  EXPECT_NE(testing_support::stripLogPrefixes(seen[0]).find(expected), std::string::npos)
      << seen[0];
  // The check above works on text without its date prefixes, so the raw log is searched here for
  // the prefix and the line break after it.
  const std::regex connecting(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n Connecting to: )" +
                              escapeRegex(peer.address()) + " \n");
  EXPECT_TRUE(std::regex_search(seen[0], connecting)) << seen[0];
}

// Checks that a failing peer adds nothing and does not keep later peers from being asked, and that
// reply bytes pass through as they came: "half" gets no newline added.
TEST(QueryFloodingE2E, PeerRepliesFollowLocalLinesInPeerOrder) {
  enum class Kind { answer, closeEarly, unreachable };
  struct PeerPlan {
    Kind kind;
    std::string reply;
  };
  struct Case {
    const char* name;
    std::vector<PeerPlan> peers;
    // What must follow the server's own line in the reply.
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"answers", {{Kind::answer, "x:1\n"}}, "x:1\n"},
      {"bytes without newline", {{Kind::answer, "half"}}, "half"},
      {"closes without answering", {{Kind::closeEarly, ""}}, ""},
      {"two peers", {{Kind::answer, "p:1\n"}, {Kind::answer, "p:2\n"}}, "p:1\np:2\n"},
      {"unreachable first", {{Kind::unreachable, ""}, {Kind::answer, "x:1\n"}}, "x:1\n"},
      {"closing first", {{Kind::closeEarly, ""}, {Kind::answer, "y:2\n"}}, "y:2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakePeer>> fakes;
    std::vector<std::string> peers;
    for (const PeerPlan& plan : c.peers) {
      if (plan.kind == Kind::unreachable) {
        // No fake is made for this kind, so nothing is expected to listen on the port and `fakes`
        // can be shorter than `peers`.
        peers.push_back("127.0.0.1:" + std::to_string(testing_support::freePort()));
        continue;
      }
      fakes.push_back(std::make_unique<FakePeer>(
          plan.kind == Kind::answer ? FakePeer::reply(plan.reply) : FakePeer::close()));
      peers.push_back(fakes.back()->address());
    }
    TestServer server;
    ASSERT_TRUE(server.start(peers));
    server.share("10.0.0.1", "7000", "a.txt");

    EXPECT_EQ(server.ask("query 0 c 2 a.txt"), "10.0.0.1:7000\n" + c.tail);
    for (const auto& fake : fakes) EXPECT_EQ(fake->requests().size(), 1u);
    const std::string entries = server.entries();
    // The unreachable peer is included: its connecting entry is written before the attempt, so it
    // appears even though the connection fails.
    for (const std::string& peer : peers) {
      EXPECT_NE(entries.find("\n Connecting to: " + peer + " \n"), std::string::npos) << entries;
    }
  }
}

// A reply over the limit is dropped whole, not cut down to the limit, and the server's own line
// still reaches the client.
TEST(QueryFloodingE2E, ReplyBeyondLimitAddsNothing) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case& c : {Case{kReplyLimit, true}, Case{kReplyLimit + 1, false}}) {
    SCOPED_TRACE(c.size);
    FakePeer peer(FakePeer::reply(std::string(c.size, 'x')));
    TestServer server;
    ASSERT_TRUE(server.start({peer.address()}));
    server.share("10.0.0.1", "7000", "a.txt");

    const std::string local = "10.0.0.1:7000\n";
    auto reply = server.ask("query 0 c 1 a.txt", 30s);
    ASSERT_TRUE(reply.has_value());
    // The local line has 14 bytes, so the sizes expected are 67108878 for the reply at the limit
    // and 14 for the one past it. Comparing the size and the start keeps a failure from printing
    // 64 MiB.
    EXPECT_EQ(reply->size(), local.size() + (c.kept ? c.size : 0));
    EXPECT_EQ(reply->compare(0, local.size(), local), 0);
  }
}

TEST(QueryFloodingE2E, SeenIdGetsEmptyReplyAfterOneHold) {
  FakePeer peer(FakePeer::reply("x:1\n"));
  TestServer server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "f");

  EXPECT_EQ(server.ask("query dup-7 c 1 f"), "10.0.0.1:7000\nx:1\n");
  // An empty reply is not the same as no reply: ask() returns an optional, and an optional without
  // a value does not equal "".
  EXPECT_EQ(server.ask("query dup-7 c 1 f"), "");

  // An id that is not "0" travels on unchanged.
  EXPECT_EQ(peer.requests(), std::vector<std::string>{"query dup-7 " + server.address() + " 0 f"});
  const std::string entries = server.entries();
  // The first request writes two entries of each kind. The repeat adds one "Bloqueando" entry and
  // no "Liberado" entry, which gives 3 and 2.
  EXPECT_EQ(occurrences(entries, "Bloqueando mensages by dup-7 c\n"), 3u) << entries;
  EXPECT_EQ(occurrences(entries, "Liberado mensages by dup-7 c\n"), 2u) << entries;
}

// A hop count that is not a number or is negative acts like 0: the local answer comes back and no
// peer is asked. The last case has a hop left but no file name, and gets an empty reply without
// being forwarded.
TEST(QueryFloodingE2E, NoHopsLeftForwardsNothing) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"query 0 c 0 a.txt", "10.0.0.1:7000\n"},
      {"query 0 c x a.txt", "10.0.0.1:7000\n"},
      {"query 0 c -1 a.txt", "10.0.0.1:7000\n"},
      {"query 0 c 1", ""},
  };
  FakePeer peer(FakePeer::reply("x:1\n"));
  TestServer server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(server.ask(c.request), c.reply);
    EXPECT_EQ(peer.requests().size(), 0u);
  }
}

// The sender is compared with the configured peer addresses as text, without resolving names.
// Nothing is shared on the server, so each reply consists of the peers' lines alone.
TEST(QueryFloodingE2E, PeerNamedAsSenderIsNotAsked) {
  FakePeer first(FakePeer::reply("f:1\n"));
  FakePeer second(FakePeer::reply("f:2\n"));
  TestServer server;
  ASSERT_TRUE(server.start({first.address(), second.address()}));
  struct Case {
    std::string sender;
    std::string tail;
  };
  const std::string firstPort = first.address().substr(first.address().find(':') + 1);
  const Case cases[] = {
      {first.address(), "f:2\n"},
      {second.address(), "f:1\n"},
      {"localhost:" + firstPort, "f:1\nf:2\n"},  // the same peer in other words is asked
      {"c", "f:1\nf:2\n"},
  };
  // Every case can use the same server because id 0 gets a new id each time; a fixed id would be
  // answered with an empty reply from the second case on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(server.ask("query 0 " + c.sender + " 1 a.txt"), c.tail);
  }
}

// Peers are asked one after the other, and the outcome depends on that order. A asks B with 1 hop
// left and B asks C with 0, so C answers but may not forward. When A then asks C with 1 hop, C
// already knows the id. Had A asked C first, D would have been reached too.
TEST(QueryFloodingE2E, FourServersAnswerDepthFirstOncePerServer) {
  // A lists B then C, B lists C, C lists D.
  Network net = startNetwork({{1, 2}, {2}, {3}, {}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const TestServer& a = *net[0];
  const TestServer& b = *net[1];
  const TestServer& c = *net[2];
  const TestServer& d = *net[3];
  c.share("10.0.0.3", "7000", "f.txt");
  d.share("10.0.0.4", "7000", "f.txt");

  EXPECT_EQ(a.ask("query 0 c 2 f.txt", 5s), "10.0.0.3:7000\n");

  // C is reached through B with no hops left, then asked by A and finds the id.
  const std::string bEntries = b.entries();
  const std::regex viaB("query " + escapeRegex(a.address()) + ":[0-9]+ " +
                        escapeRegex(b.address()) + " 0 f\\.txt\n");
  EXPECT_TRUE(std::regex_search(bEntries, viaB)) << bEntries;
  const std::string cEntries = c.entries();
  // Two entries of each kind come from B's request, which C answers, and one more "Bloqueando"
  // from A's, which finds the id. The pattern leaves out the sender because the two requests name
  // different ones.
  EXPECT_EQ(occurrences(cEntries, "Bloqueando mensages by "), 3u) << cEntries;
  EXPECT_EQ(occurrences(cEntries, "Liberado mensages by "), 2u) << cEntries;
  EXPECT_EQ(occurrences(cEntries, "Connecting to:"), 0u) << cEntries;
  const std::string dEntries = d.entries();
  EXPECT_EQ(occurrences(dEntries, "mensages by"), 0u) << dEntries;
  EXPECT_EQ(occurrences(dEntries, "query "), 0u) << dEntries;
}

TEST(QueryFloodingE2E, ChainsAndCyclesAnswerEachNodeOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> peers;
    std::size_t holder;
    const char* ttl;
    const char* reply;
  };
  // In the chain, server 2 is two hops from server 0: a count of 2 reaches it with 0 left, while 1
  // stops at server 1. In the cycles the query can come back to a server that has seen it; that
  // server must reply with nothing, or the line would appear twice.
  const std::vector<Case> cases = {
      {"chain", {{1}, {2}, {}}, 2, "2", "10.0.0.9:7000\n"},
      {"chain, hops to spare", {{1}, {2}, {}}, 2, "9", "10.0.0.9:7000\n"},
      {"chain, one hop short", {{1}, {2}, {}}, 2, "1", ""},
      {"cycle", {{1}, {2}, {0}}, 2, "9", "10.0.0.9:7000\n"},
      {"cycle back to the asked server", {{1}, {2}, {0}}, 0, "9", "10.0.0.9:7000\n"},
      {"both ways round", {{1, 2}, {2, 0}, {0, 1}}, 2, "9", "10.0.0.9:7000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network net = startNetwork(c.peers);
    // HasFailure() covers the whole test so far, so a wrong reply in an earlier case also ends the
    // loop here.
    ASSERT_FALSE(::testing::Test::HasFailure());
    net[c.holder]->share("10.0.0.9", "7000", "f.txt");
    EXPECT_EQ(net[0]->ask("query 0 c " + std::string(c.ttl) + " f.txt", 5s), c.reply);
  }
}

// A server that began its ids anew at a fixed number would repeat them after a restart, and its
// peer would take them for seen and reply with nothing.
TEST(QueryFloodingE2E, RestartedServerIsAnsweredInFull) {
  Network net = startNetwork({{1}, {}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  TestServer& a = *net[0];
  const TestServer& b = *net[1];
  b.share("10.0.0.2", "7000", "f");

  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");
  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");
  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");

  // B saw four distinct ids from A, the second run's all above the first run's.
  const std::string entries = b.entries();
  const std::regex held("Liberado mensages by " + escapeRegex(a.address()) + ":([0-9]+) " +
                        escapeRegex(a.address()) + "\n");
  std::vector<std::uint64_t> counters;
  // The iterator refers to `entries` and `held`, so both must be named objects that outlive the
  // loop.
  for (auto it = std::sregex_iterator(entries.begin(), entries.end(), held);
       it != std::sregex_iterator(); ++it) {
    counters.push_back(std::stoull((*it)[1].str()));
  }
  ASSERT_EQ(counters.size(), 8u) << entries;  // two entries per id
  // Each id fills two neighbouring places: 0 and 1 hold the first id, 2 and 3 the second, 4 to 7
  // the two ids made after the restart. Places 0 and 2 therefore differ by one, as do 4 and 6.
  EXPECT_EQ(counters[2], counters[0] + 1);
  EXPECT_EQ(counters[6], counters[4] + 1);
  EXPECT_GT(counters[4], counters[2]);
}

TEST(QueryFloodingE2E, ManyConcurrentQueriesAllAnsweredInFull) {
  // Each server lists the next two round the ring.
  Network net = startNetwork({{1, 2}, {2, 0}, {0, 1}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string ids[] = {"10.0.0.0:7000\n", "10.0.0.1:7000\n", "10.0.0.2:7000\n"};
  for (std::size_t i = 0; i < 3; ++i) {
    net[i]->share("10.0.0." + std::to_string(i), "7000", "common.txt");
  }

  constexpr std::size_t kClients = 50;
  // Holds every client until all 50 threads have arrived, so that the queries overlap. Declared
  // before `replies`, it outlives the futures, whose destructors wait for their threads.
  std::latch go(kClients);
  std::vector<std::future<std::optional<std::string>>> replies;
  for (std::size_t n = 0; n < kClients; ++n) {
    const TestServer* server = net[n % 3].get();
    // The async policy is required: a deferred task would run only when its result is fetched, and
    // the latch would never reach zero.
    replies.push_back(std::async(std::launch::async, [server, n, &go] {
      go.arrive_and_wait();
      return server->ask("query 0 c" + std::to_string(n) + " 2 common.txt", 20s);
    }));
  }
  for (std::size_t n = 0; n < kClients; ++n) {
    SCOPED_TRACE(n);
    // The asked server, then the next one with what it heard from the last one.
    const std::size_t k = n % 3;
    // For n = 4, server 1 is asked. It asks server 2, which asks server 0, so the order is 1, 2,
    // 0. Server 1 then asks server 0 itself, which knows the id and adds nothing.
    const std::string expected = ids[k] + ids[(k + 1) % 3] + ids[(k + 2) % 3];
    // Longer than the 20 s that ask() is given, so a slow query shows up as a wrong reply and not
    // as a hang.
    ASSERT_EQ(replies[n].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(replies[n].get(), expected);
  }
}

TEST(QueryFloodingE2E, WaitingOnSilentPeerLeavesOtherRequestsServed) {
  FakePeer peer(FakePeer::silence());
  TestServer server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");

  // The future is declared after the server, so if an assertion ends the test early, its
  // destructor waits for this thread before the server is destroyed.
  auto held =
      std::async(std::launch::async, [&server] { return server.ask("query 0 c 1 a.txt", 20s); });
  // Once the peer has the line, the first query is known to be waiting, so the requests below
  // really run during that wait.
  ASSERT_EQ(peer.waitForRequests(1).size(), 1u);

  EXPECT_EQ(server.ask("state", 2s),
            "Node ID: 10.0.0.1:7000, IP: 10.0.0.1, Port: 7000\nFiles:\n  a.txt: 1 bytes\n\n");
  EXPECT_EQ(server.ask("query 0 d 0 a.txt", 2s), "10.0.0.1:7000\n");
  // Polls without waiting: the first query must still be open, or the two answers above would
  // prove nothing.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  peer.release();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  // The peer never sent any bytes, so the reply is the local line alone.
  EXPECT_EQ(held.get(), "10.0.0.1:7000\n");
}

}  // namespace
