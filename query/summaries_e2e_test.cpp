// End-to-end tests of summary routing: real server processes on loopback, pulling summaries
// every 200 ms, a - b - c in a chain and d, a server without summaries, beside a. What a
// forwards to each peer is read from its metrics page, counted before it replies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Forwarding;
using testing_support::TestServer;

constexpr auto kPeriod = 200ms;
// Far past the bound (two periods for a change at b seen from a, three for one at c): the
// wait ends as soon as the change is seen.
constexpr auto kSettleLimit = 5000ms;

testing_support::ServerOptions routed(Forwarding mode, std::string metrics = {}) {
  testing_support::ShortLimits limits;
  limits.summaryPeriod = kPeriod;
  return {.forwarding = mode,
          .metrics = std::move(metrics),
          .members = R"("routing": "summaries")",
          .shortLimits = limits,
          .errorsToFile = true};
}

// The value of the sample `name` (with its labels) on the page, or nothing.
std::optional<std::int64_t> sample(const std::string& page, const std::string& name) {
  const std::size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(page.substr(at + name.size() + 2));
}

struct Net {
  explicit Net(Forwarding mode)
      : metricsPort(testing_support::freePort()),
        a(routed(mode, "127.0.0.1:" + std::to_string(metricsPort))),
        b(routed(mode)),
        c(routed(mode)),
        d(testing_support::ServerOptions{.forwarding = mode}) {}

  bool start() {
    return c.start({b.address()}) && b.start({a.address(), c.address()}) &&
           d.start({a.address()}) && a.start({b.address(), d.address()});
  }
  std::string page() const {
    return testing_support::exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").value_or("");
  }
  // The queries a has forwarded to `peer` and had answered.
  std::int64_t forwardedTo(const TestServer& peer) const {
    return sample(page(),
                  "p2p_peer_exchanges_total{peer=\"" + peer.address() + "\",outcome=\"ok\"}")
        .value_or(0);
  }
  std::string query(std::string_view file, int ttl) const {
    std::string request = "query 0 client " + std::to_string(ttl) + " ";
    request.append(file);
    return a.ask(request).value_or("(no reply)");
  }
  // Whether a query for `file` with `ttl` from a goes to b.
  bool goesToB(std::string_view file, int ttl) const {
    const std::int64_t before = forwardedTo(b);
    query(file, ttl);
    return forwardedTo(b) > before;
  }

  int metricsPort;
  TestServer a, b, c, d;
};

// Every holder is found, and b, whose summary holds no such file within the query's hops, is
// not asked; d, which knows no summaries, always is. Adds, removals and a restart of c reach
// a's summary of b, and a stranger is given no summary.
TEST(SummaryRouting, AsksOnlyThePeersThatMayLeadToTheFile) {
  for (Forwarding mode : {Forwarding::sequential, Forwarding::parallel}) {
    SCOPED_TRACE(mode == Forwarding::sequential ? "sequential" : "parallel");
    Net net(mode);
    ASSERT_TRUE(net.start());
    net.c.share("10.0.0.3", "7000", "at-c.mp3");
    // Settled once a's summary of b is current and holds c's file (two periods after the share).
    int probe = 0;
    ASSERT_TRUE(testing_support::pollUntil(
        [&] {
          return !net.goesToB("absent-" + std::to_string(probe++), 3) &&
                 net.query("at-c.mp3", 3) == "10.0.0.3:7000\n";
        },
        kSettleLimit, kPeriod));

    const std::int64_t toD = net.forwardedTo(net.d);
    EXPECT_FALSE(net.goesToB("absent.mp3", 3));
    EXPECT_EQ(net.forwardedTo(net.d), toD + 1);
    EXPECT_TRUE(net.goesToB("at-c.mp3", 3));
    EXPECT_EQ(net.query("at-c.mp3", 3), "10.0.0.3:7000\n");
    EXPECT_FALSE(net.goesToB("at-c.mp3", 1));  // c is past the hops b would have left

    net.b.share("10.0.0.2", "7000", "at-b.mp3");
    EXPECT_TRUE(testing_support::pollUntil(
        [&] { return net.query("at-b.mp3", 1) == "10.0.0.2:7000\n"; }, kSettleLimit, kPeriod));
    EXPECT_EQ(net.b.ask("rm 10.0.0.2:7000 at-b.mp3"), "removed file");
    EXPECT_TRUE(testing_support::pollUntil([&] { return !net.goesToB("at-b.mp3", 3); },
                                           kSettleLimit, kPeriod));

    ASSERT_TRUE(net.c.restart());  // its table, in memory only, starts empty
    net.c.share("10.0.0.3", "7000", "after-restart.mp3");
    EXPECT_TRUE(testing_support::pollUntil(
        [&] { return net.query("after-restart.mp3", 3) == "10.0.0.3:7000\n"; }, kSettleLimit,
        kPeriod));
    EXPECT_TRUE(testing_support::pollUntil([&] { return !net.goesToB("at-c.mp3", 3); },
                                           kSettleLimit, kPeriod));

    for (const TestServer* server : {&net.b, &net.d}) {
      EXPECT_EQ(testing_support::exchange(server->port(), "summary 127.0.0.1:1 - 1"),
                "orden dosent exist\n");
    }
    const std::string page = net.page();
    EXPECT_GT(sample(page, "p2p_summary_bytes_sent_total").value_or(0), 0) << page;
    EXPECT_GT(sample(page, "p2p_summary_bytes_received_total").value_or(0), 0);
    EXPECT_GE(sample(page, "p2p_summary_peers_skipped_total").value_or(0), 4);
    EXPECT_GE(sample(page, "p2p_summary_peers_asked_empty_total").value_or(0), 1);
    EXPECT_EQ(sample(page, "p2p_summary_peers_out_of_date"), 1);  // d
    for (TestServer* server : {&net.a, &net.b, &net.c, &net.d}) server->stop();
  }
}

// With a peer key, a summary is given only for a request signed with it: the servers' own
// pulls are, so each holds the other's, and are a peer's before any rate is asked (five a
// second here, against a rate of one); the same request unsigned is answered as unknown.
TEST(SummaryRouting, WithAPeerKeyOnlySignedRequestsGetASummary) {
  testing_support::TempDir keys;
  const std::string key = keys.file("peer.key");
  testing_support::writeFile(key, std::string(40, 'k'));
  ::chmod(key.c_str(), 0600);
  const int metricsPort = testing_support::freePort();
  testing_support::ServerOptions options =
      routed(Forwarding::unset, "127.0.0.1:" + std::to_string(metricsPort));
  options.members += R"(, "limits": {"request_rate": 1}, "peer_key": ")" + key + "\"";
  TestServer a(options);
  options.metrics.clear();
  TestServer b(options);
  ASSERT_TRUE(b.start({a.address()}));
  ASSERT_TRUE(a.start({b.address()}));
  auto page = [metricsPort] {
    return testing_support::exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").value_or("");
  };
  // Ten replies or more (each at least the 28 bytes of "same"), well past the rate's burst.
  EXPECT_TRUE(testing_support::pollUntil(
      [&] { return sample(page(), "p2p_summary_bytes_received_total").value_or(0) >= 280; },
      kSettleLimit, kPeriod));
  EXPECT_EQ(sample(page(), "p2p_summary_peers_out_of_date"), 0);
  EXPECT_EQ(testing_support::exchange(b.port(), "summary " + a.address() + " - 1"),
            "orden dosent exist\n");
  EXPECT_GT(sample(page(), "p2p_peer_requests_signed_total").value_or(0), 0);
  a.stop();
  b.stop();
}

}  // namespace
