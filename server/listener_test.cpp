// The listener: port texts, and the TCP options that accepted connections inherit.
#include "server/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/limits.hpp"
#include "index/nodes.hpp"
#include "testing/support.hpp"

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

namespace server {
namespace {

// An accept error that repeats at once (here: the descriptor is no socket) pauses the loop
// like a lack of descriptors does, instead of spinning a core and printing without end.
TEST(AcceptLoop, APersistentErrorBacksOff) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  testing_support::TempDir dir;
  base::UniqueFd captured(::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  base::UniqueFd saved(::dup(STDOUT_FILENO));
  ::dup2(captured.get(), STDOUT_FILENO);

  nodes::NodeTable table;
  Services services{table};
  AcceptBackoff backoff;
  asio::io_context io(1);
  asio::co_spawn(io, acceptLoop(readEnd.get(), services, backoff), asio::detached);
  io.run_for(300ms);  // pauses of 5, 10, 20, 40, 80 and 160 ms fit
  ::dup2(saved.get(), STDOUT_FILENO);

  const std::string printed = testing_support::readFile(dir.file("stdout"));
  const std::string line =
      "Error accepting connection: " + std::error_code(ENOTSOCK, std::system_category()).message() +
      "\n";
  std::size_t lines = 0;
  for (auto at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << printed;
  EXPECT_LE(lines, 7u) << printed;
  EXPECT_EQ(printed.size(), lines * line.size()) << printed;
}

}  // namespace
}  // namespace server
