// Tests of the protections through process_comand as the connection calls it: whose node a
// client may change, each bound at and past its edge, and the guard's parts on their own
// (token buckets, the bounded table of addresses, the refusal counts).
#include "server/protection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "server/dispatch.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/support.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CommandResult resultFrom(std::string_view request, Services& services, const Client& client) {
  std::array<char, 1024> buffer{};
  std::memcpy(buffer.data(), request.data(), std::min(request.size(), buffer.size()));
  return testing_support::runAwaitable(
      process_comand(static_cast<std::int64_t>(request.size()), buffer, services, {}, client));
}

std::string dispatchFrom(std::string_view request, Services& services, const Client& client) {
  return resultFrom(request, services, client).output;
}

Client clientAt(std::string_view address) { return {text::parseIp(address), address}; }

// Settings that log every refusal, so that a test finds the entry of each.
ProtectionSettings everyRefusalLogged() {
  ProtectionSettings settings;
  settings.refusalLogInterval = {};
  return settings;
}

ProtectionSettings owned(const std::vector<std::string_view>& trusted = {}) {
  ProtectionSettings settings = everyRefusalLogged();
  settings.owners = Owners::sourceAddress;
  for (std::string_view range : trusted) settings.trusted.push_back(*text::parseIpRange(range));
  return settings;
}

struct OwnerCase {
  const char* name;
  std::string_view nodeIp;  // the node's IP field, as it registered
  std::string_view client;  // where the request comes from
  bool allowed;
};

void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

class Ownership : public testing::TestWithParam<OwnerCase> {};

// Every change of the node is served, or every one refused, by who asks.
TEST_P(Ownership, EveryChangeOfTheNodeFollowsItsAddress) {
  const OwnerCase& c = GetParam();
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Guard guard(owned({"192.0.2.0/28", "2001:db8:ff::/48"}));
  Services services{table, nullptr, &guard};
  const std::string id = std::string(c.nodeIp) + ":7000";
  const Client client = clientAt(c.client);
  const std::string notYours = "refused: not the node's address";

  EXPECT_EQ(dispatchFrom("register " + std::string(c.nodeIp) + " 7000", services, client),
            c.allowed ? "Node: " + id + " registered" : notYours);
  table.registerNode(nodes::NewNode(c.nodeIp, "7000"));  // as its owner would
  EXPECT_EQ(dispatchFrom("add " + id + " f.txt 1", services, client),
            c.allowed ? "Node " + id + " Added file f.txt" : notYours);
  EXPECT_EQ(dispatchFrom("rm " + id + " f.txt", services, client),
            c.allowed ? "removed file" : notYours);
  EXPECT_EQ(dispatchFrom("unregister " + id, services, client),
            c.allowed ? "Node: " + id + " unregistered" : notYours);
  EXPECT_EQ(table.lookup(id) == nullptr, c.allowed);
  EXPECT_EQ(guard.refusals(Refusal::owner), c.allowed ? 0u : 4u);
  if (!c.allowed) {
    EXPECT_NE(log.text().find("Refused owner from " + std::string(c.client) + " add " + id + "\n"),
              std::string::npos)
        << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Protection, Ownership,
    testing::Values(OwnerCase{"OwnNode", "10.0.0.2", "10.0.0.2", true},
                    OwnerCase{"AnothersNode", "10.0.0.2", "10.0.0.9", false},
                    OwnerCase{"TrustedRange", "10.0.0.2", "192.0.2.15", true},
                    OwnerCase{"JustPastTrustedRange", "10.0.0.2", "192.0.2.16", false},
                    OwnerCase{"MappedClientOwnsIpv4Node", "10.0.0.2", "::ffff:10.0.0.2", true},
                    OwnerCase{"Ipv4ClientOwnsMappedNode", "::ffff:10.0.0.2", "10.0.0.2", true},
                    OwnerCase{"Ipv6InAnotherForm", "2001:db8:0:0:0:0:0:1", "2001:db8::1", true},
                    OwnerCase{"Ipv6OfAnother", "2001:db8::1", "2001:db8::2", false},
                    OwnerCase{"Ipv6TrustedRange", "2001:db8::1", "2001:db8:ff:1::9", true},
                    OwnerCase{"NodeNamedByHostName", "node.example", "10.0.0.2", false},
                    OwnerCase{"HostNameFromTrusted", "node.example", "192.0.2.1", true}),
    [](const testing::TestParamInfo<OwnerCase>& caseInfo) { return caseInfo.param.name; });

ProtectionSettings bounded(std::optional<std::uint64_t> Limits::*member, std::uint64_t value) {
  ProtectionSettings settings = everyRefusalLogged();
  settings.limits.*member = value;
  return settings;
}

TEST(Bounds, NodesAtAndPastTheEdge) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Guard guard(bounded(&Limits::nodes, 3));
  Services services{table, nullptr, &guard};
  const Client client = clientAt("10.0.0.9");
  for (int i = 1; i <= 3; ++i) {
    const std::string port = std::to_string(i);
    EXPECT_EQ(dispatchFrom("register h " + port, services, client),
              "Node: h:" + port + " registered");
  }
  EXPECT_EQ(dispatchFrom("register h 4", services, client), "refused: node table full");
  EXPECT_EQ(table.lookup("h:4"), nullptr);
  // A node already there takes no new place.
  EXPECT_EQ(dispatchFrom("register h 3", services, client), "Node: h:3 registered");
  EXPECT_EQ(dispatchFrom("unregister h:1", services, client), "Node: h:1 unregistered");
  EXPECT_EQ(dispatchFrom("unregister h:1", services, client), "Node: h:1 unregistered");
  EXPECT_EQ(dispatchFrom("register h 4", services, client), "Node: h:4 registered");
  EXPECT_EQ(dispatchFrom("register h 5", services, client), "refused: node table full");
  EXPECT_EQ(guard.refusals(Refusal::nodes), 2u);
  EXPECT_NE(log.text().find("Node h:3 is already registered\n"), std::string::npos);
  EXPECT_NE(log.text().find("Refused nodes from 10.0.0.9 register h:5\n"), std::string::npos);
}

