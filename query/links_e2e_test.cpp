// Peer links between real server processes on loopback: a linked pair, networks that mix
// servers that keep links with servers that do not, and a link whose peer is killed and
// started again, or frozen (its kernel still takes bytes; it never answers). The servers run
// the short-limits build, with an idle limit of a few seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Forwarding;
using testing_support::occurrences;
using testing_support::TestServer;

constexpr auto kIdleLimit = 8000ms;
constexpr std::string_view kKept = R"("peer_links": "kept")";

enum class Links { kept, none };

std::string loopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

testing_support::ServerOptions options(Links links, Forwarding mode, int metricsPort = 0) {
  return {.forwarding = mode,
          .metrics = metricsPort == 0 ? std::string() : loopbackAddress(metricsPort),
          .members = links == Links::kept ? std::string(kKept) : std::string(),
          .shortLimits = testing_support::ShortLimits{kIdleLimit, 2000ms},
          .errorsToFile = true};
}

std::string node(const TestServer& server) {
  return "10.0.0.1:" + std::to_string(server.port()) + "\n";
}

using Network = std::vector<std::unique_ptr<TestServer>>;

struct Member {
  Links links;
  std::vector<std::size_t> peers;  // by index, in order
};

// One server per member, each holding its own node with the file f.
Network startNetwork(const std::vector<Member>& members, Forwarding mode,
                     int firstMetricsPort = 0) {
  Network network;
  for (const Member& m : members) {
    network.push_back(std::make_unique<TestServer>(
        options(m.links, mode, network.empty() ? firstMetricsPort : 0)));
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::vector<std::string> peers;
    for (std::size_t j : members[i].peers) peers.push_back(network[j]->address());
    EXPECT_TRUE(network[i]->start(peers));
    network[i]->share("10.0.0.1", std::to_string(network[i]->port()), "f");
  }
  return network;
}

// The lines of a reply, sorted: parallel forwarding orders them by arrival.
std::vector<std::string> sortedLines(const std::optional<std::string>& reply) {
  std::vector<std::string> lines;
  if (!reply) return lines;
  std::size_t at = 0;
  while (at < reply->size()) {
    const std::size_t end = reply->find('\n', at);
    lines.push_back(reply->substr(at, end - at + 1));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> nodesOf(const Network& network, const std::vector<std::size_t>& which) {
  std::vector<std::string> lines;
  for (std::size_t i : which) lines.push_back(node(*network[i]));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Whether `server` has taken a link offer (its summary names the offer and the 13 bytes of
// its answer) at least `count` times.
bool linksTaken(const TestServer& server, std::size_t count = 1) {
  const std::string log = server.log();
  return occurrences(log, "Bytes: 13 Client: ") >= count &&
         occurrences(log, " Command: link 1 ") >= count;
}

// Asks `server` until every server of `linked` has taken `count` link offers.
bool openLinks(const TestServer& server, const std::vector<const TestServer*>& linked,
               std::size_t count = 1) {
  return testing_support::pollUntil([&] {
    (void)server.ask("query 0 warm 7 nothing", kIdleLimit);
    for (const TestServer* peer : linked) {
      if (!linksTaken(*peer, count)) return false;
    }
    return true;
  });
}

TEST(PeerLinksE2E, AnOfferIsAnUnknownCommandToAServerThatDoesNotKeepLinks) {
  TestServer server(options(Links::none, Forwarding::unset));
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.ask("link 1 127.0.0.1:9"), "orden dosent exist\n");
  EXPECT_TRUE(server.waitForLog([](const std::string& log) {
    return log.find("Bytes: 19 Client: ") != std::string::npos &&
           log.find(" Command: link 1 127.0.0.1:9\n") != std::string::npos;
  }));
}

TEST(PeerLinksE2E, ALinkedPairAnswersOverOneConnectionWithTheEntriesOfBefore) {
  Network net = startNetwork({{Links::kept, {1}}, {Links::kept, {}}}, Forwarding::parallel);
  ASSERT_TRUE(openLinks(*net[0], {net[1].get()}));
  const std::size_t connectsBefore = occurrences(net[0]->log(), "Connecting to: ");
  const std::size_t servedBefore = occurrences(net[1]->log(), "Command: query ");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sortedLines(net[0]->ask("query 0 client 3 f", kIdleLimit)), nodesOf(net, {0, 1}));
  }
  // Each forwarded query writes what it wrote on a connection of its own, on both sides (the
  // served end's summary entry follows its reply, so it may come a moment after the answer).
  EXPECT_EQ(occurrences(net[0]->log(), "Connecting to: ") - connectsBefore, 5u);
  testing_support::pollUntil(
      [&] { return occurrences(net[1]->log(), "Command: query ") - servedBefore >= 5; });
  EXPECT_EQ(occurrences(net[1]->log(), "Command: query ") - servedBefore, 5u);
  // An offer taken, and the queries came from the link's address (a second event loop of
  // the asker may open a link of its own meanwhile).
  EXPECT_TRUE(linksTaken(*net[1], 1));
  const std::string log = net[1]->log();
  const std::size_t from = log.find("Bytes: 13 Client: ") + 18;
  const std::string linkAddress = log.substr(from, log.find(' ', from) - from);
  // The offer's entries and those of the queries on that link. Each event loop keeps a link
  // of its own, so a query that lands on a loop whose link is still opening goes on a
  // connection of its own (a slow or small machine spreads the five over two loops).
  EXPECT_GE(occurrences(log, "Client connected: " + linkAddress + "\n"), 2u);
  EXPECT_GE(occurrences(log, "Client: " + linkAddress + " Transfer_Time: "), 2u);
}

struct MixedCase {
  const char* name;
  Forwarding mode;
  std::vector<Member> members;
  // Asker and peer of the exchanges every flood makes (the others depend on how copies race).
  std::vector<std::pair<std::size_t, std::size_t>> taken;
};

class MixedNetwork : public testing::TestWithParam<MixedCase> {};

// Every server within reach answers, whichever keep links: a server that does not answers
// the offer as a command it does not know and is asked on a connection of its own each time.
TEST_P(MixedNetwork, FindsEveryHolderAsBefore) {
  const MixedCase& c = GetParam();
  Network net = startNetwork(c.members, c.mode);
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < net.size(); ++i) all.push_back(i);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sortedLines(net[0]->ask("query 0 client 5 f", kIdleLimit)), nodesOf(net, all)) << i;
  }
  for (const auto& [asker, peer] : c.taken) {
    if (c.members[asker].links == Links::none) continue;
    const TestServer& asked = *net[peer];
    if (c.members[peer].links == Links::kept) {
      EXPECT_TRUE(testing_support::pollUntil([&] { return linksTaken(asked); })) << peer;
      continue;
    }
    // Offered a link, answered with the default reply, asked as before.
    EXPECT_TRUE(asked.waitForLog([](const std::string& log) {
      return log.find("Bytes: 19 Client: ") != std::string::npos &&
             log.find(" Command: link 1 ") != std::string::npos;
    })) << peer;
    EXPECT_FALSE(linksTaken(asked)) << peer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PeerLinksE2E, MixedNetwork,
    testing::Values(
        MixedCase{"ChainKeptNoneKept",
                  Forwarding::parallel,
                  {{Links::kept, {1}}, {Links::none, {2}}, {Links::kept, {3}}, {Links::kept, {}}},
                  {{0, 1}, {2, 3}}},
        MixedCase{"ChainNoneFirst",
                  Forwarding::sequential,
                  {{Links::none, {1}}, {Links::kept, {2}}, {Links::none, {3}}, {Links::kept, {}}},
                  {{1, 2}}},
        MixedCase{"StarAndCycle",
                  Forwarding::parallel,
                  {{Links::kept, {1, 2, 3}},
                   {Links::none, {2}},
                   {Links::kept, {0, 3}},
                   {Links::kept, {1}}},
                  {{0, 1}, {0, 2}, {0, 3}}}),
    [](const testing::TestParamInfo<MixedCase>& param) { return std::string(param.param.name); });

