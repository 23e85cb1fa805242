// The sharded cells live in kShards shards, each on cache lines of its own; a thread takes
// the next shard the first time it counts and keeps it, so with no more threads than shards
// every cell is written by one thread only. Adds are relaxed: a count orders nothing.
#include "base/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace base::metrics {
namespace {

using Cell = std::atomic<std::uint64_t>;

// Aligned to 64 bytes so that no two shards meet on one cache line. The 512 cells of 8 bytes make
// 4096 bytes, a multiple of 64, so the alignment adds no padding.
struct alignas(64) Shard {
  Cell cells[kCellsPerShard] = {};
};

// Zeroed before any constructor runs, as are the two counters below, so metrics of static storage
// in other files can reserve cells and count in any order of initialization.
Shard gShards[kShards];
// Counts threads, not shards: it goes on past kShards, so its users wrap it or cap it.
std::atomic<std::size_t> gNextShard{0};
// Only goes up: a metric that is destroyed does not give its cells back.
std::atomic<std::size_t> gCellsReserved{0};

// The initializer runs once in each thread. The 65th thread gets 64 % 64 = 0 and shares shard 0
// with the first, which is why cells are bumped by an atomic add and not by a plain load and
// store.
Shard& myShard() noexcept {
  thread_local Shard* shard =
      &gShards[gNextShard.fetch_add(1, std::memory_order_acq_rel) % kShards];
  return *shard;
}

// The shards some thread has taken: the others hold only zeros, so a sum skips them.
std::span<const Shard> takenShards() noexcept {
  // Shards are handed out from index 0 up, so the taken ones are a prefix: 3 after three threads,
  // and all 64 after a hundred.
  return std::span<const Shard>(gShards).first(
      std::min(gNextShard.load(std::memory_order_acquire), kShards));
}

void bump(Cell& cell, std::uint64_t n) noexcept { cell.fetch_add(n, std::memory_order_relaxed); }

// Goes over the value once, so the backslashes it adds are not escaped again. The label's name is
// written elsewhere, unescaped.
void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void appendNumber(std::string& out, std::int64_t n) { out.append(std::to_string(n)); }

// Nine significant digits print 0.005 as 0.005, without the tail of its binary value. The longest
// results, such as -1.23456789e-300, take 16 characters and fit the buffer.
void appendDouble(std::string& out, double d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", d);
  out.append(text);
}

// `name{label="value"` without the closing brace, for more labels to follow.
void appendSeriesStart(std::string& out, std::string_view name, std::string_view label,
                       std::string_view value) {
  out.append(name).append("{").append(label).append("=\"");
  appendLabelValue(out, value);
  out.append("\"");
}

void appendSampleEnd(std::string& out, std::int64_t value) {
  out.append("} ");
  appendNumber(out, value);
  out.append("\n");
}

// Owned strings, so a metric does not depend on the life of the caller's array or its text.
std::vector<std::string> copies(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

}  // namespace

// The help text is written as given, so it must be a single line.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void appendSingle(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::int64_t value) {
  appendHeader(out, name, type, help);
  out.append(name).append(" ");
  appendNumber(out, value);
  out.append("\n");
}

// The old total is where this block starts: blocks of 1, 1 and 2 cells start at 0, 1 and 2.
ShardedCells::ShardedCells(std::size_t count)
    : first_(gCellsReserved.fetch_add(count, std::memory_order_relaxed)) {
  // Checked once here because add and sum index without a check. A block of 2 starting at 510
  // fits; one starting at 511 aborts.
  if (first_ + count > kCellsPerShard) std::abort();  // raise kCellsPerShard
}

// `i` must be below the reserved count, or the add lands in another metric's block.
void ShardedCells::add(std::size_t i, std::uint64_t n) noexcept {
  bump(myShard().cells[first_ + i], n);
}

// Unsigned wrapping makes gauges work: +5 in one shard and -3 in another, held as 2^64 - 3, sum to
// 2.
std::uint64_t ShardedCells::sum(std::size_t i) const noexcept {
  std::uint64_t total = 0;
  for (const Shard& shard : takenShards()) {
    total += shard.cells[first_ + i].load(std::memory_order_relaxed);
  }
  return total;
}

Counter::Counter(std::string_view name, std::string_view help)
    : name_(name), help_(help), cells_(1) {}

void Counter::appendTo(std::string& out) const {
  appendSingle(out, name_, "counter", help_, static_cast<std::int64_t>(value()));
}

Gauge::Gauge(std::string_view name, std::string_view help) : name_(name), help_(help), cells_(1) {}

void Gauge::appendTo(std::string& out) const { appendSingle(out, name_, "gauge", help_, value()); }

CounterFamily::CounterFamily(std::string_view name, std::string_view help, std::string_view label,
                             std::span<const std::string_view> values)
    : name_(name), help_(help), label_(label), values_(copies(values)), cells_(values.size()) {}

void CounterFamily::appendTo(std::string& out) const {
  appendHeader(out, name_, "counter", help_);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    appendSeriesStart(out, name_, label_, values_[i]);
    appendSampleEnd(out, static_cast<std::int64_t>(value(i)));
  }
}

// Each series takes one cell per bound, one for times above the last bound and one for the sum: 2
// values with 2 bounds reserve 8 cells.
DurationHistograms::DurationHistograms(std::string_view name, std::string_view help,
                                       std::string_view label,
                                       std::span<const std::string_view> values,
                                       std::span<const double> bounds)
    : name_(name),
      help_(help),
      label_(label),
      values_(copies(values)),
      bounds_(bounds.begin(), bounds.end()),
      cells_(values.size() * (bounds.size() + 2)) {}

