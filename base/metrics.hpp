// A registry of counters, gauges and duration histograms, and their Prometheus text format
// (version 0.0.4). Each layer declares its own metrics here, with their names, help texts
// and labels; the registry knows nothing of what they count.
//
// Counting costs a relaxed atomic add on a cache line of the counting thread's own (each
// thread takes one of kShards padded shards the first time it counts), so a hot path shares
// nothing with other threads. Reading sums the shards; a reader sees each value at some
// moment of its own, not all values at one instant. A gauge is kept as the signed sum of its
// changes. Metrics are made once, before any thread counts (as objects of static storage),
// and live as long as the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/swapped.hpp"

namespace base::metrics {

// The cells of the sharded metrics, all together, in every shard; making a metric beyond
// them aborts.
inline constexpr std::size_t kShards = 64;
inline constexpr std::size_t kCellsPerShard = 512;

// A block of `count` cells reserved in every shard.
class ShardedCells {
 public:
  explicit ShardedCells(std::size_t count);
  // Adds `n` to cell `i` of the counting thread's shard.
  void add(std::size_t i, std::uint64_t n) noexcept;
  // Cell `i` summed over every shard.
  std::uint64_t sum(std::size_t i) const noexcept;

 private:
  std::size_t first_;
};

// A value that only grows.
class Counter {
 public:
  Counter(std::string_view name, std::string_view help);
  void add(std::uint64_t n = 1) noexcept { cells_.add(0, n); }
  std::uint64_t value() const noexcept { return cells_.sum(0); }
  void appendTo(std::string& out) const;

 private:
  std::string name_, help_;
  ShardedCells cells_;
};

// A value that goes up and down.
class Gauge {
 public:
  Gauge(std::string_view name, std::string_view help);
  void add(std::int64_t n) noexcept { cells_.add(0, static_cast<std::uint64_t>(n)); }
  std::int64_t value() const noexcept { return static_cast<std::int64_t>(cells_.sum(0)); }
  void appendTo(std::string& out) const;

 private:
  std::string name_, help_;
  ShardedCells cells_;
};

// Counters under one label whose values are known when the family is made: series `i` is
// the one labelled `values[i]`.
class CounterFamily {
 public:
  CounterFamily(std::string_view name, std::string_view help, std::string_view label,
                std::span<const std::string_view> values);
  void add(std::size_t series, std::uint64_t n = 1) noexcept { cells_.add(series, n); }
  std::uint64_t value(std::size_t series) const noexcept { return cells_.sum(series); }
  void appendTo(std::string& out) const;

 private:
  std::string name_, help_, label_;
  std::vector<std::string> values_;
  ShardedCells cells_;
};

// One histogram's counts, as read at some moment.
struct Histogram {
  std::vector<std::uint64_t> buckets;  // one per bound and one above the last; not cumulative
  std::uint64_t count = 0;
  double sumSeconds = 0;
};

// Histograms of durations under one label whose values are known when the family is made.
// `bounds` are the upper bounds of the buckets, in seconds, rising; an implicit +Inf follows.
class DurationHistograms {
 public:
  DurationHistograms(std::string_view name, std::string_view help, std::string_view label,
                     std::span<const std::string_view> values, std::span<const double> bounds);
  // Records `took` in series `series`: in the first bucket whose bound it does not exceed.
  void observe(std::size_t series, std::chrono::nanoseconds took) noexcept;
  Histogram read(std::size_t series) const;
  void appendTo(std::string& out) const;

 private:
  std::size_t cellsPerSeries() const noexcept { return bounds_.size() + 2; }  // and the sum

  std::string name_, help_, label_;
  std::vector<std::string> values_;
  std::vector<double> bounds_;
  ShardedCells cells_;
};

// Counters under two labels: rows named at run time, columns known when the table is made.
// These cells are shared by all threads, for counts that are few beside a hot path's.
class CounterTable {
 public:
  CounterTable(std::string_view name, std::string_view help, std::string_view rowLabel,
               std::string_view columnLabel, std::span<const std::string_view> columns);
  CounterTable(const CounterTable&) = delete;
  CounterTable& operator=(const CounterTable&) = delete;

  // One list of rows and their cells, counted by position in the list. Rows with the same
  // text share one series.
  class Rows {
   public:
    // Counts one in the column `column` of the row at `row` (ignored when out of range).
    void add(std::size_t row, std::size_t column) const noexcept;

   private:
    friend class CounterTable;
    using Cells = std::vector<std::atomic<std::uint64_t>>;  // one per column
    struct Series {
      std::string name;
      std::shared_ptr<Cells> cells;  // shared with the lists before and after that name it
    };
    std::vector<Series> series_;         // the distinct rows, in the order first named
    std::vector<std::size_t> seriesOf_;  // by position in the named list
  };

  // Names the rows, in order, and returns them for counting; the page shows these rows from
  // now on. A row that an earlier list named keeps its counts. Safe while other threads
  // count on rows an earlier call returned (a flood that started before a reload): those
  // that left the list count on, no longer shown.
  std::shared_ptr<const Rows> setRows(std::span<const std::string> rows);
  // Counts one on the rows named last, as Rows::add does.
  void add(std::size_t row, std::size_t column) noexcept;

  struct Count {
    std::string row;
    std::size_t column;
    std::uint64_t count;
  };
  // Every series of the rows named last, each distinct row in the order first named, its
  // columns in order.
  std::vector<Count> counts() const;
  void appendTo(std::string& out) const;

 private:
  std::string name_, help_, rowLabel_, columnLabel_;
  std::vector<std::string> columns_;
  std::mutex naming_;  // one setRows at a time
  Swapped<Rows> rows_;
};

// The text format's pieces, for a value that no metric above holds: "# HELP" and "# TYPE"
// lines, and a whole single-series metric.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help);
void appendSingle(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::int64_t value);

}  // namespace base::metrics