// The refusal's entry carries the client's node id with its control bytes escaped; the
// reply is the refusal's as ever.
TEST(Bounds, RefusalEntryEscapesTheClientsText) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Guard guard(owned());
  Services services{table, nullptr, &guard};
  EXPECT_EQ(dispatchFrom("register 10.9.0.9\x1b[2J\x07 1", services, clientAt("10.0.0.9")),
            "refused: not the node's address");
  EXPECT_NE(log.text().find("Refused owner from 10.0.0.9 register 10.9.0.9\\x1b[2J\\x07:1\n"),
            std::string::npos)
      << log.text();
}

TEST(Bounds, FilesPerNodeAtAndPastTheEdge) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Guard guard(bounded(&Limits::files_per_node, 2));
  Services services{table, nullptr, &guard};
  const Client client = clientAt("10.0.0.9");
  dispatchFrom("register h 1", services, client);
  EXPECT_EQ(dispatchFrom("add h:1 a 1", services, client), "Node h:1 Added file a");
  EXPECT_EQ(dispatchFrom("add h:1 b 1", services, client), "Node h:1 Added file b");
  EXPECT_EQ(dispatchFrom("add h:1 c 1", services, client), "refused: too many files for node");
  EXPECT_EQ(dispatchFrom("add h:1 a 7", services, client), "Node h:1 Added file a");  // no new name
  EXPECT_EQ(dispatchFrom("rm h:1 b", services, client), "removed file");
  EXPECT_EQ(dispatchFrom("add h:1 c 1", services, client), "Node h:1 Added file c");
  const std::string info = table.lookup("h:1")->printInfo();
  EXPECT_TRUE(info == "Node ID: h:1, IP: h, Port: 1\nFiles:\n  a: 7 bytes\n  c: 1 bytes\n" ||
              info == "Node ID: h:1, IP: h, Port: 1\nFiles:\n  c: 1 bytes\n  a: 7 bytes\n")
      << info;
  EXPECT_EQ(guard.refusals(Refusal::filesPerNode), 1u);
  const std::string entries = log.text();
  EXPECT_EQ(testing_support::occurrences(entries, " added  "), 4u) << entries;
  EXPECT_NE(entries.find("Refused files_per_node from 10.0.0.9 add h:1\n"), std::string::npos);
}

TEST(Bounds, NodesPerAddressAtAndPastTheEdge) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  ProtectionSettings settings = bounded(&Limits::nodes_per_address, 2);
  settings.trusted.push_back(*text::parseIpRange("192.0.2.1"));
  Guard guard(std::move(settings));
  Services services{table, nullptr, &guard};
  const Client a = clientAt("10.0.0.1");
  const Client alsoA = clientAt("::ffff:10.0.0.1");
  const Client b = clientAt("10.0.0.2");
  const Client trusted = clientAt("192.0.2.1");
  EXPECT_EQ(dispatchFrom("register h 1", services, a), "Node: h:1 registered");
  EXPECT_EQ(dispatchFrom("register h 2", services, alsoA), "Node: h:2 registered");
  EXPECT_EQ(dispatchFrom("register h 3", services, a), "refused: too many nodes for address");
  EXPECT_EQ(dispatchFrom("register h 3", services, b), "Node: h:3 registered");
  // Whoever unregisters it, the node gives its place back to the address it came from.
  EXPECT_EQ(dispatchFrom("unregister h:1", services, b), "Node: h:1 unregistered");
  EXPECT_EQ(dispatchFrom("register h 4", services, a), "Node: h:4 registered");
  EXPECT_EQ(dispatchFrom("register h 5", services, a), "refused: too many nodes for address");
  for (int i = 10; i < 15; ++i) {  // a trusted address is not counted
    EXPECT_EQ(dispatchFrom("register t " + std::to_string(i), services, trusted),
              "Node: t:" + std::to_string(i) + " registered");
  }
  EXPECT_EQ(guard.refusals(Refusal::nodesPerAddress), 2u);
}

