// End-to-end tests of floods that a client cannot suppress: three real servers A -> B -> C on
// loopback, forwarding one after another, and a poisoner at 127.0.0.2 (no peer's address)
// that watches A's ids in B's log and sends B, ahead of A's next floods, copies with no hops
// left under the ids it expects them to take. Every honest flood from A must still reach C.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Forwarding;
using testing_support::ServerOptions;
using testing_support::TestServer;

// One exchange with the server at loopback `port`, from the IPv4 source address `source`.
std::optional<std::string> askFrom(const char* source, int port, std::string_view request) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1) return std::nullopt;
  const sockaddr_in to = testing_support::loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::nullopt;
  }
  if (!testing_support::sendAll(fd.get(), request)) return std::nullopt;
  return testing_support::readUntilClosed(fd.get(), 10s);
}

// The counter of the last id of `origin` ("host:port") that `log` shows held: nothing when
// there is none.
std::optional<std::uint64_t> lastIdOf(const std::string& log, const std::string& origin) {
  const std::string lead = "Liberado mensages by " + origin + ":";
  const std::size_t at = log.rfind(lead);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t digits = at + lead.size();
  const std::size_t end = log.find(' ', digits);
  return std::stoull(log.substr(digits, end - digits));
}

constexpr int kPoisoned = 40;
constexpr std::string_view kProtections = R"("owners": "source-address")";

// Forwarding one after another, with the protections on or off.
ServerOptions options(bool protectedServer) {
  ServerOptions options;
  options.forwarding = Forwarding::sequential;
  if (protectedServer) options.members = kProtections;
  return options;
}

struct Case {
  const char* name;
  bool originProtected;  // false: A makes its ids as a server without protections does
};

TEST(UnsuppressedFloodsE2E, ACopyFromANonPeerNeverSuppressesAPeersFlood) {
  const Case cases[] = {
      // A's ids count up by one: the poisoner has the very ids, and only B's rule for a
      // non-peer's entry keeps the floods going.
      {"ids counted by one", false},
      // A's ids step by random amounts: the poisoner's guesses miss as well.
      {"ids with random steps", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestServer c(options(true));
    TestServer b(options(true));
    TestServer a(options(test.originProtected));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(b.start({c.address()}));  // C's address 127.0.0.1 makes A's copies a peer's
    ASSERT_TRUE(a.start({b.address()}));
    c.share("127.0.0.1", "7000", "f.txt");  // the owner's own address
    const std::string found = "127.0.0.1:7000\n";

    // The poisoner watches one of A's floods pass B.
    ASSERT_EQ(a.ask("query 0 c 3 f.txt"), found);
    const std::optional<std::uint64_t> watched = lastIdOf(b.entries(), a.address());
    ASSERT_TRUE(watched) << b.entries();
    for (int i = 1; i <= kPoisoned; ++i) {
      const std::string id = a.address() + ":" + std::to_string(*watched + i);
      EXPECT_EQ(askFrom("127.0.0.2", b.port(), "query " + id + " x 0 f.txt"), "") << id;
    }

    int suppressed = 0;
    for (int i = 0; i < kPoisoned; ++i) {
      if (a.ask("query 0 c 3 f.txt") != found) ++suppressed;
    }
    EXPECT_EQ(suppressed, 0) << "of " << kPoisoned << " floods";
  }
}

}  // namespace