// The value of the metric `name` on the page at `metricsPort`; -1 when it is not there.
long metric(int metricsPort, std::string_view name) {
  const std::optional<std::string> page = testing_support::exchange(
      metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (!page) return -1;
  const std::string line = "\n" + std::string(name) + " ";
  const std::size_t at = page->find(line);
  if (at == std::string::npos) return -1;
  return std::stol(page->substr(at + line.size()));
}

TEST(PeerLinksE2E, AKilledPeerIsAskedAgainOnANewLinkOnceItIsBack) {
  const int metricsPort = testing_support::freePort();
  Network net =
      startNetwork({{Links::kept, {1}}, {Links::kept, {}}}, Forwarding::parallel, metricsPort);
  ASSERT_TRUE(openLinks(*net[0], {net[1].get()}));
  EXPECT_EQ(metric(metricsPort, "p2p_peer_links_open"), 1);
  net[1]->stop();
  // The link ends with its peer; the asker goes on without it.
  EXPECT_EQ(net[0]->ask("query 0 client 3 f", kIdleLimit), node(*net[0]));
  EXPECT_TRUE(
      testing_support::pollUntil([&] { return metric(metricsPort, "p2p_peer_links_open") == 0; }));
  ASSERT_TRUE(net[1]->restart());
  net[1]->share("10.0.0.1", std::to_string(net[1]->port()), "f");
  ASSERT_TRUE(openLinks(*net[0], {net[1].get()}, 2));
  EXPECT_EQ(sortedLines(net[0]->ask("query 0 client 3 f", kIdleLimit)), nodesOf(net, {0, 1}));
  EXPECT_EQ(metric(metricsPort, "p2p_peer_link_reconnects_total"), 1);
  EXPECT_EQ(metric(metricsPort, "p2p_peer_links_open"), 1);
}

// A frozen peer on a link costs what it cost on connections of its own: one wait within the
// asker's time, the others' answers kept; its link is found dead within the idle limit.
TEST(PeerLinksE2E, AFrozenPeerCostsOneWaitAndItsLinkIsFoundDead) {
  const int metricsPort = testing_support::freePort();
  Network net = startNetwork({{Links::kept, {1, 2}}, {Links::kept, {}}, {Links::kept, {}}},
                             Forwarding::parallel, metricsPort);
  ASSERT_TRUE(openLinks(*net[0], {net[1].get(), net[2].get()}));
  ::kill(net[1]->process().pid(), SIGSTOP);
  EXPECT_EQ(sortedLines(net[0]->ask("query 0 client 3 f", kIdleLimit)), nodesOf(net, {0, 2}));
  EXPECT_TRUE(testing_support::pollUntil(
      [&] { return metric(metricsPort, "p2p_peer_links_dead_total") == 1; }, kIdleLimit));
  ::kill(net[1]->process().pid(), SIGCONT);
}

}  // namespace
