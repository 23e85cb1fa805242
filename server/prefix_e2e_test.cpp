// End-to-end tests of the bounds per prefix and of the register's fields against the real
// binary, from many loopback source addresses (127.0.0.0/8 gives a /24 for each 127.x.y):
// one prefix filling its share of the table while others still get places, counts that a
// spray of other addresses does not make the server forget, a register's bad port or
// address, and the server-wide rate of floods started for clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "testing/fake_peer.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakePeer;

struct Server {
  int metricsPort = testing_support::freePort();
  testing_support::TestServer server;

  explicit Server(std::string members, testing_support::ServerOptions options = {})
      : server([&] {
          options.metrics = "127.0.0.1:" + std::to_string(metricsPort);
          options.members = std::move(members);
          options.errorsToFile = true;
          return options;
        }()) {
    EXPECT_TRUE(server.start());
  }
  std::string ask(const std::string& source, const std::string& request) const {
    return testing_support::exchangeFrom(source, server.port(), request).value_or("(no reply)");
  }
  std::string page() const {
    return testing_support::exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").value_or("");
  }
};

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string registering(const std::string& address, int port) {
  return "register " + address + " " + std::to_string(port);
}
std::string registered(const std::string& address, int port) {
  return "Node: " + address + ":" + std::to_string(port) + " registered";
}

// Many addresses of one /24, each within its own bound, fill only the prefix's share of the
// table; the honest clients of other prefixes keep getting places, and a node unregistered
// gives its place back to its prefix.
TEST(PrefixE2E, OnePrefixFillsOnlyItsShareOfTheTable) {
  Server s(R"("limits": {"nodes": 60, "nodes_per_address": 4, "nodes_per_prefix": 8})");
  int served = 0;
  int refused = 0;
  for (int host = 1; host <= 20; ++host) {
    const std::string address = "127.7.0." + std::to_string(host);
    for (int port = 1; port <= 4; ++port) {
      const std::string reply = s.ask(address, registering(address, port));
      served += reply == registered(address, port) ? 1 : 0;
      refused += reply == "refused: too many nodes for prefix" ? 1 : 0;
    }
  }
  EXPECT_EQ(served, 8);
  EXPECT_EQ(refused, 72);
  for (int y = 1; y <= 20; ++y) {
    const std::string honest = "127.8." + std::to_string(y) + ".1";
    EXPECT_EQ(s.ask(honest, registering(honest, 7000)), registered(honest, 7000));
  }
  EXPECT_EQ(s.ask("127.7.0.1", "unregister 127.7.0.1:1"), "Node: 127.7.0.1:1 unregistered");
  EXPECT_EQ(s.ask("127.7.0.9", registering("127.7.0.9", 1)), registered("127.7.0.9", 1));
  EXPECT_EQ(s.ask("127.7.0.10", registering("127.7.0.10", 1)),
            "refused: too many nodes for prefix");
  EXPECT_TRUE(holds(s.page(), "\np2p_refusals_total{reason=\"nodes_per_prefix\"} 73\n"))
      << s.page();
  EXPECT_TRUE(holds(s.server.entries(), "Refused nodes_per_prefix from 127.7.0.3:"));
  EXPECT_EQ(testing_support::occurrences(s.server.errors(), "refused (nodes_per_prefix): "), 1u);
}

// The per-address table of rates holds 32 addresses here; the node counts are not in it,
// so a spray of other addresses leaves them as the table has them.
TEST(PrefixE2E, ASprayOfAddressesForgetsNoNodeCount) {
  Server s(R"("limits": {"request_rate": 100, "nodes_per_address": 1})",
           {.shortLimits = testing_support::ShortLimits{.clientAddresses = 32}});
  EXPECT_EQ(s.ask("127.9.0.1", registering("127.9.0.1", 1)), registered("127.9.0.1", 1));
  for (int i = 0; i < 200; ++i) {
    const std::string source =
        "127.10." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
    ASSERT_EQ(s.ask(source, "unregister 127.0.0.0:0"), "Node: 127.0.0.0:0 unregistered");
  }
  EXPECT_EQ(s.ask("127.9.0.1", registering("127.9.0.1", 2)), "refused: too many nodes for address");
}

