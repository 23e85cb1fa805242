// The connection options, one setsockopt(2) each, in one order for every socket.
#include "base/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/limits.hpp"

namespace base {

// Each option is set by its own call, and setConnectionOptions ignores the results, so one refusal
// does not keep the later options from being set.
bool setSocketOption(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

void setConnectionOptions(int fd) noexcept {
  setSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setSocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
  setSocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
}

void resetOnClose(int fd) noexcept {
  // Lingering is switched on with a time of 0; a positive time would let close wait for unsent
  // data instead.
  const linger immediate{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
}

}  // namespace base
