// The one a request came from, as the task that serves it knows it.
#pragma once

#include <chrono>

#include "base/readiness.hpp"

namespace query {

// When the request was read, and the socket it came on (-1 when there is none to watch).
struct Querier {
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  int fd = -1;
  // Whether the querier has gone: its connection was reset or has failed.
  bool gone() const { return fd >= 0 && base::connectionBroken(fd); }
};

}  // namespace query
