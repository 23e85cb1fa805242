// The listener: port texts, and the TCP options that accepted connections inherit.
#include "server/listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/limits.hpp"

namespace server {
namespace {

TEST(ResolvePort, NumbersAndServiceNames) {
  struct Case {
    std::string_view text;
    int port;
    bool ok;
  };
  for (const Case& c :
       {Case{"", 0, true}, Case{"8001", 8001, true}, Case{"+80", 80, true}, Case{"0", 0, true},
        Case{"65535", 65535, true}, Case{"65536", 0, false}, Case{"99999999999999999999", 0, false},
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

  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = address.sin6_port;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  base::UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, 0));
  ASSERT_TRUE(accepted);
  EXPECT_NE(option(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), base::kKeepAliveIdle.count());
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), base::kKeepAliveInterval.count());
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

TEST(AcceptBackoff, DoublesUpToItsCeilingReportsOncePerPauseAndResets) {
  using namespace std::chrono_literals;
  AcceptBackoff backoff;
  auto now = AcceptBackoff::Clock::time_point{} + 1h;
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 10; ++i) {
    auto step = backoff.failed(now);
    EXPECT_TRUE(step.report);
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(step.pause));
    // Another loop failing within the pause waits out the rest of it, silently.
    auto other = backoff.failed(now + step.pause / 2);
    EXPECT_FALSE(other.report);
    EXPECT_EQ(other.pause, step.pause - step.pause / 2);
    now += step.pause;
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms,
                                                            320ms, 640ms, 1000ms, 1000ms}));
  backoff.succeeded(now);
  EXPECT_EQ(backoff.failed(now).pause, base::kAcceptBackoffFirst);
}

}  // namespace
}  // namespace server
