// End-to-end tests of the protections against the real binary, tried as a hostile client
// would: requests from chosen loopback source addresses (the whole of 127.0.0.0/8 and ::1),
// the replies, the log entries, the lines on standard error and the metrics page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peer.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakePeer;

// A server whose configuration adds `members` (JSON text), with a metrics page and its
// standard error in a file.
struct ProtectedServer {
  // This must stay declared above the server: members are initialised in declaration order, and
  // the lambda that builds the server's options reads the port.
  int metricsPort = testing_support::freePort();
  testing_support::TestServer server;

  explicit ProtectedServer(std::string members, testing_support::ServerOptions options = {})
      : server([&] {
          options.metrics = "127.0.0.1:" + std::to_string(metricsPort);
          options.members = std::move(members);
          options.errorsToFile = true;
          return options;
        }()) {
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a server that
    // fails to start is only recorded here and the test body still runs.
    EXPECT_TRUE(server.start());
  }

  // The placeholder keeps a failed exchange apart from an empty reply, which is a valid answer:
  // "state" on an empty table gives one, and the tests count it as served.
  std::string ask(std::string_view source, std::string_view request) const {
    return testing_support::exchangeFrom(source, server.port(), request).value_or("(no reply)");
  }
  std::string page() const {
    return testing_support::exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").value_or("");
  }
  std::string log() const { return server.entries(); }
  std::string errors() const { return server.errors(); }
};

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ProtectionE2E, OnlyTheNodesAddressOrATrustedOneChangesIt) {
  ProtectedServer s(R"("owners": "source-address", "trusted": ["127.0.0.100/30"])");
  const std::string refused = "refused: not the node's address";
  struct Step {
    std::string_view from;
    std::string request;
    std::string reply;
  } steps[] = {
      {"127.0.0.2", "register 127.0.0.2 7000", "Node: 127.0.0.2:7000 registered"},
      {"127.0.0.2", "add 127.0.0.2:7000 own.txt 1", "Node 127.0.0.2:7000 Added file own.txt"},
      {"127.0.0.9", "add 127.0.0.2:7000 planted.exe 1", refused},
      {"127.0.0.9", "rm 127.0.0.2:7000 own.txt", refused},
      {"127.0.0.9", "unregister 127.0.0.2:7000", refused},
      {"127.0.0.9", "register 127.0.0.2 7001", refused},
      {"127.0.0.101", "add 127.0.0.2:7000 tool.txt 2", "Node 127.0.0.2:7000 Added file tool.txt"},
      {"127.0.0.104", "add 127.0.0.2:7000 x 1", refused},  // just past the trusted range
      {"::1", "register 0:0:0:0:0:0:0:1 7000", "Node: 0:0:0:0:0:0:0:1:7000 registered"},
      {"::ffff:127.0.0.3", "register 127.0.0.3 7000", "Node: 127.0.0.3:7000 registered"},
      {"127.0.0.3", "register ::ffff:127.0.0.3 7000", "Node: ::ffff:127.0.0.3:7000 registered"},
  };
  // The steps share one server and build on each other: the node registered first is the one that
  // later steps add to or try to change, so their order matters.
  for (const Step& step : steps) {
    EXPECT_EQ(s.ask(step.from, step.request), step.reply) << step.from << " " << step.request;
  }
  // Reading is open to an address that may change nothing. Both files still being listed shows
  // that the refused rm and unregister had no effect, not merely a refusing reply.
  const std::string state = s.ask("127.0.0.9", "state");
  EXPECT_TRUE(holds(state, "  own.txt: 1 bytes\n") && holds(state, "  tool.txt: 2 bytes\n"))
      << state;
  EXPECT_FALSE(holds(state, "planted.exe")) << state;
  EXPECT_TRUE(holds(s.page(), "\np2p_refusals_total{reason=\"owner\"} 5\n")) << s.page();
  const std::string log = s.log();
  EXPECT_TRUE(holds(log, "Refused owner from 127.0.0.9:")) << log;
  EXPECT_TRUE(holds(log, " add 127.0.0.2:7000\n")) << log;
  EXPECT_EQ(testing_support::occurrences(s.errors(), "refused (owner): "), 1u);
}

