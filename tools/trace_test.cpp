// Floods read back from logs written as the servers write them.
#include "tools/trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::trace {
namespace {

// Server 0's address, a colon and a counter: originOf must give k0 for it.
constexpr std::string_view kId = "127.0.0.1:8001:1797785216725176";
// Puts the setting that parseLog searches for into each log, so one Liberado entry stands for one
// admitted copy and the counts are not halved.
const std::string kParallel =
    "2026/12/20 16:46:56 Decoded Configuration:\n2026/12/20 16:46:56 {\n"
    "    \"forwarding\": \"parallel\",\n}\n";

// Log entries, each stamped at the second given.
std::string entries(const std::vector<std::pair<int, std::string>>& lines) {
  // The stamp goes only before the first line of each text; further lines within a text must bring
  // their own. Seconds run from 0 to 59, padded to two digits because the parser checks fixed
  // positions.
  std::string out = kParallel;
  for (const auto& [second, text] : lines) {
    out += "2026/12/20 16:47:" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
           " " + text + "\n";
  }
  return out;
}

std::string forward(std::string_view self, int ttl, int peerPort) {
  // Three lines: the stamped query, a stamp with nothing after it, and the unstamped peer line.
  // The parser must carry the forward across the middle one. Its second comes from the first line,
  // so the fixed :00 in the middle does not matter.
  return "query " + std::string(kId) + " " + std::string(self) + " " + std::to_string(ttl) +
         " song.mp3\n2026/12/20 16:47:00 \n Connecting to: 127.0.0.1:" + std::to_string(peerPort) +
         " ";
}
std::string passes(std::string_view sender) {
  // Both entries of a copy that passes. Only the Liberado one is counted as an admission.
  return "Bloqueando mensages by " + std::string(kId) + " " + std::string(sender) +
         "\n2026/12/20 16:47:00 Liberado mensages by " + std::string(kId) + " " +
         std::string(sender);
}
std::string blocked(std::string_view sender) {
  // Without a Liberado entry the copy is not admitted, so with a reply logged it must come out as
  // seen.
  return "Bloqueando mensages by " + std::string(kId) + " " + std::string(sender);
}
std::string replied(int bytes, std::string_view sender, int ttl) {
  // The client's address and the transfer time only hold their places: the parser finds the id,
  // sender and TTL by word position. `sender` and `ttl` must equal those of the asker's forward,
  // or the hop finds no reply. The closing newline leaves an empty line, which is skipped.
  return "Bytes: " + std::to_string(bytes) +
         " Client: 127.0.0.1:40000 Transfer_Time: 12.5µs Command: query " + std::string(kId) + " " +
         std::string(sender) + " " + std::to_string(ttl) + " song.mp3\n";
}

constexpr std::string_view k0 = "127.0.0.1:8001", k1 = "127.0.0.1:8002", k2 = "127.0.0.1:8003",
                           k3 = "127.0.0.1:8004";

// The ring 0-1-2-3-0 all at once from 0 with TTL 3, the file at 2: 0 asks 1 and 3; 1 asks
// 2, which holds the file; 2 and 3 ask each other and both have seen the flood. Server 3
// is frozen in the second case: it logs nothing more, and both its askers give up.
std::vector<ServerLog> ring(bool frozen) {
  std::vector<ServerLog> s(4);
  // The client's query carries the id 0 and TTL 3, while the forwards carry the flood's id and TTL
  // 2. In the frozen case the reply comes at second 9, and standard error names the peer that
  // failed.
  s[0] = {
      std::string(k0),
      entries({{0, "Client connected: 127.0.0.1:42146"},
               {0, "Bloqueando mensages by 0 p2p-client"},
               {0, "Liberado mensages by 0 p2p-client"},
               {0, forward(k0, 2, 8002)},
               {0, forward(k0, 2, 8004)},
               {frozen ? 9 : 0,
                "Bytes: 15 Client: 127.0.0.1:42146 Transfer_Time: 69.7µs Command: query 0 "
                "p2p-client 3 song.mp3\n"}}),
      frozen ? "Server listening on port 8001\npeer 127.0.0.1:8004: read: time budget spent\n" : "",
      "running"};
  s[1] = {std::string(k1),
          entries({{0, passes(k0)}, {0, forward(k1, 1, 8003)}, {0, replied(15, k0, 2)}}), "",
          "running"};
  // The "Node ... added" entry, with its double blank, is what makes server 2 a holder. Server 1's
  // copy passes; server 3's is blocked and answered with 0 bytes.
  s[2] = {std::string(k2),
          entries({{0, "Node 192.0.2.1:7002 added  song.mp3: 4096 bytes"},
                   {0, passes(k1)},
                   {0, forward(k2, 0, 8004)},
                   {0, replied(15, k1, 1)},
                   {0, blocked(k3)},
                   {0, replied(0, k3, 1)}}),
          "", "running"};
  // A frozen server's log ends after the configuration, so it shows no admission, no reply and no
  // forward of its own.
  s[3] = {std::string(k3),
          frozen ? kParallel
                 : entries({{0, passes(k0)},
                            {0, forward(k3, 1, 8003)},
                            {0, blocked(k2)},
                            {0, replied(0, k2, 0)},
                            {0, replied(0, k0, 2)}}),
          "", frozen ? "frozen" : "running"};
  if (frozen) {
    // 2 never hears back from 3 either, and 3 never asks 2.
    s[2].log = entries({{0, "Node 192.0.2.1:7002 added  song.mp3: 4096 bytes"},
                        {0, passes(k1)},
                        {0, forward(k2, 0, 8004)},
                        {3, replied(15, k1, 1)}});
  }
  return s;
}

TEST(TraceTest, ReadsWhoAskedWhomAndHowEachCopyWasAnswered) {
  const std::vector<ServerLog> servers = ring(false);
  // Fatal on a mismatch, since the rest of the test reads the flood with this id.
  ASSERT_EQ(lastFloodId(servers), std::string(kId));
  const Flood flood = traceFlood(servers, kId);
  EXPECT_EQ(flood.origin, 0);
  EXPECT_EQ(flood.ttl, 3);
  EXPECT_EQ(flood.file, "song.mp3");
  EXPECT_EQ(flood.replyBytes, 15);
  EXPECT_EQ(flood.seconds, 0);
  struct Expected {
    int from, to;
    std::int64_t ttl;
    Outcome outcome;
    std::int64_t bytes;
  };
  // The hops come by asker, in server order, not by time. 0 -> 3 is answered with 0 bytes while 2
  // -> 3 is seen with 0 bytes: the difference is whether server 3 admitted the copy, not what it
  // wrote back.
  const Expected expected[] = {
      {0, 1, 2, Outcome::answered, 15}, {0, 3, 2, Outcome::answered, 0},
      {1, 2, 1, Outcome::answered, 15}, {2, 3, 0, Outcome::seen, 0},
      {3, 2, 1, Outcome::seen, 0},
  };
  // Fatal, because the loop below indexes `expected` by hop.
  ASSERT_EQ(flood.hops.size(), std::size(expected));
  for (std::size_t i = 0; i < flood.hops.size(); ++i) {
    SCOPED_TRACE(i);
    const Hop& hop = flood.hops[i];
    EXPECT_EQ(hop.from, expected[i].from);
    EXPECT_EQ(hop.to, expected[i].to);
    EXPECT_EQ(hop.ttl, expected[i].ttl);
    EXPECT_EQ(hop.outcome, expected[i].outcome);
    EXPECT_EQ(hop.replyBytes, expected[i].bytes);
  }
  EXPECT_EQ(flood.holders, std::vector<int>{2});
  EXPECT_EQ(flood.found, std::vector<int>{2});

  const std::string table = textTable(flood, servers);
  // Three replies have 0 bytes but only two count as empty: the one on 0 -> 3 was for an admitted
  // copy.
  EXPECT_NE(table.find("5 exchanges, 2 answered empty, 0 without a reply; holders found 1 of 1"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("holders: 2 (found)"), std::string::npos) << table;
  const std::string dot = dotGraph(flood, servers);
  // The closing bracket right after the label shows that an answered edge gets no style and, at 0
  // seconds, no time.
  EXPECT_NE(dot.find("s1 -> s2 [label=\"TTL 1, 15 B\"]"), std::string::npos) << dot;
  EXPECT_NE(dot.find("s2 -> s3 [label=\"TTL 0, seen\""), std::string::npos) << dot;
}

TEST(TraceTest, AFrozenServerLeavesItsAskersWithoutAReply) {
  const std::vector<ServerLog> servers = ring(true);
  const Flood flood = traceFlood(servers, kId);
  // One hop fewer than in the running ring: server 3 logs no forward, so 3 -> 2 is gone.
  ASSERT_EQ(flood.hops.size(), 4u);  // 0-1, 0-3, 1-2, 2-3
  EXPECT_EQ(flood.hops[1].to, 3);
  EXPECT_EQ(flood.hops[1].outcome, Outcome::noReply);
  EXPECT_EQ(flood.hops[1].failure, "read: time budget spent");
  EXPECT_EQ(flood.hops[3].outcome, Outcome::noReply);
  // Without a reply there is no second stamp to subtract from, so the time is empty and not 0.
  EXPECT_EQ(flood.hops[3].seconds, std::nullopt);
  EXPECT_EQ(flood.hops[2].seconds, 3);  // 1 asked 2 at :00, 2 replied at :03
  // Server 0 first forwarded at :00 and wrote the client's reply at :09.
  EXPECT_EQ(flood.seconds, 9);
  const std::string dot = dotGraph(flood, servers);
  EXPECT_NE(dot.find("frozen"), std::string::npos) << dot;
  EXPECT_NE(dot.find("s0 -> s3 [label=\"TTL 2, no reply\", style=dotted"), std::string::npos)
      << dot;
}

TEST(TraceTest, ACopyWithMoreHopsIsForwardedAgain) {
  // 0 asks 1 and 2 with TTL 1; 1's copy (TTL 0) reaches 2 first, then 0's with TTL 1 is
  // forwarded again, to 1, which has seen TTL 1.
  std::vector<ServerLog> s(3);
  // No client query is logged here, so the flood's own TTL and reply stay unset; the test looks at
  // the outcomes alone.
  s[0] = {std::string(k0), entries({{0, forward(k0, 1, 8002)}, {0, forward(k0, 1, 8003)}}), "",
          "running"};
  s[1] = {std::string(k1),
          entries({{0, passes(k0)},
                   {0, forward(k1, 0, 8003)},
                   {0, blocked(k2)},
                   {0, replied(0, k2, 0)},
                   {0, replied(0, k0, 1)}}),
          "", "running"};
  // The order of the two admissions is the point: 1 comes first, so its copy is the one answered,
  // and 0's later copy counts as forwarded again.
  s[2] = {std::string(k2),
          entries({{0, passes(k1)},
                   {0, passes(k0)},
                   {0, replied(0, k1, 0)},
                   {0, forward(k2, 0, 8002)},
                   {0, replied(0, k0, 1)}}),
          "", "running"};
  const Flood flood = traceFlood(s, kId);
  ASSERT_EQ(flood.hops.size(), 4u);
  EXPECT_EQ(flood.hops[0].outcome, Outcome::answered);        // 0 -> 1
  EXPECT_EQ(flood.hops[1].outcome, Outcome::forwardedAgain);  // 0 -> 2
  EXPECT_EQ(flood.hops[2].outcome, Outcome::answered);        // 1 -> 2
  // Server 1 logged only the Bloqueando entry for 2's copy, and a reply with 0 bytes.
  EXPECT_EQ(flood.hops[3].outcome, Outcome::seen);            // 2 -> 1
}

}  // namespace
}  // namespace tools::trace
