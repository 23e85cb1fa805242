// Entries are assembled in a per-thread buffer and handed to the kernel in one write(2) to
// a descriptor opened with O_APPEND: the kernel appends each write whole, so concurrent
// entries never interleave and no lock of our own is needed. The date-time prefix is
// formatted at most once per second per thread.
#include "base/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

std::string& entryBuffer() {
  thread_local std::string buffer = [] {
    std::string b;
    b.reserve(4096);
    return b;
  }();
  buffer.clear();
  return buffer;
}

void writeAll(int fd, const std::string& s) noexcept {
  // One write: a short or failed write loses (part of) the entry, as a full disk would.
  [[maybe_unused]] ssize_t n = ::write(fd, s.data(), s.size());
}

void writeEntryImpl(int fd, std::initializer_list<std::string_view> parts,
                    std::string_view separator) noexcept {
  if (fd < 0) return;
  try {
    std::string& buffer = entryBuffer();
    buffer.append(currentPrefix());
    bool first = true;
    for (std::string_view part : parts) {
      if (!first) buffer.append(separator);
      buffer.append(part);
      first = false;
    }
    if (!separator.empty() || buffer.size() == kPrefixLength || buffer.back() != '\n') {
      buffer.push_back('\n');
    }
    writeAll(fd, buffer);
  } catch (...) {
    // Out of memory: the entry is lost like one the disk could not take.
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
  writeEntryImpl(file_.get(), parts, {});
}

void Log::print(std::initializer_list<std::string_view> values) const noexcept {
  writeEntryImpl(file_.get(), values, " ");
}

Log& processLog() {
  static Log log;
  return log;
}

void writeEntry(int fd, std::initializer_list<std::string_view> parts) noexcept {
  writeEntryImpl(fd, parts, {});
}

namespace {

void printTo(int fd, std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string& buffer = entryBuffer();
    for (std::string_view part : parts) buffer.append(part);
    writeAll(fd, buffer);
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
