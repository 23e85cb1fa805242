// The losses seen on this server's links, which decide when forwarded queries go out in twin
// requests: a connection's segments the kernel had to send again, read from its TCP_INFO as
// its exchange ends, or a request resent.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "query/exchange_parts.hpp"

namespace query::detail {

bool SegmentLosses::twinned(Clock::duration window) const {
  const Clock::rep seen = lastLoss_.load(std::memory_order_relaxed);
  return seen != 0 && Clock::now().time_since_epoch() - Clock::duration(seen) < window;
}

void SegmentLosses::saw() {
  lastLoss_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

LossWatch::~LossWatch() {
  if (!watching) return;
  tcp_info info{};
  socklen_t size = sizeof info;
  const bool resentSegment =
      ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_total_retrans > 0;
  if (resentSegment || resent) losses.saw();
}

}  // namespace query::detail
