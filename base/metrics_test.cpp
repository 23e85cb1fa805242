// Tests of the metrics registry: counts from many threads add up, gauges go both ways, the
// histogram puts each time in its bucket, and the exposition text has every series once.
#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  const std::int64_t before = value(Counter::readErrors);
  const std::uint64_t requestsBefore = requests(Command::state);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 100; ++t) {  // more threads than shards: some share one
      threads.emplace_back([] {
        for (int i = 0; i < 1000; ++i) {
          add(Counter::readErrors);
          countRequest(Command::state);
        }
      });
    }
  }
  EXPECT_EQ(value(Counter::readErrors) - before, 100'000);
  EXPECT_EQ(requests(Command::state) - requestsBefore, 100'000u);
}

TEST(MetricsTest, GaugesGoBothWaysAcrossThreads) {
  const std::int64_t before = value(Counter::files);
  std::thread([] { add(Counter::files, 5); }).join();
  add(Counter::files, -3);  // another thread's shard: the sum still holds
  EXPECT_EQ(value(Counter::files) - before, 2);
  add(Counter::files, -2);
}

TEST(MetricsTest, LatencyFallsInItsBucket) {
  const Histogram before = latency(Command::rm);
  observeLatency(Command::rm, 50us);   // up to 0.0001
  observeLatency(Command::rm, 100us);  // exactly on a bound: that bucket
  observeLatency(Command::rm, 3ms);    // up to 0.005
  observeLatency(Command::rm, 2min);   // above the last bound
  const Histogram after = latency(Command::rm);
  EXPECT_EQ(after.count - before.count, 4u);
  EXPECT_EQ(after.buckets[0] - before.buckets[0], 2u);
  EXPECT_EQ(after.buckets[5] - before.buckets[5], 1u);
  EXPECT_EQ(after.buckets[kLatencyBuckets - 1] - before.buckets[kLatencyBuckets - 1], 1u);
  EXPECT_NEAR(after.sumSeconds - before.sumSeconds, 120.00315, 1e-6);
}

TEST(MetricsTest, PeersWithTheSameTextShareOneSeries) {
  const std::vector<std::string> peers{"a:1", "b:2", "a:1"};
  setPeers(peers);
  countPeerExchange(0, PeerOutcome::ok);
  countPeerExchange(2, PeerOutcome::ok);
  countPeerExchange(1, PeerOutcome::connectTimeout);
  countPeerExchange(3, PeerOutcome::ok);  // no such peer: ignored
  std::uint64_t aOk = 0, bTimeout = 0, total = 0;
  for (const PeerCount& p : peerExchanges()) {
    total += p.count;
    if (p.peer == "a:1" && p.outcome == PeerOutcome::ok) aOk = p.count;
    if (p.peer == "b:2" && p.outcome == PeerOutcome::connectTimeout) bTimeout = p.count;
  }
  EXPECT_EQ(aOk, 2u);
  EXPECT_EQ(bTimeout, 1u);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(peerExchanges().size(), 2 * static_cast<std::size_t>(PeerOutcome::count));
  setPeers({});
}

TEST(MetricsTest, ExpositionHasEverySeriesOnceWithEscapedLabels) {
  const std::vector<std::string> peers{"x\"y\\z:1"};
  setPeers(peers);
  add(Counter::connectionsAccepted);
  const std::string text = exposition();
  std::istringstream lines(text);
  std::set<std::string> series;
  std::string line;
  int types = 0;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    if (line.rfind("# TYPE ", 0) == 0) ++types;
    if (line[0] == '#') continue;
    const std::string name = line.substr(0, line.rfind(' '));
    EXPECT_TRUE(series.insert(name).second) << "twice: " << name;
  }
  EXPECT_EQ(types, 16);
  EXPECT_TRUE(series.count("p2p_connections_open"));
  EXPECT_TRUE(series.count("p2p_requests_total{command=\"register\"}"));
  EXPECT_TRUE(series.count("p2p_peer_exchanges_total{peer=\"x\\\"y\\\\z:1\",outcome=\"refused\"}"));
  EXPECT_TRUE(series.count("p2p_request_duration_seconds_bucket{command=\"query\",le=\"0.0001\"}"));
  EXPECT_TRUE(series.count("p2p_request_duration_seconds_bucket{command=\"other\",le=\"+Inf\"}"));
  EXPECT_EQ(text.back(), '\n');
  setPeers({});
}

}  // namespace
}  // namespace base::metrics