TEST(Rates, ABurstIsCutAtTheRateAndASteadyClientNever) {
  TokenBucket bucket;
  const Clock::time_point start{};
  int served = 0;
  for (int i = 0; i < 10; ++i) served += bucket.take(5, start) ? 1 : 0;
  EXPECT_EQ(served, 5);  // the burst is the rate
  EXPECT_FALSE(bucket.take(5, start + 100ms));
  EXPECT_TRUE(bucket.take(5, start + 200ms));
  EXPECT_FALSE(bucket.take(5, start + 200ms));
  // Idle for long fills the bucket to the burst and no more.
  served = 0;
  for (int i = 0; i < 10; ++i) served += bucket.take(5, start + 1h) ? 1 : 0;
  EXPECT_EQ(served, 5);

  TokenBucket steady;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(steady.take(5, start + i * 200ms)) << i;
  }
}

TEST(Rates, PeersAndTrustedAddressesAreNotLimited) {
  ProtectionSettings settings;
  settings.limits.request_rate = 1;
  settings.limits.flood_rate = 1;
  settings.peers.push_back(*text::parseIp("10.0.0.50"));
  settings.forwards = true;
  settings.trusted.push_back(*text::parseIpRange("192.0.2.0/24"));
  Guard guard(std::move(settings));
  const Clock::time_point now{};
  for (std::string_view exempt : {"10.0.0.50", "::ffff:10.0.0.50", "192.0.2.200"}) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(guard.admitRequest(clientAt(exempt), now)) << exempt;
      ASSERT_TRUE(guard.admitFlood(clientAt(exempt), now)) << exempt;
    }
  }
  const Client other = clientAt("10.0.0.51");
  EXPECT_TRUE(guard.admitRequest(other, now));
  EXPECT_FALSE(guard.admitRequest(other, now));
  EXPECT_TRUE(guard.admitFlood(other, now));  // a bucket of its own
  EXPECT_FALSE(guard.admitFlood(other, now));
  EXPECT_EQ(guard.addressesHeld(), 1u);  // the exempt ones are never kept
}

TEST(AddressTableTest, ASprayOfAddressesStaysWithinTheCapacity) {
  AddressTable table(64);
  const text::IpAddress kept = *text::parseIp("10.0.0.1");
  table.visit(kept, [](AddressState& s) { s.nodes = 7; });
  for (unsigned i = 0; i < 100'000; ++i) {
    text::IpAddress sprayed = *text::parseIp("127.0.0.0");
    sprayed.bytes[13] = static_cast<std::uint8_t>(i >> 16);
    sprayed.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    sprayed.bytes[15] = static_cast<std::uint8_t>(i);
    table.visit(sprayed, [](AddressState& s) { ++s.nodes; });
    // Seen again after every few new ones, it stays the most recent of its stripe.
    if (i % 3 == 0) table.visit(kept, [](AddressState&) {});
    ASSERT_LE(table.size(), 64u);
  }
  EXPECT_EQ(table.size(), 64u);
  EXPECT_EQ(table.visit(kept, [](AddressState& s) { return s.nodes; }), 7u);
  // One seen long ago was dropped and starts afresh.
  EXPECT_EQ(table.visit(*text::parseIp("127.0.0.5"), [](AddressState& s) { return s.nodes; }), 0u);
}

TEST(GuardPage, RefusalsByReasonAndTheTableSize) {
  testing_support::LogCapture log;
  Guard guard(bounded(&Limits::request_rate, 1));
  const Client client = clientAt("10.0.0.9");
  guard.admitRequest(client);
  for (int i = 0; i < 3; ++i) guard.refuse(Refusal::requestRate, client, "state");
  guard.refuse(Refusal::owner, client, "add h:1");
  const std::string page = guard.exposition();
  EXPECT_NE(page.find("p2p_refusals_total{reason=\"request_rate\"} 3\n"), std::string::npos);
  EXPECT_NE(page.find("p2p_refusals_total{reason=\"owner\"} 1\n"), std::string::npos);
  EXPECT_NE(page.find("p2p_refusals_total{reason=\"flood_rate\"} 0\n"), std::string::npos);
  EXPECT_NE(page.find("\np2p_client_addresses 1\n"), std::string::npos);
  EXPECT_EQ(testing_support::occurrences(log.text(), "Refused request_rate from 10.0.0.9 state\n"),
            3u);
}

