// Lines for standard error that could repeat without end (a peer that is down fails every
// exchange): each key is written at most once per period. The first line of a key is
// written at once; those that follow within the period are kept back and counted, and when
// the period ends the last of them is written once with the count, "... (x137 in 10 s)".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class ThrottledLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ThrottledLines(std::chrono::seconds period) : period_(period) {}

  // The line to write now for `key`, or nothing when it is kept back. When the key's period
  // has ended with lines kept back, the line to write is their summary, and `line` is the
  // first one kept back in the next period.
  std::optional<std::string> offer(std::string_view key, std::string_view line,
                                   Clock::time_point now = Clock::now());

  // The summaries whose period has ended by `now`: for each key that kept lines back, the
  // last of them followed by " (xN in P s)", N lines in the period P. A key whose period
  // ended with nothing kept back is forgotten, so that its next line is written at once.
  std::vector<std::string> due(Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point opened;
    std::uint64_t keptBack = 0;
    std::string last;  // the latest line kept back
  };
  // The summary of `window`, when it kept lines back, and the window opened anew at `now`.
  std::optional<std::string> close(Window& window, Clock::time_point now) const;

  std::chrono::seconds period_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;  // guarded by mutex_
};

}  // namespace base
