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

// Lays the request out as process_comand expects it, a length beside a fixed buffer, and runs the
// coroutine to its end. A request may have at most 1024 bytes, because the length passed on is
// that of the whole text; the longest one used here has exactly that many.
CommandResult resultFrom(std::string_view request, Services& services, const Client& client) {
  std::array<char, 1024> buffer{};
  std::memcpy(buffer.data(), request.data(), std::min(request.size(), buffer.size()));
  return testing_support::runAwaitable(
      process_comand(static_cast<std::int64_t>(request.size()), buffer, services, {}, client));
}

// For tests that look only at the reply. Those that check the summary entry call resultFrom and
// read extra_logs as well.
std::string dispatchFrom(std::string_view request, Services& services, const Client& client) {
  return resultFrom(request, services, client).output;
}

// The address is held twice, parsed for comparisons and as text for log entries. Text that is no
// IP address would leave the parsed part empty, so clients without a known address are built by
// hand where a test needs one.
Client clientAt(std::string_view address) { return {text::parseIp(address), address}; }

// Settings that log every refusal, so that a test finds the entry of each.
ProtectionSettings everyRefusalLogged() {
  ProtectionSettings settings;
  settings.refusalLogInterval = {};
  return settings;
}

// Each range is dereferenced unchecked, so callers must pass text that parses. Refusal entries are
// not thinned out, which lets a test look for the entry of any one request.
ProtectionSettings owned(const std::vector<std::string_view>& trusted = {}) {
  ProtectionSettings settings = everyRefusalLogged();
  settings.owners = Owners::sourceAddress;
  for (std::string_view range : trusted) settings.trusted.push_back(*text::parseIpRange(range));
  return settings;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits,
// as GoogleTest requires. The views point at string literals, which outlive the tests.
struct OwnerCase {
  const char* name;
  std::string_view nodeIp;  // the node's IP field, as it registered
  std::string_view client;  // where the request comes from
  bool allowed;
};

// GoogleTest finds this by argument lookup and uses it in failure messages; without it a case
// would be printed as raw bytes.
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
  // In a refused case the register above left the table empty. Putting the node in directly means
  // that the next three requests are refused for an existing node, not for want of one. In an
  // allowed case the node is already there.
  table.registerNode(nodes::NewNode(c.nodeIp, "7000"));  // as its owner would
  EXPECT_EQ(dispatchFrom("add " + id + " f.txt 1", services, client),
            c.allowed ? "Node " + id + " Added file f.txt" : notYours);
  EXPECT_EQ(dispatchFrom("rm " + id + " f.txt", services, client),
            c.allowed ? "removed file" : notYours);
  EXPECT_EQ(dispatchFrom("unregister " + id, services, client),
            c.allowed ? "Node: " + id + " unregistered" : notYours);
  // The node is gone exactly when its unregister was allowed, so a refusing reply that changed the
  // table all the same would fail here.
  EXPECT_EQ(table.lookup(id) == nullptr, c.allowed);
  // Register, add, rm and unregister are each counted once, hence four or none.
  EXPECT_EQ(guard.refusals(Refusal::owner), c.allowed ? 0u : 4u);
  if (!c.allowed) {
    // The entry holds the client's address as it was given, then the command and the node's id.
    // The file name in the add request does not appear in it.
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
    EXPECT_EQ(dispatchFrom("register 10.1.1.1 " + port, services, client),
              "Node: 10.1.1.1:" + port + " registered");
  }
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 4", services, client), "refused: node table full");
  EXPECT_EQ(table.lookup("10.1.1.1:4"), nullptr);
  // A node already there takes no new place.
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 3", services, client), "Node: 10.1.1.1:3 registered");
  // The second unregister finds no node yet gets the same reply, and must not free a second place.
  // Nodes 2 and 3 remain, node 4 takes the one free place, and node 5 is refused; had the missing
  // node been counted as removed, node 5 would have got in.
  EXPECT_EQ(dispatchFrom("unregister 10.1.1.1:1", services, client),
            "Node: 10.1.1.1:1 unregistered");
  EXPECT_EQ(dispatchFrom("unregister 10.1.1.1:1", services, client),
            "Node: 10.1.1.1:1 unregistered");
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 4", services, client), "Node: 10.1.1.1:4 registered");
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 5", services, client), "refused: node table full");
  // The two are the first try of port 4 and the try of port 5. Registering port 3 again is no
  // refusal and is logged as already registered.
  EXPECT_EQ(guard.refusals(Refusal::nodes), 2u);
  EXPECT_NE(log.text().find("Node 10.1.1.1:3 is already registered\n"), std::string::npos);
  EXPECT_NE(log.text().find("Refused nodes from 10.0.0.9 register 10.1.1.1:5\n"),
            std::string::npos);
}

