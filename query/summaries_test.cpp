#include "query/summaries.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace query {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> numbered(std::string_view stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(std::string(stem) + std::to_string(i));
  return names;
}

// Every name added is held, whatever the filter's size; a name never added is rarely.
TEST(NameFilter, HoldsEveryNameAddedAndFewOthers) {
  struct Case {
    unsigned log2Bits;
    int names;
    double falsePositivesAtMost;
  };
  const Case cases[] = {{6, 40, 1.0}, {12, 100, 0.01}, {17, 1000, 0.001}, {17, 20000, 0.06}};
  for (const Case& c : cases) {
    NameFilter filter(c.log2Bits);
    const std::vector<std::string> added = numbered("song-", c.names);
    for (const std::string& name : added) filter.add(name);
    for (const std::string& name : added) ASSERT_TRUE(filter.mayHold(name)) << name;
    int positives = 0;
    for (const std::string& other : numbered("other-", 10000)) positives += filter.mayHold(other);
    EXPECT_LE(positives / 10000.0, c.falsePositivesAtMost) << c.log2Bits << " " << c.names;
  }
  NameFilter a;
  NameFilter b;
  a.add("a.mp3");
  b.add("b.mp3");
  a.unite(b);
  EXPECT_TRUE(a.mayHold("a.mp3") && a.mayHold("b.mp3"));
  EXPECT_FALSE(NameFilter().mayHold("a.mp3"));
}

NameFilter filterOf(std::initializer_list<std::string_view> names) {
  NameFilter filter;
  for (std::string_view name : names) filter.add(name);
  return filter;
}

// Level k is the servers k hops beyond the giver; a query that reaches the giver with h hops
// left looks at levels 0 to h, and past the last level anything may be there.
TEST(Summary, MayHoldLooksAtTheLevelsWithinTheHops) {
  Summary summary;
  summary.levels = {filterOf({"near"}), std::nullopt, filterOf({"far"})};
  Summary known;
  known.levels = {filterOf({"near"}), filterOf({}), filterOf({"far"})};
  struct Case {
    const Summary& summary;
    std::string_view name;
    std::int64_t hops;
    bool expected;
  };
  const Case cases[] = {
      {known, "near", 0, true},    {known, "far", 0, false},   {known, "far", 1, false},
      {known, "far", 2, true},     {known, "none", 2, false},  {known, "none", 3, true},
      {summary, "none", 0, false}, {summary, "none", 1, true},  // an unknown level
      {known, "near", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.summary.mayHold(c.name, c.hops), c.expected) << c.name << " " << c.hops;
  }
}

TEST(SummaryEncoding, RoundTripsEveryKindOfLevel) {
  NameFilter dense(10);
  for (const std::string& name : numbered("f", 400)) dense.add(name);
  Summary summary;
  summary.levels = {filterOf({"a", "b"}), std::nullopt, dense, NameFilter()};
  const std::string reply = encodeSummary(summary);
  EXPECT_NE(reply.find("level 17 set 8\n"), std::string::npos);
  EXPECT_NE(reply.find("level 0 unknown 0\n"), std::string::npos);
  EXPECT_NE(reply.find("level 10 bits 128\n"), std::string::npos);
  EXPECT_EQ(decodeSummary(reply), summary);
  EXPECT_EQ(summaryHash(reply), summaryHash(encodeSummary(summary)));
  const std::string same = sameSummaryReply(*summaryHash(reply));
  EXPECT_EQ(same, "summaries " + *summaryHash(reply) + " same\n");
  EXPECT_FALSE(decodeSummary(same));
}

// A reply that is not whole and well-formed gives no summary, so that nothing is skipped by it.
TEST(SummaryEncoding, MalformedRepliesGiveNoSummary) {
  Summary summary;
  summary.levels = {filterOf({"a"}), filterOf({"b"})};
  const std::string good = encodeSummary(summary);
  const std::string hash = *summaryHash(good);
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  const std::string body = good.substr(good.find('\n') + 1);
  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"unknown command", "orden dosent exist\n"},
      {"cut short", good.substr(0, good.size() - 3)},
      {"a byte changed", flipped},
      {"bytes after", good + "x"},
      {"depth zero", "summaries " + hash + " 0\n" + body},
      {"more levels than sent", "summaries " + hash + " 3\n" + body},
      {"no depth", "summaries " + hash + "\n"},
  };
  for (const auto& [name, reply] : cases) EXPECT_FALSE(decodeSummary(reply)) << name;
}

