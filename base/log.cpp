// Entries are assembled in a per-thread buffer (one of their own when long) and handed to the
// kernel in one write(2) to a descriptor opened with O_APPEND: the kernel appends each write whole,
// so concurrent entries never interleave and no lock of our own is needed. The date-time prefix is
// formatted at most once per second per thread. A lost entry of a log file is counted.
#include "base/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/limits.hpp"

namespace base {
namespace {

constexpr std::size_t kPrefixLength = 20;  // "YYYY/MM/DD HH:MM:SS "

// The date-time prefix for the current second, kept per thread.
std::string_view currentPrefix() noexcept {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[64];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cachedSecond) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedSecond = now.tv_sec;
  }
  return {cached, kPrefixLength};
}

// One write's text, assembled in a per-thread buffer, or in one of its own when it is
// longer: entries are short, so the common case allocates nothing and copies each part once.
class EntryText {
 public:
  // Room for `most` bytes; throws std::bad_alloc when a long text finds no memory.
  explicit EntryText(std::size_t most) : start_(inPlace()) {
    if (most > kInPlace) {
      large_ = std::make_unique_for_overwrite<char[]>(most);
      start_ = large_.get();
    }
    end_ = start_;
  }
  EntryText(const EntryText&) = delete;
  EntryText& operator=(const EntryText&) = delete;

  void append(std::string_view part) noexcept { end_ = std::copy(part.begin(), part.end(), end_); }
  void push_back(char c) noexcept { *end_++ = c; }
  std::string_view text() const noexcept {
    return {start_, static_cast<std::size_t>(end_ - start_)};
  }

 private:
  static constexpr std::size_t kInPlace = 4096;
  static char* inPlace() noexcept {
    thread_local char buffer[kInPlace];
    return buffer;
  }

  std::unique_ptr<char[]> large_;
  char* start_;
  char* end_;
};

// The bytes of `parts` joined by `separator`.
std::size_t joinedSize(std::initializer_list<std::string_view> parts,
                       std::string_view separator) noexcept {
  std::size_t size = parts.size() > 0 ? separator.size() * (parts.size() - 1) : 0;
  for (std::string_view part : parts) size += part.size();
  return size;
}

// Why an entry was lost: the write's error, or none for a short write or a lack of memory.
struct Lost {
  int error = 0;
};

// One write: a short or failed write loses (part of) the entry, as a full disk would.
std::optional<Lost> writeAll(int fd, std::string_view s) noexcept {
  const ssize_t n = ::write(fd, s.data(), s.size());
  if (n < 0) return Lost{errno};
  if (static_cast<std::size_t>(n) < s.size()) return Lost{};
  return std::nullopt;
}

// Counts a lost entry of the log file and says so on standard error, at most once per
// kLogLossReportInterval, with the entries lost since it last did.
std::atomic<std::uint64_t> lostEntries{0};

