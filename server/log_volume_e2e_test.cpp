// End-to-end tests of the log under attack, against the real binary: a client whose 1 KB
// requests of escape-heavy bytes are all refused by a protection must not grow the log by
// more than a tenth of what it sends, however many it sends, and what the log does say of
// them (one Refused entry per reason and address a second, with the count of those left
// out) still adds up to every refusal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>
#include <string>
#include <thread>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;

// The attacker's own loopback address, so that its refusals are told apart.
constexpr std::string_view kAttacker = "127.0.0.30";
constexpr std::size_t kRequests = 2000;
constexpr double kMaxLogBytesPerByteSent = 0.1;

// The refusals the log's Refused entries of `reason` from `source` account for: one for each
// entry and the count of those it says were left out.
std::uint64_t refusalsLogged(std::string_view log, std::string_view reason,
                             std::string_view source) {
  const std::string head = "Refused " + std::string(reason) + " from " + std::string(source) + ":";
  constexpr std::string_view kLeftOut = " more from this address not logged since the last)";
  std::uint64_t total = 0;
  for (std::size_t at = log.find(head); at != std::string_view::npos; at = log.find(head, at + 1)) {
    ++total;
    const std::string_view line = log.substr(at, log.find('\n', at) - at);
    if (!line.ends_with(kLeftOut)) continue;
    const std::string_view counted = line.substr(0, line.size() - kLeftOut.size());
    const std::size_t open = counted.rfind('(');
    std::uint64_t more = 0;
    std::from_chars(counted.data() + open + 1, counted.data() + counted.size(), more);
    total += more;
  }
  return total;
}

struct Attack {
  const char* name;
  std::string members;  // the protection that refuses
  std::string reason;   // as the Refused entries name it
  std::string request;  // 1 KB, of bytes the log escapes
  std::string refusal;  // the reply
};

void PrintTo(const Attack& a, std::ostream* out) { *out << a.name; }

class LogUnderAttack : public testing::TestWithParam<Attack> {};

TEST_P(LogUnderAttack, GrowsByATenthOfWhatARefusedClientSendsAtMost) {
  const Attack& attack = GetParam();
  ASSERT_EQ(attack.request.size(), 1024u);
  testing_support::TestServer server({.members = attack.members});
  ASSERT_TRUE(server.start());
  const std::size_t before = server.log().size();

  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const std::optional<std::string> reply =
        testing_support::exchangeFrom(kAttacker, server.port(), attack.request);
    ASSERT_TRUE(reply) << i;
    refused += *reply == attack.refusal ? 1 : 0;
  }
  ASSERT_GE(refused, kRequests - 10);
  // The requests let through (within the rate) are summarized; the refused ones are not.
  const std::uint64_t served = kRequests - refused;
  EXPECT_TRUE(server.waitForLog([&](const std::string& log) {
    return testing_support::occurrences(log, "Bytes: ") >= served;
  }));
  const std::string log = server.log();
  const double perByte = static_cast<double>(log.size() - before) /
                         static_cast<double>(kRequests * attack.request.size());
  EXPECT_LE(perByte, kMaxLogBytesPerByteSent)
      << "log bytes per byte sent: " << perByte << " (" << (log.size() - before) << " bytes for "
      << kRequests << " requests of " << attack.request.size() << " bytes)";
  EXPECT_EQ(testing_support::occurrences(log, "Bytes: "), served);

  // Past the second of the last entry, the next refusal's entry says how many were left out.
  std::this_thread::sleep_for(1100ms);
  for (;;) {
    const std::optional<std::string> reply =
        testing_support::exchangeFrom(kAttacker, server.port(), attack.request);
    ASSERT_TRUE(reply);
    if (*reply != attack.refusal) continue;
    ++refused;
    break;
  }
  EXPECT_EQ(refusalsLogged(server.entries(), attack.reason, kAttacker), refused) << server.log();
}

std::string escapeHeavy(std::string_view head, char byte, std::string_view tail) {
  return std::string(head) + std::string(1024 - head.size() - tail.size(), byte) +
         std::string(tail);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LogUnderAttack,
    testing::Values(Attack{"RequestRate", R"("limits": {"request_rate": 1})", "request_rate",
                           escapeHeavy("", '\x01', ""), "refused: too many requests"},
                    Attack{"RequestRateLineBreaks", R"("limits": {"request_rate": 1})",
                           "request_rate", escapeHeavy("state ", '\n', "x"),
                           "refused: too many requests"},
                    Attack{"Owner", R"("owners": "source-address")", "owner",
                           escapeHeavy("register ", '\x1b', " 1"),
                           "refused: not the node's address"}),
    [](const testing::TestParamInfo<Attack>& param) { return std::string(param.param.name); });

}  // namespace
