// What a link's peer has acknowledged, read from the kernel's TCP_INFO (Linux's own header:
// the C library's lacks the count of bytes acknowledged).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace query {

// Holds the count of the connection's whole life so far, so a caller can take it as the starting
// point for its own count of bytes sent.
std::uint64_t bytesAcknowledged(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  // The kernel sets size to what it filled in; a shorter answer ends before this field, whose zero
  // would then be no real count.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return 0;
  return info.tcpi_bytes_acked;
}

bool acknowledged(int fd, std::uint64_t bytes) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  // Unlike bytesAcknowledged, an unreadable count must not look like bytes still outstanding.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return true;
  return info.tcpi_bytes_acked >= bytes;
}

std::chrono::microseconds retransmitDelay(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  // Both values are in microseconds: a round trip of 20000 with a deviation of 5000 gives 40000.
  return std::chrono::microseconds(std::int64_t{info.tcpi_rtt} +
                                   4 * std::int64_t{info.tcpi_rttvar});
}

std::chrono::microseconds lossDelay(int fd, std::chrono::microseconds margin) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // A round trip of 0 means nothing has been measured yet, so the margin alone is not passed off
  // as a delay.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_rtt == 0) return {};
  const std::chrono::microseconds deviations(4 * std::int64_t{info.tcpi_rttvar});
  // The margin matters on fast paths: round trip 200, deviation 50 and margin 5000 give 5200, not
  // 400.
  return std::chrono::microseconds(info.tcpi_rtt) + std::max(deviations, margin);
}

std::uint32_t retransmits(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_total_retrans;
}

}  // namespace query