void DurationHistograms::observe(std::size_t series, std::chrono::nanoseconds took) noexcept {
  const double seconds = std::chrono::duration<double>(took).count();
  // With bounds 0.0001 and 0.005, 3ms stops at bucket 1, while 2min passes both and ends at 2, the
  // bucket above the last bound.
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && seconds > bounds_[bucket]) ++bucket;
  const std::size_t first = series * cellsPerSeries();
  cells_.add(first + bucket, 1);
  // The sum is kept in whole nanoseconds, as cells hold integers. A negative time would wrap it,
  // so it adds 0, though it still counts in a bucket.
  cells_.add(first + bounds_.size() + 1,
             static_cast<std::uint64_t>(took.count() > 0 ? took.count() : 0));
}

// The count is the total of the buckets read here, not a cell of its own, so the two agree even
// while other threads observe. The sum is read separately and may be an observation ahead or
// behind.
Histogram DurationHistograms::read(std::size_t series) const {
  Histogram h;
  const std::size_t first = series * cellsPerSeries();
  for (std::size_t b = 0; b <= bounds_.size(); ++b) {
    h.buckets.push_back(cells_.sum(first + b));
    h.count += h.buckets.back();
  }
  h.sumSeconds = static_cast<double>(cells_.sum(first + bounds_.size() + 1)) / 1e9;
  return h;
}

void DurationHistograms::appendTo(std::string& out) const {
  appendHeader(out, name_, "histogram", help_);
  const std::string bucketName = name_ + "_bucket";
  const std::string sumName = name_ + "_sum";
  const std::string countName = name_ + "_count";
  for (std::size_t s = 0; s < values_.size(); ++s) {
    const Histogram h = read(s);
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < h.buckets.size(); ++b) {
      // The format wants each bucket to include those below it: counts of 2, 1 and 1 are written
      // as 2, 3 and 4, the last equal to the _count line.
      cumulative += h.buckets[b];
      appendSeriesStart(out, bucketName, label_, values_[s]);
      out.append(",le=\"");
      if (b < bounds_.size()) {
        appendDouble(out, bounds_[b]);
      } else {
        out.append("+Inf");
      }
      out.append("\"");
      appendSampleEnd(out, static_cast<std::int64_t>(cumulative));
    }
    appendSeriesStart(out, sumName, label_, values_[s]);
    out.append("} ");
    appendDouble(out, h.sumSeconds);
    out.append("\n");
    appendSeriesStart(out, countName, label_, values_[s]);
    appendSampleEnd(out, static_cast<std::int64_t>(h.count));
  }
}

CounterTable::CounterTable(std::string_view name, std::string_view help, std::string_view rowLabel,
                           std::string_view columnLabel, std::span<const std::string_view> columns)
    : name_(name),
      help_(help),
      rowLabel_(rowLabel),
      columnLabel_(columnLabel),
      columns_(copies(columns)),
      rows_(std::make_shared<const Rows>()) {}

// Goes from position to series to cells: for the list a:1, b:2, a:1, seriesOf_ is 0, 1, 0, so
// positions 0 and 2 count in the same cells.
void CounterTable::Rows::add(std::size_t row, std::size_t column) const noexcept {
  if (row >= seriesOf_.size()) return;
  Cells& cells = *series_[seriesOf_[row]].cells;
  if (column < cells.size()) bump(cells[column], 1);
}

std::shared_ptr<const CounterTable::Rows> CounterTable::setRows(std::span<const std::string> rows) {
  // Held from load to store: two calls starting from the same list could otherwise each make
  // separate cells for the same new row, and the counts of one would be lost.
  std::lock_guard lock(naming_);
  const std::shared_ptr<const Rows> before = rows_.load();
  auto named = std::make_shared<Rows>();
  for (const std::string& row : rows) {
    auto same = [&row](const Rows::Series& s) { return s.name == row; };
    auto it = std::find_if(named->series_.begin(), named->series_.end(), same);
    if (it == named->series_.end()) {
      auto kept = std::find_if(before->series_.begin(), before->series_.end(), same);
      // A copied Series shares its cells, so holders of the old list still count into a row that
      // stays. Only the list being replaced is searched; a row absent from it starts at zero.
      named->series_.push_back(
          kept != before->series_.end()
              ? *kept
              : Rows::Series{row, std::make_shared<Rows::Cells>(columns_.size())});
      // push_back may move the elements, which leaves the earlier iterator invalid.
      it = named->series_.end() - 1;
    }
    named->seriesOf_.push_back(static_cast<std::size_t>(it - named->series_.begin()));
  }
  // Stored only once complete, so a reader gets the old list or the new one, never one half built.
  rows_.store(named);
  return named;
}

// The position is taken in whichever list is current at this moment. A caller whose positions
// belong to one particular list counts on the Rows that setRows returned.
void CounterTable::add(std::size_t row, std::size_t column) noexcept {
  rows_.load()->add(row, column);
}

std::vector<CounterTable::Count> CounterTable::counts() const {
  std::vector<Count> out;
  // Loaded once, so the whole walk sees one list and keeps it alive if setRows replaces it
  // meanwhile.
  const std::shared_ptr<const Rows> rows = rows_.load();
  for (const Rows::Series& series : rows->series_) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      out.push_back({series.name, c, (*series.cells)[c].load(std::memory_order_relaxed)});
    }
  }
  return out;
}

void CounterTable::appendTo(std::string& out) const {
  appendHeader(out, name_, "counter", help_);
  for (const Count& count : counts()) {
    appendSeriesStart(out, name_, rowLabel_, count.row);
    out.append(",").append(columnLabel_).append("=\"");
    appendLabelValue(out, columns_[count.column]);
    out.append("\"");
    appendSampleEnd(out, static_cast<std::int64_t>(count.count));
  }
}

}  // namespace base::metrics