// The refusal's entry carries the client's node id with its control bytes escaped; the
// reply is the refusal's as ever.
TEST(Bounds, RefusalEntryEscapesTheClientsText) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Guard guard(owned());
  Services services{table, nullptr, &guard};
  // The node field is not a valid IP address here, but the reply is the ownership refusal, so that
  // check answers before the one of the address. In the literal, the bracket and the space end the
  // two hex escapes.
  EXPECT_EQ(dispatchFrom("register 10.9.0.9\x1b[2J\x07 1", services, clientAt("10.0.0.9")),
            "refused: not the node's address");
  // The doubled backslashes stand for the visible characters of the escape, so a raw control byte
  // in the log would not match.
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
  dispatchFrom("register 10.1.1.1 1", services, client);
  EXPECT_EQ(dispatchFrom("add 10.1.1.1:1 a 1", services, client), "Node 10.1.1.1:1 Added file a");
  EXPECT_EQ(dispatchFrom("add 10.1.1.1:1 b 1", services, client), "Node 10.1.1.1:1 Added file b");
  EXPECT_EQ(dispatchFrom("add 10.1.1.1:1 c 1", services, client),
            "refused: too many files for node");
  // Adding a name the node already shares replaces its size, from 1 to 7, and takes no new place,
  // so it passes although both places are in use.
  EXPECT_EQ(dispatchFrom("add 10.1.1.1:1 a 7", services, client),
            "Node 10.1.1.1:1 Added file a");  // no new name
  EXPECT_EQ(dispatchFrom("rm 10.1.1.1:1 b", services, client), "removed file");
  EXPECT_EQ(dispatchFrom("add 10.1.1.1:1 c 1", services, client), "Node 10.1.1.1:1 Added file c");
  const std::string info = table.lookup("10.1.1.1:1")->printInfo();
  // The order in which a node lists its files is not fixed, so either one is accepted.
  EXPECT_TRUE(
      info == "Node ID: 10.1.1.1:1, IP: 10.1.1.1, Port: 1\nFiles:\n  a: 7 bytes\n  c: 1 bytes\n" ||
      info == "Node ID: 10.1.1.1:1, IP: 10.1.1.1, Port: 1\nFiles:\n  c: 1 bytes\n  a: 7 bytes\n")
      << info;
  EXPECT_EQ(guard.refusals(Refusal::filesPerNode), 1u);
  const std::string entries = log.text();
  // Four entries are a, b, a again with its new size, and the c that fitted after the rm. The
  // refused add of c leaves no such entry, only the refusal checked below.
  EXPECT_EQ(testing_support::occurrences(entries, " added  "), 4u) << entries;
  EXPECT_NE(entries.find("Refused files_per_node from 10.0.0.9 add 10.1.1.1:1\n"),
            std::string::npos);
}

