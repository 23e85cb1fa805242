// The process-wide log and the program's lines on standard output.
//
// An entry is the local date and time ("2021/03/04 17:05:09"), one space and the message,
// with a newline added when the message does not end with one. Each entry reaches the file
// in one write(2) the moment it is made; the file is opened for appending, so the entries
// of concurrent tasks never interleave. Nothing is buffered. An entry that cannot be
// written whole (a full disk) is lost and the caller goes on; the lost entries of log files
// are counted (Log::lost) and said on standard error, "Log entries lost: N (REASON)", at most
// once a minute.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "base/unique_fd.hpp"

namespace base {

class Log final {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens `path` for appending, creating it with mode 0666 (less the umask) when missing.
  // Entries made before a successful open, or after close(), are dropped.
  std::error_code open(const char* path);
  // Writes the entries to a duplicate of the descriptor `fd` instead (standard output, for a
  // process whose output something else collects).
  std::error_code openDuplicate(int fd);
  void close() noexcept;

  // Opens `path` anew and moves the log onto it, for log rotation: the descriptor number
  // stays, so an entry written meanwhile goes whole to the old file or the new one. On
  // failure the log goes on writing where it did. Opens the log when it is not open.
  std::error_code reopen(const char* path);

  // One entry whose message is the parts one after another.
  void entry(std::initializer_list<std::string_view> parts) const noexcept;

  // One entry in print style: the values joined by single spaces, ended by a newline.
  void print(std::initializer_list<std::string_view> values) const noexcept;

  // The entries of every Log of the process lost so far: not written whole.
  static std::uint64_t lost() noexcept;

 private:
  friend class LogGroup;
  void writeHeld() const noexcept;  // the entries this thread's group holds, in one write
  UniqueFd file_;
};

// While a group lives on a thread, the entries that thread makes in `log` are held, in the
// order they were made, and written together in one write(2) when the group ends (or once
// they pass 64 KiB): for a thread that makes many entries in a row, such as the store's
// writer applying a group of changes. The entries and their order are those of single
// writes; only the number of writes changes. One group per thread at a time.
class LogGroup {
 public:
  explicit LogGroup(const Log& log) noexcept;
  LogGroup(const LogGroup&) = delete;
  LogGroup& operator=(const LogGroup&) = delete;
  ~LogGroup();

 private:
  const Log& log_;
};

// The one log of the process.
Log& processLog();

// Writes one entry, prefix included, to the descriptor `fd` (standard error for the entry
// made before the log file is open).
void writeEntry(int fd, std::initializer_list<std::string_view> parts) noexcept;

// Writes the parts as one line piece to standard output at once, unbuffered.
void printOut(std::initializer_list<std::string_view> parts) noexcept;

// The same for standard error: the diagnostics that are no entry of the log file.
void printErr(std::initializer_list<std::string_view> parts) noexcept;

}  // namespace base
