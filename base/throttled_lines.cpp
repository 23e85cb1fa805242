// Each key's window opens when a line of it is written and lasts one period.
#include "base/throttled_lines.hpp"

#include <utility>

namespace base {

std::optional<std::string> ThrottledLines::close(Window& window, Clock::time_point now) const {
  // Nothing kept back leaves the window untouched, and the two callers then differ: offer()
  // reopens it for the new line, while due() erases the key.
  if (window.keptBack == 0) return std::nullopt;
  std::string summary = std::move(window.last);
  summary.append(" (x").append(std::to_string(window.keptBack));
  summary.append(" in ").append(std::to_string(period_.count())).append(" s)");
  window = Window{now, 0, {}};
  return summary;
}

std::optional<std::string> ThrottledLines::offer(std::string_view key, std::string_view line,
                                                 Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The map's transparent comparison finds `key` without building a string.
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    windows_.emplace(std::string(key), Window{now, 0, {}});
    return std::string(line);
  }
  Window& window = it->second;
  if (now - window.opened >= period_) {
    if (std::optional<std::string> summary = close(window, now)) {
      // close() has just reset the window to `now` with a count of 0, so the incoming line is
      // counted as 1 here. In the test, "a 5" at 25 s returns "a 4 (x2 in 10 s)" and comes out
      // itself at 35 s as "a 5 (x1 in 10 s)".
      window.keptBack = 1;
      window.last.assign(line);
      return summary;
    }
    window.opened = now;
    return std::string(line);
  }
  ++window.keptBack;
  window.last.assign(line);
  return std::nullopt;
}

std::vector<std::string> ThrottledLines::due(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.opened < period_) {
      ++it;
    } else if (std::optional<std::string> summary = close(it->second, now)) {
      lines.push_back(std::move(*summary));
      ++it;
    } else {
      it = windows_.erase(it);
    }
  }
  return lines;
}

}  // namespace base