TEST(PrefixE2E, ARegistersPortAndAddressAreChecked) {
  Server s(R"("trusted": ["127.0.0.100/30"], "limits": {"nodes": 100})");
  struct {
    std::string from;
    std::string request;
    std::string reply;
  } cases[] = {
      {"127.0.0.2", "register 127.0.0.2 -1", "refused: bad port"},
      {"127.0.0.2", "register 127.0.0.2 12345678901234567890", "refused: bad port"},
      {"127.0.0.2", "register 127.0.0.2 7000:127.0.0.2", "refused: bad port"},
      {"127.0.0.2", "register 127.0.0.2 0", "refused: bad port"},
      {"127.0.0.2", "register 127.0.0.2 65536", "refused: bad port"},
      {"127.0.0.2", "register 127.0.0.2 65535", "Node: 127.0.0.2:65535 registered"},
      {"127.0.0.2", "register node.example 1", "refused: bad address"},
      {"127.0.0.2", "register 127.0.0.2:80 1", "refused: bad address"},
      {"127.0.0.101", "register node.example 1", "Node: node.example:1 registered"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.ask(c.from, c.request), c.reply) << c.request;
  const std::string page = s.page();
  EXPECT_TRUE(holds(page, "\np2p_refusals_total{reason=\"bad_port\"} 5\n")) << page;
  EXPECT_TRUE(holds(page, "\np2p_refusals_total{reason=\"bad_address\"} 2\n")) << page;
  EXPECT_TRUE(holds(s.server.entries(), "Refused bad_port from 127.0.0.2:"));
  EXPECT_TRUE(holds(s.server.entries(), " register 127.0.0.2:-1\n"));
}

// Floods started for clients, from addresses of different prefixes each within its own
// rates, are held to one rate for the whole server; a query under an id of its own is not
// one started here.
TEST(PrefixE2E, FloodsForClientsAreBoundForTheWholeServer) {
  FakePeer peer(FakePeer::reply("10.9.9.9:1\n"));
  Server s(R"("limits": {"flood_rate": 5, "flood_rate_total": 1})", {.peers = {peer.address()}});
  EXPECT_EQ(s.ask("127.20.1.1", "query 0 c 2 f"), "10.9.9.9:1\n");
  EXPECT_EQ(s.ask("127.20.2.1", "query 0 c 2 f"), "");  // answered here alone
  EXPECT_EQ(s.ask("127.20.3.1", "query 0 c 2 f"), "");
  // An id the client chose is no way around the bound.
  EXPECT_EQ(s.ask("127.20.4.1", "query own-id 127.20.4.1:1 2 f"), "");
  EXPECT_EQ(peer.waitForRequests(1).size(), 1u);
  const std::string page = s.page();
  EXPECT_TRUE(holds(page, "\np2p_refusals_total{reason=\"flood_rate_total\"} 3\n")) << page;
  EXPECT_TRUE(holds(s.server.entries(), "Refused flood_rate_total from 127.20.2.1:"));
}

// The per-prefix rates: requests from many addresses of one /24 are cut at the prefix's rate.
TEST(PrefixE2E, RequestsOfOnePrefixAreCutAtItsRate) {
  Server s(R"("limits": {"request_rate_per_prefix": 5})");
  int served = 0;
  int refused = 0;
  for (int i = 1; i <= 8; ++i) {
    const std::string reply = s.ask("127.30.0." + std::to_string(i), "state");
    served += reply.empty() ? 1 : 0;
    refused += reply == "refused: too many requests" ? 1 : 0;
  }
  EXPECT_EQ(served, 5);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(s.ask("127.30.1.1", "state"), "");
  EXPECT_TRUE(holds(s.page(), "\np2p_refusals_total{reason=\"request_rate_per_prefix\"} 3\n"));
}

}  // namespace