// A network of servers in one process whose pulls are driven by hand, one round a period.
struct Network {
  struct Server {
    nodes::NodeTable table;
    std::unique_ptr<Summaries> summaries;
    std::shared_ptr<nodes::Node> node;
  };
  std::map<std::string, Server> servers;
  Clock::time_point now = Clock::now();
  static constexpr auto kPeriod = 1000ms;

  // Servers named by `links`, each pair linked both ways.
  explicit Network(std::initializer_list<std::pair<std::string, std::string>> links) {
    std::map<std::string, std::vector<std::string>> peers;
    for (const auto& [a, b] : links) {
      peers[a].push_back(b);
      peers[b].push_back(a);
    }
    for (auto& [name, list] : peers) {
      Server& server = servers[name];
      server.summaries = std::make_unique<Summaries>(name, list, server.table, kPeriod);
      server.node = nodes::NewNode(name, "node");
      server.table.registerNode(server.node);
    }
  }
  void add(const std::string& server, std::string_view file) {
    servers.at(server).node->addFile(file, 1);
  }
  void remove(const std::string& server, std::string_view file) {
    servers.at(server).node->deleteFile(file);
  }
  // One period: every server, in name order, pulls each of its peers once.
  void round() {
    now += kPeriod;
    for (auto& [name, server] : servers) {
      for (const std::string& peer : server.summaries->peers()) {
        // "summary" SELF HAVE SEQUENCE
        std::string_view line = server.summaries->requestFor(peer);
        for (int field = 0; field < 2; ++field) line.remove_prefix(line.find(' ') + 1);
        const std::string have(line.substr(0, line.find(' ')));
        std::optional<std::string> reply = servers.at(peer).summaries->answer(name, have, now);
        std::optional<std::string_view> got;
        if (reply) got = *reply;
        server.summaries->took(peer, got, now);
      }
    }
  }
  bool mayReach(const std::string& from, const std::string& peer, std::string_view file,
                std::int64_t hops) const {
    return servers.at(from).summaries->mayReach(peer, file, hops, now);
  }
};

// In the chain a - b - c - d - e - f, a change at e is in what the server k hops away holds
// within kSummaryLag(period, k): in d's summary of e within one period, in a's of b (e three
// hops past b) within four. The pulls go in name order, so every hop towards a takes its
// whole period.
TEST(Summaries, ChangesReachEveryServerWithinOnePeriodAHop) {
  testing_support::LogCapture log;
  Network net({{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}, {"e", "f"}});
  for (int i = 0; i <= kSummaryDepth; ++i) net.round();  // until every level is known
  struct Step {
    std::string from;
    std::string peer;
    std::int64_t hops;
  };
  // Who sees e's file through whom, and the hops a query has left at that peer.
  const Step watchers[] = {{"d", "e", 0}, {"c", "d", 1}, {"b", "c", 2}, {"a", "b", 3}};
  for (const Step& w : watchers) EXPECT_FALSE(net.mayReach(w.from, w.peer, "new.mp3", w.hops));

  net.add("e", "new.mp3");
  for (int r = 1; r <= 4; ++r) {
    net.round();
    for (int k = 0; k < r; ++k) {
      const Step& w = watchers[k];
      EXPECT_TRUE(net.mayReach(w.from, w.peer, "new.mp3", w.hops)) << w.from << " round " << r;
    }
  }
  net.remove("e", "new.mp3");
  const std::chrono::milliseconds lag = kSummaryLag(Network::kPeriod, 4);
  for (std::chrono::milliseconds waited{}; waited < lag; waited += Network::kPeriod) net.round();
  for (int k = 0; k < 4; ++k) {
    const Step& w = watchers[k];
    EXPECT_FALSE(net.mayReach(w.from, w.peer, "new.mp3", w.hops)) << w.from;
  }
  // a's summary of b reaches c, d and e: f, past it, may always hold anything.
  EXPECT_FALSE(net.mayReach("a", "b", "never.mp3", 3));
  EXPECT_TRUE(net.mayReach("a", "b", "never.mp3", 4));
}

