// A server's metrics page for p2p-net status. The fetch is a plain blocking HTTP/1.0 GET
// with a receive time-out: status asks each server once and waits for nothing else.
#include "tools/metrics_page.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <cstdint>

#include "base/unique_fd.hpp"
#include "text/address.hpp"

namespace tools {
namespace {

// The sum of the values of every sample of `metric` (its name alone, or with labels), and
// only samples whose labels hold `without` are left out.
std::int64_t sumOf(std::string_view page, std::string_view metric, std::string_view without = {}) {
  std::int64_t total = 0;
  while (!page.empty()) {
    const std::size_t end = page.find('\n');
    const std::string_view line = page.substr(0, end);
    // The last line may lack its newline: `end` is then npos, `line` takes all that remains, and
    // emptying `page` here ends the loop.
    page = end == std::string_view::npos ? std::string_view() : page.substr(end + 1);
    if (!line.starts_with(metric)) continue;
    const std::string_view rest = line.substr(metric.size());
    // The name must end right here, at a space or at its labels, or a longer name would be added
    // in: "p2p_requests_totals 100" is no sample of p2p_requests_total.
    if (!rest.starts_with(' ') && !rest.starts_with('{')) continue;
    if (!without.empty() && rest.find(without) != std::string_view::npos) continue;
    const std::string_view value = line.substr(line.rfind(' ') + 1);
    std::int64_t n = 0;
    // Text that is no number leaves `n` at 0, so such a line adds nothing to the sum.
    std::from_chars(value.data(), value.data() + value.size(), n);
    total += n;
  }
  return total;
}

}  // namespace

// Each figure is one pass over the whole page. Only the last one leaves samples out: with outcomes
// ok 9, refused 2 and connect_timeout 1 it gives 3.
std::string summarizeMetrics(std::string_view page) {
  return "requests " + std::to_string(sumOf(page, "p2p_requests_total")) + ", open " +
         std::to_string(sumOf(page, "p2p_connections_open")) + ", nodes " +
         std::to_string(sumOf(page, "p2p_nodes")) + ", files " +
         std::to_string(sumOf(page, "p2p_files")) + ", floods " +
         std::to_string(sumOf(page, "p2p_floods_started_total")) + ", peer failures " +
         std::to_string(sumOf(page, "p2p_peer_exchanges_total", "outcome=\"ok\""));
}

std::optional<std::string> fetchMetricsPage(std::string_view hostPort,
                                            std::chrono::milliseconds limit) {
  const auto parts = text::splitHostPort(hostPort);
  if (!parts) return std::nullopt;
  int port = 0;
  auto [end, error] =
      std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
  if (error != std::errc() || port < 1 || port > 65535) return std::nullopt;
  // inet_pton needs a terminated string, hence the copy. It reads numeric addresses only, so a
  // host name ends in nothing instead of a wait for a resolver.
  const std::string host(parts->host);
  sockaddr_storage address{};
  socklen_t length = 0;
  // Both pointers view the same storage, which has room for either family; the family is set only
  // once its parse succeeds, and the socket below is made from it.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return std::nullopt;
  }
  base::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Split because the microseconds must stay below a million: 1500 ms becomes 1 s and 500000 us.
  // Set before connect, which on Linux heeds the send time-out too.
  timeval wait{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return std::nullopt;
  }
  constexpr std::string_view kRequest = "GET /metrics HTTP/1.0\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the server has closed into an error here; otherwise SIGPIPE
  // would by default end the process.
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    return std::nullopt;
  }
  std::string response;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // The HTTP/1.0 request asks for no keep-alive, so the server's close marks the end of the
    // page.
    if (n == 0) break;
    // A time-out lands here too and drops what was read, so a page cut short by it is never summed
    // up.
    if (n < 0) return std::nullopt;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  if (!response.starts_with("HTTP/1.1 200 ")) return std::nullopt;
  const std::size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

}  // namespace tools
