// p2p-server-short-limits: the server with shorter time limits on its exchanges with
// peers, for end-to-end tests that must see a limit run out in a few seconds. Built only
// with the tests and never installed; the server itself reads no environment variables.
//
//   P2P_TEST_PEER_IDLE_MS     the idle limit on a peer exchange (the flood budget follows it)
//   P2P_TEST_PEER_CONNECT_MS  the connect limit, name lookup included
//   P2P_TEST_CLIENT_ADDRESSES how many client addresses the protections keep
//   P2P_TEST_SUMMARY_PERIOD_MS the period of the summaries' pulls
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "server/startup.hpp"

namespace {

// The positive whole number in the variable `name`, if it holds one.
std::optional<long long> readCount(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  long long count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count <= 0) return std::nullopt;
  return count;
}

void readMilliseconds(const char* name, std::chrono::milliseconds& into) {
  if (const std::optional<long long> count = readCount(name)) {
    into = std::chrono::milliseconds(*count);
  }
}

}  // namespace

int main() {
  base::ExchangeLimits limits;
  readMilliseconds("P2P_TEST_PEER_IDLE_MS", limits.idleTimeout);
  readMilliseconds("P2P_TEST_PEER_CONNECT_MS", limits.connectTimeout);
  const std::size_t addresses = static_cast<std::size_t>(
      readCount("P2P_TEST_CLIENT_ADDRESSES").value_or(base::kClientAddressCapacity));
  std::chrono::milliseconds summaryPeriod = base::kSummaryPeriod;
  readMilliseconds("P2P_TEST_SUMMARY_PERIOD_MS", summaryPeriod);
  return server::runServer(server::Invocation{}, limits, addresses, summaryPeriod);
}
