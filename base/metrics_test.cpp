// Tests of the metrics registry: counts from many threads add up, gauges go both ways, the
// histogram puts each time in its bucket, rows of a table with the same text share a series,
// and the text format has every series once with its labels escaped.
#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base::metrics {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKinds[] = {"a", "b"};
constexpr double kBounds[] = {0.0001, 0.005};
constexpr std::string_view kOutcomes[] = {"ok", "refused"};

Counter gEvents("test_events_total", "Events.");
Gauge gLevel("test_level", "Level.");
CounterFamily gByKind("test_by_kind_total", "Events by kind.", "kind", kKinds);
DurationHistograms gTook("test_took_seconds", "Time taken, by kind.", "kind", kKinds, kBounds);
CounterTable gExchanges("test_exchanges_total", "Exchanges, by outcome.", "peer", "outcome",
                        kOutcomes);

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  const std::uint64_t before = gEvents.value();
  const std::uint64_t kindBefore = gByKind.value(1);
  {
    std::vector<std::jthread> threads;
    threads.reserve(100);
    for (int t = 0; t < 100; ++t) {  // more threads than shards: some share one
      threads.emplace_back([] {
        for (int i = 0; i < 1000; ++i) {
          gEvents.add();
          gByKind.add(1);
        }
      });
    }
  }
  EXPECT_EQ(gEvents.value() - before, 100'000u);
  EXPECT_EQ(gByKind.value(1) - kindBefore, 100'000u);
}

TEST(MetricsTest, GaugesGoBothWaysAcrossThreads) {
  const std::int64_t before = gLevel.value();
  std::thread([] { gLevel.add(5); }).join();
  gLevel.add(-3);  // another thread's shard: the sum still holds
  EXPECT_EQ(gLevel.value() - before, 2);
  gLevel.add(-2);
}

TEST(MetricsTest, LatencyFallsInItsBucket) {
  const Histogram before = gTook.read(0);
  gTook.observe(0, 50us);   // up to 0.0001
  gTook.observe(0, 100us);  // exactly on a bound: that bucket
  gTook.observe(0, 3ms);    // up to 0.005
  gTook.observe(0, 2min);   // above the last bound
  const Histogram after = gTook.read(0);
  ASSERT_EQ(after.buckets.size(), 3u);
  EXPECT_EQ(after.count - before.count, 4u);
  EXPECT_EQ(after.buckets[0] - before.buckets[0], 2u);
  EXPECT_EQ(after.buckets[1] - before.buckets[1], 1u);
  EXPECT_EQ(after.buckets[2] - before.buckets[2], 1u);
  EXPECT_NEAR(after.sumSeconds - before.sumSeconds, 120.00315, 1e-6);
  EXPECT_EQ(gTook.read(1).count, 0u);  // the other series is apart
}

TEST(MetricsTest, RowsWithTheSameTextShareOneSeries) {
  const std::vector<std::string> peers{"a:1", "b:2", "a:1"};
  gExchanges.setRows(peers);
  gExchanges.add(0, 0);
  gExchanges.add(2, 0);
  gExchanges.add(1, 1);
  gExchanges.add(3, 0);  // no such row: ignored
  gExchanges.add(0, 2);  // no such column: ignored
  std::uint64_t aOk = 0, bRefused = 0, total = 0;
  for (const CounterTable::Count& c : gExchanges.counts()) {
    total += c.count;
    if (c.row == "a:1" && c.column == 0) aOk = c.count;
    if (c.row == "b:2" && c.column == 1) bRefused = c.count;
  }
  EXPECT_EQ(aOk, 2u);
  EXPECT_EQ(bRefused, 1u);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(gExchanges.counts().size(), 4u);
  gExchanges.setRows({});
  EXPECT_TRUE(gExchanges.counts().empty());
}

// The count of `column` for `row` as the table shows it; nothing when it shows no such row.
std::optional<std::uint64_t> shown(const CounterTable& table, std::string_view row,
                                   std::size_t column) {
  for (const CounterTable::Count& c : table.counts()) {
    if (c.row == row && c.column == column) return c.count;
  }
  return std::nullopt;
}

// A new list keeps the counts of the rows that stay; the rows of the old list, still held by
// a flood that started before, count on without showing a row that has left.
TEST(MetricsTest, NewRowsKeepTheCountsOfRowsThatStay) {
  const std::vector<std::string> before{"a:1", "b:2"};
  const auto old = gExchanges.setRows(before);
  old->add(0, 0);
  old->add(1, 1);
  const std::vector<std::string> after{"c:3", "a:1"};
  const auto now = gExchanges.setRows(after);
  old->add(0, 0);  // a:1, counted by a flood under way
  old->add(1, 1);  // b:2, no longer shown
  now->add(1, 0);  // a:1 at its new place
  now->add(0, 1);
  EXPECT_EQ(shown(gExchanges, "a:1", 0), 3u);
  EXPECT_EQ(shown(gExchanges, "c:3", 1), 1u);
  EXPECT_EQ(shown(gExchanges, "b:2", 1), std::nullopt);
  gExchanges.setRows({});
}

// The whole text of each kind of metric, byte for byte.
TEST(MetricsTest, TextFormatOfEachKind) {
  Counter counter("t_c_total", "A counter.");
  counter.add(3);
  Gauge gauge("t_g", "A gauge.");
  gauge.add(-2);
  CounterFamily family("t_f_total", "A family.", "kind", kKinds);
  family.add(1, 4);
  DurationHistograms histograms("t_h_seconds", "Histograms.", "kind", kKinds, kBounds);
  histograms.observe(1, 2ms);
  CounterTable table("t_t_total", "A table.", "peer", "outcome", kOutcomes);
  const std::vector<std::string> rows{"x\"y\\z\n:1"};
  table.setRows(rows);
  table.add(0, 1);
  std::string out;
  counter.appendTo(out);
  gauge.appendTo(out);
  family.appendTo(out);
  histograms.appendTo(out);
  table.appendTo(out);
  appendSingle(out, "t_s", "gauge", "A value.", 7);
  EXPECT_EQ(out,
            "# HELP t_c_total A counter.\n# TYPE t_c_total counter\nt_c_total 3\n"
            "# HELP t_g A gauge.\n# TYPE t_g gauge\nt_g -2\n"
            "# HELP t_f_total A family.\n# TYPE t_f_total counter\n"
            "t_f_total{kind=\"a\"} 0\nt_f_total{kind=\"b\"} 4\n"
            "# HELP t_h_seconds Histograms.\n# TYPE t_h_seconds histogram\n"
            "t_h_seconds_bucket{kind=\"a\",le=\"0.0001\"} 0\n"
            "t_h_seconds_bucket{kind=\"a\",le=\"0.005\"} 0\n"
            "t_h_seconds_bucket{kind=\"a\",le=\"+Inf\"} 0\n"
            "t_h_seconds_sum{kind=\"a\"} 0\nt_h_seconds_count{kind=\"a\"} 0\n"
            "t_h_seconds_bucket{kind=\"b\",le=\"0.0001\"} 0\n"
            "t_h_seconds_bucket{kind=\"b\",le=\"0.005\"} 1\n"
            "t_h_seconds_bucket{kind=\"b\",le=\"+Inf\"} 1\n"
            "t_h_seconds_sum{kind=\"b\"} 0.002\nt_h_seconds_count{kind=\"b\"} 1\n"
            "# HELP t_t_total A table.\n# TYPE t_t_total counter\n"
            "t_t_total{peer=\"x\\\"y\\\\z\\n:1\",outcome=\"ok\"} 0\n"
            "t_t_total{peer=\"x\\\"y\\\\z\\n:1\",outcome=\"refused\"} 1\n"
            "# HELP t_s A value.\n# TYPE t_s gauge\nt_s 7\n");
}

}  // namespace
}  // namespace base::metrics