void noteLost(Lost lost, std::uint64_t entries = 1) noexcept {
  lostEntries.fetch_add(entries, std::memory_order_relaxed);
  using Clock = std::chrono::steady_clock;
  static std::atomic<std::uint64_t> unreported{0};
  static std::atomic<Clock::rep> lastReport{std::numeric_limits<Clock::rep>::min()};
  unreported.fetch_add(entries, std::memory_order_relaxed);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = lastReport.load(std::memory_order_relaxed);
  const Clock::rep interval = Clock::duration(kLogLossReportInterval).count();
  if (last != std::numeric_limits<Clock::rep>::min() && now - last < interval) return;
  if (!lastReport.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  char count[24];
  auto [end, ec] =
      std::to_chars(count, count + sizeof count, unreported.exchange(0, std::memory_order_relaxed));
  const char* reason = lost.error != 0 ? std::strerror(lost.error) : "short write";
  printErr({"Log entries lost: ", std::string_view(count, end), " (", reason, ")\n"});
}

// The entries a LogGroup of this thread holds, for its log.
struct HeldEntries {
  const Log* log = nullptr;  // while a group lives on this thread
  std::string text;
  std::uint64_t count = 0;
};
thread_local HeldEntries held;

// Past this many bytes a group's entries are written before its end.
constexpr std::size_t kHeldBytes = 64 * 1024;

std::optional<Lost> writeEntryImpl(int fd, std::initializer_list<std::string_view> parts,
                                   std::string_view separator, bool hold = false) noexcept {
  if (fd < 0) return std::nullopt;
  try {
    const std::string_view prefix = currentPrefix();
    EntryText entry(prefix.size() + joinedSize(parts, separator) + 1);  // and a newline
    entry.append(prefix);
    bool first = true;
    for (std::string_view part : parts) {
      if (!first) entry.append(separator);
      entry.append(part);
      first = false;
    }
    const std::string_view text = entry.text();
    if (!separator.empty() || text.size() == kPrefixLength || text.back() != '\n') {
      entry.push_back('\n');
    }
    if (!hold) return writeAll(fd, entry.text());
    held.text.append(entry.text());
    ++held.count;
    return std::nullopt;
  } catch (...) {
    // Out of memory: the entry is lost like one the disk could not take.
    return Lost{};
  }
}

}  // namespace

std::error_code Log::open(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::system_category()};
  file_.reset(fd);
  return {};
}

std::error_code Log::openDuplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return {errno, std::system_category()};
  file_.reset(copy);
  return {};
}

void Log::close() noexcept { file_.reset(); }

std::error_code Log::reopen(const char* path) {
  if (!file_) return open(path);
  UniqueFd fresh(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fresh) return {errno, std::system_category()};
  // dup3 swaps the file under the number in one step; writers never see it closed.
  if (::dup3(fresh.get(), file_.get(), O_CLOEXEC) < 0) return {errno, std::system_category()};
  return {};
}

void Log::entry(std::initializer_list<std::string_view> parts) const noexcept {
  const bool hold = held.log == this;
  if (auto lost = writeEntryImpl(file_.get(), parts, {}, hold)) noteLost(*lost);
  if (hold && held.text.size() > kHeldBytes) writeHeld();
}

void Log::print(std::initializer_list<std::string_view> values) const noexcept {
  const bool hold = held.log == this;
  if (auto lost = writeEntryImpl(file_.get(), values, " ", hold)) noteLost(*lost);
  if (hold && held.text.size() > kHeldBytes) writeHeld();
}

void Log::writeHeld() const noexcept {
  if (held.count == 0) return;
  // The descriptor as it is now: entries held across a reopen go whole to the new file.
  if (const int fd = file_.get(); fd >= 0) {
    if (auto lost = writeAll(fd, held.text)) noteLost(*lost, held.count);
  }
  held.text.clear();
  held.count = 0;
}

LogGroup::LogGroup(const Log& log) noexcept : log_(log) { held.log = &log; }

LogGroup::~LogGroup() {
  log_.writeHeld();
  held.log = nullptr;
}

std::uint64_t Log::lost() noexcept { return lostEntries.load(std::memory_order_relaxed); }

Log& processLog() {
  static Log log;
  return log;
}

void writeEntry(int fd, std::initializer_list<std::string_view> parts) noexcept {
  [[maybe_unused]] auto lost = writeEntryImpl(fd, parts, {});
}

namespace {

void printTo(int fd, std::initializer_list<std::string_view> parts) noexcept {
  try {
    EntryText line(joinedSize(parts, {}));
    for (std::string_view part : parts) line.append(part);
    [[maybe_unused]] auto lost = writeAll(fd, line.text());
  } catch (...) {
  }
}

}  // namespace

void printOut(std::initializer_list<std::string_view> parts) noexcept {
  printTo(STDOUT_FILENO, parts);
}

void printErr(std::initializer_list<std::string_view> parts) noexcept {
  printTo(STDERR_FILENO, parts);
}

}  // namespace base
