// The listener: port texts, and the TCP options that accepted connections inherit.
#include "server/listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/limits.hpp"

namespace server {
namespace {

TEST(ResolvePort, NumbersAndServiceNames) {
  struct Case {
    std::string_view text;
    int port;
    bool ok;
  };
  for (const Case& c : {Case{"", 0, true}, Case{"8001", 8001, true}, Case{"+80", 80, true},
                        Case{"0", 0, true}, Case{"65535", 65535, true},
                        Case{"65536", 0, false}, Case{"99999999999999999999", 0, false},
                        Case{"-1", 0, false}, Case{"no-such-service-here", 0, false}}) {
    PortResult r = resolvePort(c.text);
    EXPECT_EQ(!r.error, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.port, c.port) << c.text;
    }
  }
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(OpenListener, AcceptedSocketsInheritNoDelayAndKeepAlive) {
  ListenResult listener = openListener("0");
  ASSERT_FALSE(listener.error) << listener.error.message();
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);

  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = address.sin6_port;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, 0));
  ASSERT_TRUE(accepted);
  EXPECT_NE(option(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
}

TEST(OpenListener, PortInUseFailsAtBind) {
  ListenResult first = openListener("0");
  ASSERT_FALSE(first.error);
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(first.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin6_port));
  ListenResult second = openListener(port);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(listenErrorText(port, second),
            "listen tcp :" + port + ": bind: " + second.error.message());
}

}  // namespace
}  // namespace server