// What a server gives a peer leaves out what it learnt from that peer; a peer of its own
// whose summary it does not hold (here one that never answers) makes the levels beyond it
// unknown, and a server that is no peer is given nothing.
TEST(Summaries, GivesEachPeerWhatLiesBeyondItOnly) {
  testing_support::LogCapture log;
  Network net({{"a", "b"}, {"b", "c"}});
  net.add("a", "at-a.mp3");
  net.add("c", "at-c.mp3");
  for (int i = 0; i < 3; ++i) net.round();
  EXPECT_FALSE(net.mayReach("a", "b", "at-a.mp3", 2));
  EXPECT_TRUE(net.mayReach("a", "b", "at-c.mp3", 1));
  EXPECT_FALSE(net.mayReach("a", "b", "at-c.mp3", 0));
  EXPECT_FALSE(net.mayReach("c", "b", "at-c.mp3", 2));
  EXPECT_TRUE(net.mayReach("c", "b", "at-a.mp3", 1));
  EXPECT_FALSE(net.servers.at("b").summaries->answer("stranger:1", "-", net.now));

  nodes::NodeTable table;
  Summaries lonely("b", {"a", "silent"}, table, 1000ms);
  const Summary given = *decodeSummary(*lonely.answer("a", "-"));
  ASSERT_EQ(given.levels.size(), static_cast<std::size_t>(kSummaryDepth + 1));
  EXPECT_TRUE(given.levels[0]);
  for (int k = 1; k <= kSummaryDepth; ++k) EXPECT_FALSE(given.levels[k]) << k;
}

// A peer is asked as without summaries until its summary is taken, once it is older than
// kSummaryCurrentPeriods periods, and while it answers as a server that knows none; "same"
// keeps a summary current. One that knows none is asked for one again only rarely.
TEST(Summaries, AsksEveryPeerWhoseSummaryIsNotCurrent) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Summaries here("a", {"b"}, table, 1000ms);
  Summary empty;
  empty.levels = {NameFilter(), NameFilter(), NameFilter()};
  const std::string reply = encodeSummary(empty);
  const std::string same = sameSummaryReply(*summaryHash(reply));
  const std::string unknown = "orden dosent exist\n";
  struct Case {
    std::string_view what;
    const std::string* taken;  // the reply taken a second after the case before; null: none
    Clock::duration after;     // when the peer is looked at, after that
    bool asked;
  };
  const Case cases[] = {
      {"never taken", nullptr, 0s, true},
      {"taken", &reply, 0s, false},
      {"taken, within its time", nullptr, 3s, false},
      {"taken, out of date", nullptr, 3s + 1ms, true},
      {"the same again", &same, 2s, false},
      {"a server of an older build", &unknown, 0s, true},
      {"the same, after a reply that was no summary", &same, 0s, true},
      {"a summary again", &reply, 0s, false},
  };
  Clock::time_point at = Clock::now();
  for (const Case& c : cases) {
    if (c.taken != nullptr) {
      at += 1s;
      here.took("b", *c.taken, at);
    }
    EXPECT_EQ(here.mayReach("b", "x.mp3", 0, at + c.after), c.asked) << c.what;
    EXPECT_EQ(here.outOfDate(at + c.after), c.asked ? 1u : 0u) << c.what;
  }
  here.took("b", std::nullopt, at + 1s);  // a failed exchange leaves the summary to age
  EXPECT_FALSE(here.mayReach("b", "x.mp3", 0, at + 3s));
  EXPECT_TRUE(here.due("b", at + 2s));
  here.took("b", unknown, at + 2s);
  EXPECT_FALSE(here.due("b", at + 2s + 29s));
  EXPECT_TRUE(here.due("b", at + 2s + 30s));
}

}  // namespace
}  // namespace query