// At most one entry per reason and address in each second; the next one says how many were
// left out since the last.
TEST(RefusalLogTest, OneEntryPerReasonAndAddressASecondWithTheCountLeftOut) {
  testing_support::LogCapture log;
  Guard guard(ProtectionSettings{});
  const Clock::time_point start{};
  const Client a = clientAt("10.0.0.9");
  const Client b = clientAt("10.0.0.8");
  const Client unknown{std::nullopt, "?"};
  struct Step {
    Clock::duration at;
    Refusal reason;
    const Client& client;
  } steps[] = {
      {0ms, Refusal::requestRate, a},          {500ms, Refusal::requestRate, a},
      {900ms, Refusal::requestRate, a},        {900ms, Refusal::owner, a},
      {900ms, Refusal::requestRate, b},        {1000ms, Refusal::requestRate, a},
      {1500ms, Refusal::requestRate, a},       {5s, Refusal::requestRate, a},
      {6100ms, Refusal::requestRate, a},       {6100ms, Refusal::requestRate, unknown},
      {6200ms, Refusal::requestRate, unknown}, {7200ms, Refusal::requestRate, unknown},
  };
  for (const Step& step : steps) guard.refuse(step.reason, step.client, "state", start + step.at);
  EXPECT_EQ(log.text(),
            "Refused request_rate from 10.0.0.9 state\n"
            "Refused owner from 10.0.0.9 state\n"
            "Refused request_rate from 10.0.0.8 state\n"
            "Refused request_rate from 10.0.0.9 state"
            " (2 more from this address not logged since the last)\n"
            "Refused request_rate from 10.0.0.9 state"
            " (1 more from this address not logged since the last)\n"
            "Refused request_rate from 10.0.0.9 state\n"
            "Refused request_rate from ? state\n"
            "Refused request_rate from ? state"
            " (1 more from this address not logged since the last)\n");
  EXPECT_EQ(guard.refusals(Refusal::requestRate), 11u);  // every one counted
}

// The request a Refused entry names is cut at 256 bytes of its text, escapes included.
TEST(RefusalLogTest, EntryCutsTheRequestAtItsBound) {
  testing_support::LogCapture log;
  Guard guard(ProtectionSettings{});
  const std::string what = "register " + std::string(1015, '\x1b');
  guard.refuse(Refusal::owner, clientAt("10.0.0.9"), what);
  std::string escapes;
  for (int i = 0; i < 61; ++i) escapes += "\\x1b";  // 9 + 61 x 4 = 253 bytes; one more is 257
  EXPECT_EQ(log.text(),
            "Refused owner from 10.0.0.9 register " + escapes + " ... (954 bytes more)\n");
}

// With the protections on, the summary's request is cut at the same bound, and a refused
// request has no summary: its Refused entry stands for it.
TEST(RefusalLogTest, SummaryCutAndLeftOutForARefusedRequest) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  ProtectionSettings settings = owned();
  settings.limits.request_rate = 1;
  Guard guard(std::move(settings));
  Services services{table, nullptr, &guard};
  const Client client = clientAt("10.0.0.9");
  const std::string request = "bogus" + std::string(1019, '\x01');
  const CommandResult served = resultFrom(request, services, client);
  std::string escapes;
  for (int i = 0; i < 62; ++i) escapes += "\\x01";  // 5 + 62 x 4 = 253 bytes
  EXPECT_EQ(served.extra_logs, "Command: bogus" + escapes + " ... (957 bytes more)");
  const CommandResult overRate = resultFrom(request, services, client);
  EXPECT_EQ(overRate.output, "refused: too many requests");
  EXPECT_EQ(overRate.extra_logs, "");

  Guard ownersOnly(owned());
  Services owning{table, nullptr, &ownersOnly};
  const CommandResult notOwn = resultFrom("register 10.0.0.2 1", owning, client);
  EXPECT_EQ(notOwn.output, "refused: not the node's address");
  EXPECT_EQ(notOwn.extra_logs, "");
  EXPECT_EQ(resultFrom("register 10.0.0.9 1", owning, client).extra_logs,
            "Command: register 10.0.0.9 1");
}

}  // namespace
}  // namespace server
