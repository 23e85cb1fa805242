// End-to-end tests of the peer key against the real binary: which requests are a peer's for
// the rates and the seen ids, the proofs refused, a rotation with two keys, and servers
// without the key beside those with it. Requests come from chosen loopback source addresses
// and are signed here with the same keys the servers hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/peer_proof.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ServerOptions;
using testing_support::TestServer;

// A key file of its own name in `dir`, readable by its owner alone.
std::string keyFile(const testing_support::TempDir& dir, std::string_view name, char fill) {
  const std::string path = dir.file(name);
  testing_support::writeFile(path, std::string(32, fill).append(name));
  ::chmod(path.c_str(), 0600);
  return path;
}

query::ProofSigner signerOf(const std::string& path) {
  auto keys = query::readPeerKeys(path, std::nullopt);
  EXPECT_TRUE(keys.ok());
  return query::ProofSigner(*keys);
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ask(const TestServer& server, std::string_view from, std::string_view request) {
  return testing_support::exchangeFrom(from, server.port(), request).value_or("(no reply)");
}

ServerOptions withMembers(std::string members, std::vector<std::string> peers = {}) {
  ServerOptions options;
  options.members = std::move(members);
  options.peers = std::move(peers);
  options.errorsToFile = true;
  return options;
}

// The node 127.0.0.2:7000 sharing "f", registered from the trusted address.
void shareF(const TestServer& server) {
  EXPECT_EQ(ask(server, "127.0.0.100", "register 127.0.0.2 7000"),
            "Node: 127.0.0.2:7000 registered");
  EXPECT_EQ(ask(server, "127.0.0.100", "add 127.0.0.2:7000 f 1"),
            "Node 127.0.0.2:7000 Added file f");
}

constexpr std::string_view kFound = "127.0.0.2:7000\n";

TEST(PeerKeyE2E, RatesAndSeenIdsBelongToSignedRequests) {
  testing_support::TempDir keys;
  const std::string key = keyFile(keys, "network.key", 'k');
  const query::ProofSigner sign = signerOf(key);
  // 127.0.0.5 and 127.0.0.7 are the peer list's addresses; nothing is forwarded (every query
  // has no hops left).
  const std::string protections =
      R"("trusted": ["127.0.0.100/32"], "limits": {"request_rate": 1}, "peer_key": ")" + key + "\"";
  TestServer strict(withMembers(protections, {"127.0.0.5:9", "127.0.0.7:9"}));
  TestServer transition(
      withMembers(protections + R"(, "peer_key_transition": "peer-addresses")", {"127.0.0.5:9"}));
  ASSERT_TRUE(strict.start());
  ASSERT_TRUE(transition.start());
  shareF(strict);
  shareF(transition);

  // Three queries in a row from one address: the second is past a rate of 1 unless exempt.
  struct Case {
    const char* name;
    const TestServer& server;
    std::string_view from;
    bool signedQuery;
    bool exempt;
  };
  const Case cases[] = {
      {"signed, from a stranger's address", strict, "127.0.0.9", true, true},
      {"unsigned, from the peer's address", strict, "127.0.0.5", false, false},
      {"unsigned stranger", strict, "127.0.0.6", false, false},
      {"transition: unsigned, from the peer's address", transition, "127.0.0.5", false, true},
      {"transition: signed, from a stranger's address", transition, "127.0.0.9", true, true},
      {"transition: unsigned stranger", transition, "127.0.0.6", false, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) {
      const std::string line = "query rate:" + std::to_string(++id) + " 127.0.0.1:9 0 f";
      const std::string reply = ask(c.server, c.from, c.signedQuery ? sign.sign(line) : line);
      const bool refused = reply == "refused: too many requests";
      EXPECT_EQ(refused, !c.exempt && i > 0) << c.name << ", query " << i << ": " << reply;
    }
  }

  // A stranger enters an id first; a peer's later copy is still served, anyone else's is a copy.
  struct Copy {
    const char* name;
    const TestServer& server;
    std::string_view stranger;
    std::string_view from;
    bool signedQuery;
    std::string_view reply;
  };
  const Copy copies[] = {
      {"signed copy", strict, "127.0.0.21", "127.0.0.9", true, kFound},
      {"unsigned copy from a peer's address", strict, "127.0.0.22", "127.0.0.7", false, ""},
      {"transition: unsigned copy from the peer's address", transition, "127.0.0.23", "127.0.0.5",
       false, kFound},
  };
  for (const Copy& c : copies) {
    const std::string idText = "seen:" + std::string(c.stranger);
    EXPECT_EQ(ask(c.server, c.stranger, "query " + idText + " x 0 f"), kFound) << c.name;
    const std::string line = "query " + idText + " 127.0.0.1:9 0 f";
    EXPECT_EQ(ask(c.server, c.from, c.signedQuery ? sign.sign(line) : line), c.reply) << c.name;
  }
}