TEST(ProtectionE2E, ABurstIsCutAtTheRateAndASteadyClientIsServed) {
  ProtectedServer s(R"("limits": {"request_rate": 5})");
  int served = 0;
  int refused = 0;
  // A full bucket holds five requests and regains one every 200 ms, so eight requests sent at once
  // give five served and three refused. The counts depend on the loop finishing before the first
  // token returns.
  for (int i = 0; i < 8; ++i) {
    const std::string reply = s.ask("127.0.0.20", "state");
    served += reply.empty() ? 1 : 0;
    refused += reply == "refused: too many requests" ? 1 : 0;
  }
  EXPECT_EQ(served, 5);
  EXPECT_EQ(refused, 3);
  for (int i = 0; i < 6; ++i) {  // four a second, below the rate
    EXPECT_EQ(s.ask("127.0.0.21", "state"), "") << i;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(holds(s.page(), "\np2p_refusals_total{reason=\"request_rate\"} 3\n")) << s.page();
  // The burst's refusals within one second: the first logged, the others only counted; none
  // has a summary entry, the five served have theirs.
  EXPECT_EQ(testing_support::occurrences(s.log(), "Refused request_rate from 127.0.0.20:"), 1u);
  EXPECT_EQ(testing_support::occurrences(s.log(), " Client: 127.0.0.20:"), 5u);
  EXPECT_EQ(testing_support::occurrences(s.errors(), "refused (request_rate): "), 1u);
}

TEST(ProtectionE2E, AFloodOverItsRateIsNotForwardedAndPeersCopiesAlwaysAre) {
  // The fake peer's answer is an address this server never registers, so its presence in a reply
  // proves that the query was forwarded, and an empty reply that it was not.
  FakePeer peer(FakePeer::reply("10.9.9.9:1\n"));
  // The peer is at 127.0.0.1, so its copies come from there.
  ProtectedServer s(R"("limits": {"flood_rate": 1, "request_rate": 2})",
                    {.peers = {peer.address()}});
  // With a flood rate of 1 the first query spends the only token and the second, sent at once,
  // finds none. Both fit the request rate of 2, so the second is still answered.
  EXPECT_EQ(s.ask("127.0.0.30", "query 0 c 2 f"), "10.9.9.9:1\n");
  EXPECT_EQ(s.ask("127.0.0.30", "query 0 c 2 f"), "");  // answered here alone
  EXPECT_EQ(s.ask("127.0.0.31", "query 0 c 0 f"), "");  // a TTL of 0 forwards nothing anyway
  // Five copies from the peer's address exceed both the flood rate of 1 and the request rate of 2,
  // yet each is forwarded. They carry distinct ids, which makes them five separate floods.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.ask("127.0.0.1", "query copy-" + std::to_string(i) + " 127.0.0.1:1 2 f"),
              "10.9.9.9:1\n");
  }
  // Six is one forwarded client query plus five copies. The wait ends once six have arrived, and
  // the second look would also show one too many.
  EXPECT_EQ(peer.waitForRequests(6).size(), 6u);
  EXPECT_EQ(peer.requests().size(), 6u);
  const std::string page = s.page();
  EXPECT_TRUE(holds(page, "\np2p_refusals_total{reason=\"flood_rate\"} 1\n")) << page;
  EXPECT_TRUE(holds(page, "\np2p_refusals_total{reason=\"request_rate\"} 0\n")) << page;
  EXPECT_TRUE(holds(s.log(), "Refused flood_rate from 127.0.0.30:")) << s.log();
}

TEST(ProtectionE2E, ASprayOfSourceAddressesKeepsTheTableBounded) {
  ProtectedServer s(R"("limits": {"request_rate": 100, "nodes_per_address": 1})",
                    {.shortLimits = testing_support::ShortLimits{.clientAddresses = 32}});
  for (int i = 0; i < 600; ++i) {
    const std::string source =
        "127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    ASSERT_EQ(s.ask(source, "state"), "") << source;
  }
  const std::string page = s.page();
  // Exactly 32, not merely at most: the table has filled to its capacity and stayed there.
  EXPECT_TRUE(holds(page, "\np2p_client_addresses 32\n")) << page;
}

}  // namespace