TEST(Bounds, NodesPerAddressAtAndPastTheEdge) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  ProtectionSettings settings = bounded(&Limits::nodes_per_address, 2);
  // A single address without a prefix length is accepted as a range that holds just itself.
  settings.trusted.push_back(*text::parseIpRange("192.0.2.1"));
  Guard guard(std::move(settings));
  Services services{table, nullptr, &guard};
  const Client a = clientAt("10.0.0.1");
  // The mapped form of the same IPv4 address. It must share the count of the plain form, or one
  // host could register twice its bound by switching between them.
  const Client alsoA = clientAt("::ffff:10.0.0.1");
  const Client b = clientAt("10.0.0.2");
  const Client trusted = clientAt("192.0.2.1");
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 1", services, a), "Node: 10.1.1.1:1 registered");
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 2", services, alsoA), "Node: 10.1.1.1:2 registered");
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 3", services, a),
            "refused: too many nodes for address");
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 3", services, b), "Node: 10.1.1.1:3 registered");
  // Whoever unregisters it, the node gives its place back to the address it came from.
  EXPECT_EQ(dispatchFrom("unregister 10.1.1.1:1", services, b), "Node: 10.1.1.1:1 unregistered");
  // Node 1 was registered by this client and removed by the other, so this client's count fell
  // from 2 to 1. Node 4 brings it back to 2, and the next is refused.
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 4", services, a), "Node: 10.1.1.1:4 registered");
  EXPECT_EQ(dispatchFrom("register 10.1.1.1 5", services, a),
            "refused: too many nodes for address");
  for (int i = 10; i < 15; ++i) {  // a trusted address is not counted
    // Only a trusted client may use a host name such as "t" for a node. Five registrations against
    // a bound of 2 show that the bound does not apply to it.
    EXPECT_EQ(dispatchFrom("register t " + std::to_string(i), services, trusted),
              "Node: t:" + std::to_string(i) + " registered");
  }
  EXPECT_EQ(guard.refusals(Refusal::nodesPerAddress), 2u);
}

TEST(Rates, ABurstIsCutAtTheRateAndASteadyClientNever) {
  TokenBucket bucket;
  // The time is passed in, so the test moves the clock itself and needs no sleeping. Ten takes at
  // one instant can spend only what the bucket starts with.
  const Clock::time_point start{};
  int served = 0;
  for (int i = 0; i < 10; ++i) served += bucket.take(5, start) ? 1 : 0;
  EXPECT_EQ(served, 5);  // the burst is the rate
  // At 5 a second, 100 ms bring back half a token, which is not enough. The refused take must
  // leave that half in place, since at 200 ms the two halves make the one token taken next.
  EXPECT_FALSE(bucket.take(5, start + 100ms));
  EXPECT_TRUE(bucket.take(5, start + 200ms));
  EXPECT_FALSE(bucket.take(5, start + 200ms));
  // Idle for long fills the bucket to the burst and no more.
  served = 0;
  // An hour at 5 a second would bring 18,000 tokens; the cap leaves five, so a long silence does
  // not earn a larger burst.
  for (int i = 0; i < 10; ++i) served += bucket.take(5, start + 1h) ? 1 : 0;
  EXPECT_EQ(served, 5);

  TokenBucket steady;
  // One take every 200 ms is exactly the rate. Over 1000 steps a refill that lost a little each
  // time would use up the spare tokens of the first burst and start to refuse.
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
  // All calls use the same instant, so no refill can hide a limit: a hundred admitted requests
  // against a rate of 1 mean that the address is exempt.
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
  // One entry serves both of the client's buckets. Leaving exempt addresses out also means that
  // they take no room from the clients that are counted.
  EXPECT_EQ(guard.addressesHeld(), 1u);  // the exempt ones are never kept
}