TEST(PeerKeyE2E, ForgedExpiredAndRepeatedProofsAreRefused) {
  testing_support::TempDir keys;
  const std::string key = keyFile(keys, "network.key", 'k');
  const query::ProofSigner sign = signerOf(key);
  const query::ProofSigner stranger = signerOf(keyFile(keys, "other.key", 'o'));
  // The key alone: no protection is on.
  ServerOptions options = withMembers("\"peer_key\": \"" + key + "\"");
  const int metricsPort = testing_support::freePort();
  options.metrics = "127.0.0.1:" + std::to_string(metricsPort);
  TestServer server(options);
  ASSERT_TRUE(server.start());
  server.share("127.0.0.2", "7000", "f");

  const std::string replayed = sign.sign("query once 127.0.0.1:9 0 f");
  std::string altered = sign.sign("query altered 127.0.0.1:9 0 f");
  altered.back() = altered.back() == '0' ? '1' : '0';
  const std::string twin = sign.sign("query pair 127.0.0.1:9 0 f twin");
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::string twinReply = "twin: served\n" + std::string(kFound);
  const Case cases[] = {
      {"unsigned", "query plain 127.0.0.1:9 0 f", std::string(kFound)},
      {"signed", replayed, std::string(kFound)},
      {"replayed", replayed, ""},
      {"by a key not held", stranger.sign("query foreign 127.0.0.1:9 0 f"), ""},
      {"altered", altered, ""},
      {"expired", sign.sign("query late 127.0.0.1:9 0 f", unixNow() - 120), ""},
      {"first twin", twin, twinReply},
      {"second twin", twin, twinReply},
      {"third twin", twin, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(server.ask(c.request), c.reply) << c.name;
  const std::string errors = server.errors();
  EXPECT_NE(errors.find("peer proof (expired) from 127.0.0.1:"), std::string::npos) << errors;
  EXPECT_NE(errors.find(" s behind this server's clock, past the 30 s of drift allowed"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("peer proof (replayed)"), std::string::npos) << errors;
  EXPECT_NE(errors.find("peer proof (forged)"), std::string::npos) << errors;
  const std::string page =
      testing_support::exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").value_or("");
  for (const char* line : {"\np2p_peer_proofs_total{verdict=\"none\"} 1\n",
                           "\np2p_peer_proofs_total{verdict=\"valid\"} 3\n",
                           "\np2p_peer_proofs_total{verdict=\"forged\"} 2\n",
                           "\np2p_peer_proofs_total{verdict=\"expired\"} 1\n",
                           "\np2p_peer_proofs_total{verdict=\"replayed\"} 2\n",
                           "\np2p_peer_requests_signed_total 0\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
}

TEST(PeerKeyE2E, FloodsThroughARotationAndServersWithoutTheKey) {
  testing_support::TempDir keys;
  const std::string oldKey = keyFile(keys, "old.key", 'o');
  const std::string newKey = keyFile(keys, "new.key", 'n');
  // Mid-rotation: one server signs with the new key and takes the old; one has only the new;
  // one has no key.
  TestServer rotating(
      withMembers("\"peer_key\": \"" + newKey + "\", \"peer_key_accepted\": \"" + oldKey + "\""));
  TestServer newOnly(withMembers("\"peer_key\": \"" + newKey + "\""));
  TestServer keyless(withMembers(""));
  for (TestServer* s : {&rotating, &newOnly, &keyless}) ASSERT_TRUE(s->start());
  rotating.share("127.0.0.2", "7001", "f");
  newOnly.share("127.0.0.2", "7002", "f");
  keyless.share("127.0.0.2", "7003", "f");
  // The old key signs what this one forwards to all three.
  TestServer origin(withMembers("\"peer_key\": \"" + oldKey + "\"",
                                {rotating.address(), newOnly.address(), keyless.address()}));
  ASSERT_TRUE(origin.start());
  EXPECT_EQ(origin.ask("query 0 client 1 f"), "127.0.0.2:7001\n127.0.0.2:7003\n");
  EXPECT_NE(newOnly.errors().find("peer proof (forged)"), std::string::npos) << newOnly.errors();
  // The origin's log shows each forwarded line as before, without its proof.
  EXPECT_EQ(origin.entries().find("proof:"), std::string::npos) << origin.entries();

  // A server without the key answers a signed request as it answers the same one unsigned.
  const query::ProofSigner sign = signerOf(oldKey);
  for (const std::string_view form : {"", " resend", " twin"}) {
    const std::string line = "query keyless" + std::string(form.empty() ? "" : form.substr(1));
    const std::string signedLine = sign.sign(line + "s 127.0.0.1:9 0 f" + std::string(form));
    const std::string plainLine = line + "u 127.0.0.1:9 0 f" + std::string(form);
    EXPECT_EQ(keyless.ask(signedLine), keyless.ask(plainLine)) << "form \"" << form << "\"";
  }
}

}  // namespace