TEST(Prefixes, TheLeadingBitsOfEachFamily) {
  struct {
    std::string_view address;
    unsigned v4;
    unsigned v6;
    std::string_view prefix;
  } cases[] = {
      {"10.1.2.3", 24, 64, "10.1.2.0"},
      {"::ffff:10.1.2.3", 24, 64, "10.1.2.0"},  // the mapped form is the IPv4 address
      {"10.1.2.3", 32, 64, "10.1.2.3"},
      {"10.1.2.3", 20, 64, "10.1.0.0"},
      {"200.1.2.3", 1, 64, "128.0.0.0"},
      {"2001:db8:1:2:3:4:5:6", 24, 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:3:4:5:6", 24, 48, "2001:db8:1::"},
      {"2001:db8:1:2:3:4:5:6", 24, 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", 24, 57, "2001:db8:1::"},
      {"2001:db8:1:2:8003:4:5:6", 24, 65, "2001:db8:1:2:8000::"},
      {"ffff::1", 24, 1, "8000::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.v4) + " " + std::to_string(c.v6));
    // Comparing parsed addresses instead of text makes the mapped form and the plain IPv4 form of
    // a prefix equal.
    EXPECT_EQ(prefixOf(*text::parseIp(c.address), c.v4, c.v6), *text::parseIp(c.prefix));
  }
}

TEST(RegisterFields, PortsAndHostNames) {
  for (std::string_view port : {"1", "7000", "65535", "10"}) EXPECT_TRUE(validPort(port)) << port;
  // A port is plain decimal digits from 1 to 65535, without sign, leading zero or space, and a
  // value too large for a signed 64-bit integer must not wrap into the range. The colon matters
  // because a node's id joins address and port with one.
  for (std::string_view port : {"", "0", "-1", "+1", "65536", "99999", "07000", "7000:127.0.0.2",
                                "12345678901234567890", "70 0", "0x10"}) {
    EXPECT_FALSE(validPort(port)) << port;
  }
  for (std::string_view name : {"h", "node.example", "a-b.c9", "x.y.z.example"}) {
    EXPECT_TRUE(validHostName(name)) << name;
  }
  // One character more than the 63 that DNS allows in a label. The string has to outlive the loop
  // below, which holds only a view of it.
  const std::string longLabel(64, 'a');
  for (std::string_view name :
       {std::string_view(""), std::string_view("a..b"), std::string_view(".a"),
        std::string_view("a."), std::string_view("-a.b"), std::string_view("a-.b"),
        std::string_view("a_b"), std::string_view("10.0.0.2:80"), std::string_view("a b"),
        std::string_view(longLabel)}) {
    EXPECT_FALSE(validHostName(name)) << name;
  }
}

TEST(RegisterFields, ABadPortOrAddressIsRefused) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  // The bound of 100 is never reached. It turns a protection on without bringing in the ownership
  // check, so the refusals below come from the fields themselves.
  ProtectionSettings settings = bounded(&Limits::nodes, 100);
  settings.trusted.push_back(*text::parseIpRange("192.0.2.1"));
  Guard guard(std::move(settings));
  Services services{table, nullptr, &guard};
  const Client client = clientAt("10.0.0.2");
  const Client trusted = clientAt("192.0.2.1");
  // The same host name is refused to the ordinary client and accepted from the trusted one, but
  // trust does not excuse a malformed name or port.
  struct {
    std::string request;
    const Client* from;
    std::string reply;
  } cases[] = {
      {"register 10.0.0.2 7000", &client, "Node: 10.0.0.2:7000 registered"},
      {"register 10.0.0.2 -1", &client, "refused: bad port"},
      {"register 10.0.0.2 12345678901234567890", &client, "refused: bad port"},
      {"register 10.0.0.2 7000:127.0.0.2", &client, "refused: bad port"},
      {"register 10.0.0.2 0", &client, "refused: bad port"},
      {"register 2001:db8::1 65536", &client, "refused: bad port"},
      {"register node.example 1", &client, "refused: bad address"},
      {"register 10.0.0.2:80 1", &client, "refused: bad address"},
      {"register node.example 1", &trusted, "Node: node.example:1 registered"},
      {"register no_such! 1", &trusted, "refused: bad address"},
      {"register node.example x", &trusted, "refused: bad port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatchFrom(c.request, services, *c.from), c.reply) << c.request;
  }
  // The six bad ports are -1, the twenty-digit number, the one with a colon, 0, 65536 and x. The
  // three bad addresses are the host name from the ordinary client, the address with a port in it,
  // and no_such!.
  EXPECT_EQ(guard.refusals(Refusal::badPort), 6u);
  EXPECT_EQ(guard.refusals(Refusal::badAddress), 3u);
  EXPECT_NE(log.text().find("Refused bad_port from 10.0.0.2 register 10.0.0.2:-1\n"),
            std::string::npos);
  EXPECT_EQ(guard.exposition().find("p2p_refusals_total{reason=\"bad_address\"} 3\n") ==
                std::string::npos,
            false);
}

// The /64 of IPv6 (or the prefix set) is one prefix, whatever its addresses; nodes per
// prefix are counted from the table, trusted addresses not at all.
TEST(Bounds, NodesPerPrefixAtAndPastTheEdge) {
  testing_support::LogCapture log;
  // With 126 bits the addresses ending in 0 to 3 form one prefix, so ::3 falls in with ::1 and ::2
  // while ::7 belongs to the next one. With 48 bits the differing fourth group no longer separates
  // the addresses. Without a value the default of 64 applies, and it does.
  struct {
    std::optional<std::uint64_t> v6Bits;
    std::string_view other;  // an address that is of another prefix unless v6Bits widens it
    bool sharesPrefix;
  } cases[] = {
      {std::nullopt, "2001:db8:0:2::1", false},
      {48, "2001:db8:0:2::1", true},
      {126, "2001:db8:0:1::3", true},
      {126, "2001:db8:0:1::7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    nodes::NodeTable table;
    ProtectionSettings settings = bounded(&Limits::nodes_per_prefix, 2);
    settings.limits.prefix_v6 = c.v6Bits;
    settings.trusted.push_back(*text::parseIpRange("2001:db8:0:1::ff"));
    Guard guard(std::move(settings));
    Services services{table, nullptr, &guard};
    EXPECT_EQ(dispatchFrom("register 10.0.0.1 1", services, clientAt("2001:db8:0:1::1")),
              "Node: 10.0.0.1:1 registered");
    EXPECT_EQ(dispatchFrom("register 10.0.0.1 2", services, clientAt("2001:db8:0:1::2")),
              "Node: 10.0.0.1:2 registered");
    EXPECT_EQ(dispatchFrom("register 10.0.0.1 9", services, clientAt("2001:db8:0:1::ff")),
              "Node: 10.0.0.1:9 registered");  // trusted: not counted
    EXPECT_EQ(
        dispatchFrom("register 10.0.0.1 3", services, clientAt(c.other)),
        c.sharesPrefix ? "refused: too many nodes for prefix" : "Node: 10.0.0.1:3 registered");
    // Still 2 in all four cases: the trusted registration was not counted, and the one from the
    // other address was either refused or counted for its own prefix.
    EXPECT_EQ(guard.nodesCountedForPrefix(*text::parseIp("2001:db8:0:1::1")), 2u);
    // Whoever unregisters it, a node gives its place back to its prefix.
    EXPECT_EQ(dispatchFrom("unregister 10.0.0.1:1", services, clientAt("10.0.0.7")),
              "Node: 10.0.0.1:1 unregistered");
    EXPECT_EQ(dispatchFrom("register 10.0.0.1 4", services, clientAt("2001:db8:0:1::4")),
              "Node: 10.0.0.1:4 registered");
  }
  // The capture spans all the cases, and this entry comes from the 48-bit one, where that address
  // shares the full prefix.
  EXPECT_NE(log.text().find("Refused nodes_per_prefix from 2001:db8:0:2::1 register 10.0.0.1:3"),
            std::string::npos);
}

// However many other addresses come, a count of nodes stays what the table holds, and a
// table loaded from the store is counted the same way.
TEST(Bounds, NodeCountsAreNeverForgotten) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  ProtectionSettings settings;
  settings.limits.nodes_per_address = 1;
  settings.limits.nodes_per_prefix = 2;
  settings.limits.request_rate = 100;
  settings.addressCapacity = 16;
  Guard guard(std::move(settings));
  Services services{table, nullptr, &guard};
  EXPECT_EQ(dispatchFrom("register 10.0.0.1 1", services, clientAt("10.0.0.1")),
            "Node: 10.0.0.1:1 registered");
  for (unsigned i = 0; i < 5000; ++i) {
    const std::string address =
        "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    ASSERT_EQ(dispatchFrom("state", services, clientAt(address)), "") << address;
  }
  EXPECT_LE(guard.addressesHeld(), 16u);
  // Were the count of nodes kept with the rate buckets, it would have been dropped with them, and
  // a client could clear its own bound by causing enough other traffic.
  EXPECT_EQ(dispatchFrom("register 10.0.0.1 2", services, clientAt("10.0.0.1")),
            "refused: too many nodes for address");
  EXPECT_EQ(dispatchFrom("register 10.0.0.2 1", services, clientAt("10.0.0.2")),
            "Node: 10.0.0.2:1 registered");

  ProtectionSettings again;
  again.limits.nodes_per_address = 1;
  again.limits.nodes_per_prefix = 2;
  Guard restored(std::move(again));
  // A new guard starts with no counts, so restore must read the table before the guard judges a
  // registration; otherwise the nodes already there would not count against their addresses and
  // prefixes.
  restored.restore(table);
  EXPECT_EQ(restored.nodesCountedFor(*text::parseIp("10.0.0.1")), 1u);
  EXPECT_EQ(restored.nodesCountedForPrefix(*text::parseIp("10.0.0.99")), 2u);
  Services after{table, nullptr, &restored};
  EXPECT_EQ(dispatchFrom("register 10.0.0.3 1", after, clientAt("10.0.0.3")),
            "refused: too many nodes for prefix");
  EXPECT_EQ(dispatchFrom("register 10.0.1.3 1", after, clientAt("10.0.1.3")),
            "Node: 10.0.1.3:1 registered");
}

TEST(Rates, PerPrefixAndTotal) {
  ProtectionSettings settings;
  settings.limits.request_rate_per_prefix = 3;
  settings.limits.flood_rate_per_prefix = 2;
  settings.limits.flood_rate_total = 3;
  settings.forwards = true;
  settings.trusted.push_back(*text::parseIpRange("192.0.2.0/24"));
  Guard guard(std::move(settings));
  const Clock::time_point now{};
  // Three different addresses send one request each, so only the shared prefix bucket can be what
  // runs out for the fourth.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(guard.requestRefusal(clientAt("10.0.0." + std::to_string(i)), now), std::nullopt);
  }
  EXPECT_EQ(guard.requestRefusal(clientAt("10.0.0.200"), now), Refusal::requestRatePerPrefix);
  EXPECT_EQ(guard.requestRefusal(clientAt("10.0.1.1"), now), std::nullopt);
  EXPECT_EQ(guard.requestRefusal(clientAt("192.0.2.1"), now), std::nullopt);

  EXPECT_EQ(guard.floodRefusal(clientAt("10.0.0.1"), now), std::nullopt);
  EXPECT_EQ(guard.floodRefusal(clientAt("10.0.0.2"), now), std::nullopt);
  // A flood refused for its prefix must not use up a token of the total. Two are spent so far, and
  // the next line still gets the third; if this one had been charged, that flood would be refused.
  EXPECT_EQ(guard.floodRefusal(clientAt("10.0.0.3"), now), Refusal::floodRatePerPrefix);
  EXPECT_EQ(guard.floodRefusal(clientAt("10.0.1.1"), now), std::nullopt);
  // Three floods for clients, all addresses together: the fourth is refused.
  EXPECT_EQ(guard.floodRefusal(clientAt("10.0.2.1"), now), Refusal::floodRateTotal);
  // A flood under an id the client chose is one started for a client too.
  EXPECT_EQ(guard.floodRefusal(clientAt("10.0.3.1"), now), Refusal::floodRateTotal);
  // The total is used up at this instant, yet a trusted client still passes, so it does not draw
  // on that bucket. One second later the bucket is full again for ordinary clients.
  EXPECT_EQ(guard.floodRefusal(clientAt("192.0.2.1"), now), std::nullopt);
  EXPECT_EQ(guard.floodRefusal(clientAt("10.0.4.1"), now + 1s), std::nullopt);
}

// The peers' addresses are known whichever protection is on, not only with a rate: a query's
// copy from one of them is a peer's (Guard::isPeer), and a trusted address is no peer.
TEST(Peers, KnownByTheirAddressWithAnyProtection) {
  // Peers are configured as address and port, with brackets around IPv6, but are recognised by
  // address alone, since a connection from a peer need not come from the port it listens on.
  const std::vector<std::string> peers{"10.0.0.50:8000", "[2001:db8::5]:8001"};
  std::optional<ProtectionSettings> settings = protectionSettings(
      Owners::sourceAddress, std::vector<std::string>{"192.0.2.0/24"}, std::nullopt, peers);
  ASSERT_TRUE(settings);
  Guard guard(std::move(*settings));
  const std::pair<std::string_view, bool> cases[] = {
      {"10.0.0.50", true},  {"::ffff:10.0.0.50", true}, {"2001:db8::5", true},
      {"10.0.0.51", false}, {"192.0.2.200", false},     {"2001:db8::6", false},
  };
  for (auto [address, peer] : cases) EXPECT_EQ(guard.isPeer(clientAt(address)), peer) << address;
  // A client whose address could not be determined matches no peer, so it gets no exemption.
  EXPECT_FALSE(guard.isPeer(Client{std::nullopt, "unknown"}));
}

TEST(AddressTableTest, ASprayOfAddressesStaysWithinTheCapacity) {
  AddressTable table(64);
  const Clock::time_point start{};
  // A state that is not a new one: its bucket of 1 spent.
  const auto spend = [&](AddressState& s) { return s.requests.take(1, start); };
  const text::IpAddress kept = *text::parseIp("10.0.0.1");
  ASSERT_TRUE(table.visit(kept, spend));
  for (unsigned i = 0; i < 100'000; ++i) {
    text::IpAddress sprayed = *text::parseIp("127.0.0.0");
    // An IPv4 address sits in the last four of the sixteen bytes. Byte 12 keeps the 127, and the
    // counter fills the other three, which gives 100,000 distinct addresses without parsing text
    // for each.
    sprayed.bytes[13] = static_cast<std::uint8_t>(i >> 16);
    sprayed.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    sprayed.bytes[15] = static_cast<std::uint8_t>(i);
    table.visit(sprayed, spend);
    // Seen again after every few new ones, it stays the most recent of its stripe.
    if (i % 3 == 0) table.visit(kept, [](AddressState&) {});
    // Checked after every visit, because the bound must hold at each moment and not just at the
    // end.
    ASSERT_LE(table.size(), 64u);
  }
  EXPECT_EQ(table.size(), 64u);
  // The take fails because the token spent at the start is still spent: the state survived 100,000
  // newcomers thanks to the regular visits.
  EXPECT_FALSE(table.visit(kept, spend));
  // One seen long ago was dropped and starts afresh.
  EXPECT_TRUE(table.visit(*text::parseIp("127.0.0.5"), spend));
}

TEST(GuardPage, RefusalsByReasonAndTheTableSize) {
  testing_support::LogCapture log;
  Guard guard(bounded(&Limits::request_rate, 1));
  const Client client = clientAt("10.0.0.9");
  // This call puts the client into the address table, which is the one address the page reports.
  // Its result is not needed.
  guard.admitRequest(client);
  // refuse records a decision and does not make one: each call counts and logs a refusal whatever
  // the buckets hold.
  for (int i = 0; i < 3; ++i) guard.refuse(Refusal::requestRate, client, "state");
  guard.refuse(Refusal::owner, client, "add h:1");
  const std::string page = guard.exposition();
  EXPECT_NE(page.find("p2p_refusals_total{reason=\"request_rate\"} 3\n"), std::string::npos);
  EXPECT_NE(page.find("p2p_refusals_total{reason=\"owner\"} 1\n"), std::string::npos);
  // A reason without refusals is still listed, with 0, so a reader of the metrics page finds the
  // series before the first refusal happens.
  EXPECT_NE(page.find("p2p_refusals_total{reason=\"flood_rate\"} 0\n"), std::string::npos);
  EXPECT_NE(page.find("\np2p_client_addresses 1\n"), std::string::npos);
  EXPECT_EQ(testing_support::occurrences(log.text(), "Refused request_rate from 10.0.0.9 state\n"),
            3u);
}

// At most one entry per reason and address in each second; the next one says how many were
// left out since the last.
TEST(RefusalLogTest, OneEntryPerReasonAndAddressASecondWithTheCountLeftOut) {
  testing_support::LogCapture log;
  // Default settings, unlike the other tests' zero interval, because the one-second interval is
  // what is under test.
  Guard guard(ProtectionSettings{});
  const Clock::time_point start{};
  const Client a = clientAt("10.0.0.9");
  const Client b = clientAt("10.0.0.8");
  const Client unknown{std::nullopt, "?"};
  // For client a and request_rate, 0 ms is logged, 500 and 900 are held back, and 1000 is logged
  // with "2 more", so exactly one second is enough. Then 1500 is held back, 5 s reports "1 more",
  // and 6100 has nothing to add. Another reason or another address has an interval of its own, and
  // so does the client without an address.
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
  // Eleven of the twelve steps have this reason, the other being owner. Holding an entry back must
  // not lower the count.
  EXPECT_EQ(guard.refusals(Refusal::requestRate), 11u);  // every one counted
}

// The request a Refused entry names is cut at 256 bytes of its text, escapes included.
TEST(RefusalLogTest, EntryCutsTheRequestAtItsBound) {
  testing_support::LogCapture log;
  Guard guard(ProtectionSettings{});
  // The command word and its space take 9 bytes, and the 1015 control bytes bring the request to
  // 1024. Each becomes four characters when escaped.
  const std::string what = "register " + std::string(1015, '\x1b');
  guard.refuse(Refusal::owner, clientAt("10.0.0.9"), what);
  std::string escapes;
  for (int i = 0; i < 61; ++i) escapes += "\\x1b";  // 9 + 61 x 4 = 253 bytes; one more is 257
  // The number left out is in bytes of the request, not of its escaped form: 1015 less the 61
  // shown is 954. The cut falls between escapes, never inside one.
  EXPECT_EQ(log.text(),
            "Refused owner from 10.0.0.9 register " + escapes + " ... (954 bytes more)\n");
}

// With the protections on, the summary's request is cut at the same bound, and a refused
// request has no summary: its Refused entry stands for it.
TEST(RefusalLogTest, SummaryCutAndLeftOutForARefusedRequest) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  ProtectionSettings settings = owned();
  // A rate of 1 serves the first request below and refuses the second, which follows at once, so
  // the same text is seen with and without its summary.
  settings.limits.request_rate = 1;
  Guard guard(std::move(settings));
  Services services{table, nullptr, &guard};
  const Client client = clientAt("10.0.0.9");
  const std::string request = "bogus" + std::string(1019, '\x01');
  const CommandResult served = resultFrom(request, services, client);
  std::string escapes;
  for (int i = 0; i < 62; ++i) escapes += "\\x01";  // 5 + 62 x 4 = 253 bytes
  // The bound applies to the request's text alone, without the "Command: " before it. A 63rd
  // escape would make 257 bytes, so 62 are shown and 1019 less 62 is 957.
  EXPECT_EQ(served.extra_logs, "Command: bogus" + escapes + " ... (957 bytes more)");
  const CommandResult overRate = resultFrom(request, services, client);
  EXPECT_EQ(overRate.output, "refused: too many requests");
  EXPECT_EQ(overRate.extra_logs, "");

  // A second guard without a rate, since the first one has spent this client's only request and
  // would refuse on the rate before ownership was judged.
  Guard ownersOnly(owned());
  Services owning{table, nullptr, &ownersOnly};
  const CommandResult notOwn = resultFrom("register 10.0.0.2 1", owning, client);
  EXPECT_EQ(notOwn.output, "refused: not the node's address");
  EXPECT_EQ(notOwn.extra_logs, "");
  // The same client registering its own address is served, so its summary returns. That ties the
  // empty summary above to the refusal and not to the command.
  EXPECT_EQ(resultFrom("register 10.0.0.9 1", owning, client).extra_logs,
            "Command: register 10.0.0.9 1");
}

}  // namespace
}  // namespace server
