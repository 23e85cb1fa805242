// The listener: port texts, and the TCP options that accepted connections inherit.
#include "server/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.hpp"
#include "index/nodes.hpp"
#include "server/steering.hpp"
#include "testing/support.hpp"

namespace server {
namespace {

// The table sits on the edges of the range: 65535 is the last port taken, 65536 the first refused,
// and the twenty-digit text is longer than an integer of 64 bits can hold.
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
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The number is read only from a result that holds one, so an unexpected failure is reported
    // by the check above instead of being dereferenced.
    if (c.ok && r) {
      EXPECT_EQ(*r, c.port) << c.text;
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
  ListenResult listener = openListeners("0", 1);
  ASSERT_TRUE(listener) << listener.failure().message();
  // The IPv4 and IPv6 address structures keep the port at the same offset, so sin6_port is right
  // even when the listener fell back to IPv4.
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(listener->fds[0].get(), reinterpret_cast<sockaddr*>(&address), &length);

  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // Copied without conversion, as getsockname already gives the port in network byte order.
  target.sin_port = address.sin6_port;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  // No option is set on the accepted socket here, so whatever the checks below read came from the
  // listener.
  base::UniqueFd accepted(::accept4(listener->fds[0].get(), nullptr, nullptr, 0));
  ASSERT_TRUE(accepted);
  EXPECT_NE(option(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  // The kernel counts both keep-alive times in whole seconds, so the constants' counts are
  // compared as they stand.
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), base::kKeepAliveIdle.count());
  EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), base::kKeepAliveInterval.count());
}

TEST(OpenListener, PortInUseFailsAtBind) {
  ListenResult first = openListeners("0", 1);
  ASSERT_TRUE(first);
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(first->fds[0].get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin6_port));
  // The first result is still alive and holds the claim on this port, so this call stops in
  // claimPort, before it opens any TCP socket.
  ListenResult second = openListeners(port, 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(listenErrorText(port, second),
            "listen tcp :" + port + ": bind: " + second.error().message());
}

// A listener of another program on `port`: IPv4 on every address, sharing the port with
// sockets of the same user that ask for it when `shared`.
base::UniqueFd otherProgramListening(int port, bool shared) {
  // Plain system calls make no claim on the port's name, so a later openListeners gets past
  // claimPort and is stopped by its exclusive bind instead.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Must come before bind: the port's sharing is settled when the socket is bound.
  if (shared) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// A port nothing was bound to a moment ago.
int freshPort() {
  // The probe closes its socket and drops its claim on return, so the port is free for the caller,
  // but nothing reserves it.
  ListenResult probe = openListeners("0", 1);
  return probe ? boundPort(probe->fds[0].get()) : 0;
}

TEST(OpenListeners, AllOnTheSystemsChoiceOfPortAndEachTakesConnections) {
  ListenResult listeners = openListeners("0", 4);
  ASSERT_TRUE(listeners) << listeners.failure().message();
  ASSERT_EQ(listeners->fds.size(), 4u);
  const int port = boundPort(listeners->fds[0].get());
  ASSERT_NE(port, 0);
  for (const base::UniqueFd& fd : listeners->fds) EXPECT_EQ(boundPort(fd.get()), port);

  // The system spreads connections by their addresses: enough of them reach every socket.
  std::vector<base::UniqueFd> clients;
  std::vector<bool> reached(listeners->fds.size(), false);
  // Stops as soon as all four were reached. With an even spread, the chance that a given socket is
  // missed 400 times is 0.75 to the power 400, about 1 in 10^50.
  for (int attempt = 0; attempt < 400 && std::count(reached.begin(), reached.end(), true) < 4;
       ++attempt) {
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    // Kept open so that each later client gets a source port of its own, which is what varies the
    // spread.
    clients.push_back(std::move(client));
    for (std::size_t i = 0; i < listeners->fds.size(); ++i) {
      // The listeners are non-blocking, so those without a waiting connection fail at once and
      // leave `accepted` empty.
      base::UniqueFd accepted(::accept4(listeners->fds[i].get(), nullptr, nullptr, 0));
      if (accepted) reached[i] = true;
    }
  }
  EXPECT_EQ(reached, std::vector<bool>(4, true));
}

TEST(OpenListeners, PortHeldByAnyListenerFailsAtBind) {
  ListenResult ours = openListeners("0", 3);
  ASSERT_TRUE(ours);
  const int taken = boundPort(ours->fds[0].get());
  const int plainPort = freshPort();
  base::UniqueFd plain = otherProgramListening(plainPort, false);
  // Asked for only after `plain` is bound, so the system cannot hand out the same port twice.
  const int sharedPort = freshPort();
  base::UniqueFd shared = otherProgramListening(sharedPort, true);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(shared);

  // A second server like ours, a program's plain listener, and a program's listener that
  // would let ours join it: each keeps its port.
  for (int port : {taken, plainPort, sharedPort}) {
    // `taken` fails on the claimed name, the other two on the exclusive bind. For sharedPort that
    // works because the probe does not ask for sharing, and both sides must ask before a port is
    // shared.
    ListenResult second = openListeners(std::to_string(port), 3);
    ASSERT_FALSE(second) << port;
    EXPECT_EQ(second.error(), std::errc::address_in_use) << port;
    EXPECT_EQ(listenErrorText(std::to_string(port), second),
              "listen tcp :" + std::to_string(port) + ": bind: " + second.error().message());
  }
}

TEST(OpenListeners, OfTwoStartingAtOnceOnOnePortOneWins) {
  for (int round = 0; round < 20; ++round) {
    const int port = freshPort();
    std::atomic<int> ready{0};
    // Each thread fills its own element, read only after the join. The winner's sockets stay open
    // here until the round ends, so the loser cannot succeed merely by arriving late.
    std::optional<ListenResult> results[2];
    auto start = [&](int i) {
      ready.fetch_add(1);
      // Spins until both threads are here, so that the two calls overlap as closely as possible.
      while (ready.load() < 2) {
      }
      results[i].emplace(openListeners(std::to_string(port), 4));
    };
    std::thread other(start, 1);
    start(0);
    other.join();
    // Fails when both opened the port and also when neither did.
    EXPECT_NE(results[0]->ok(), results[1]->ok()) << "round " << round;
  }
}

TEST(AcceptBackoff, DoublesUpToItsCeilingReportsOncePerPauseAndResets) {
  using namespace std::chrono_literals;
  AcceptBackoff backoff;
  // Times are passed in by hand, so the test never sleeps.
  auto now = AcceptBackoff::Clock::time_point{} + 1h;
  std::vector<std::chrono::milliseconds> pauses;
  // Eight failures double the pause from 5 to 640 ms, the ninth would give 1280 and is cut to
  // 1000, and the tenth shows that it stays there.
  for (int i = 0; i < 10; ++i) {
    auto step = backoff.failed(now);
    EXPECT_TRUE(step.report);
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(step.pause));
    // Another loop failing within the pause waits out the rest of it, silently.
    auto other = backoff.failed(now + step.pause / 2);
    EXPECT_FALSE(other.report);
    EXPECT_EQ(other.pause, step.pause - step.pause / 2);
    // Lands exactly on the end of the pause, which no longer counts as inside it, so the next
    // failure reports and doubles.
    now += step.pause;
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms,
                                                            320ms, 640ms, 1000ms, 1000ms}));
  // Resets only because the pause is over at `now`; a success within a pause leaves it as it is.
  backoff.succeeded(now);
  EXPECT_EQ(backoff.failed(now).pause, base::kAcceptBackoffFirst);
}

// An accept error that repeats at once (here: the descriptor is no socket) pauses the loop
// like a lack of descriptors does, instead of spinning a core and printing without end.
TEST(AcceptLoop, APersistentErrorBacksOff) {
  using namespace std::chrono_literals;
  int fds[2];
  // A pipe's end is a valid descriptor, so accept4 fails with ENOTSOCK, which acceptLoop neither
  // skips nor waits on.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  testing_support::TempDir dir;
  base::UniqueFd captured(::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Keeps the real standard output, put back before the checks so that their messages are not
  // captured.
  base::UniqueFd saved(::dup(STDOUT_FILENO));
  ::dup2(captured.get(), STDOUT_FILENO);

  nodes::NodeTable table;
  Services services{table};
  AcceptBackoff backoff;
  asio::io_context io(1);
  ConnectionSteering steering(readEnd.get(), 1, io.get_executor());
  // No stop signal is given, so the loop never returns by itself; the time limit below ends the
  // run.
  asio::co_spawn(io, acceptLoop(readEnd.get(), services, backoff, steering, 0), asio::detached);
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
  // Failures fall at about 0, 5, 15, 35, 75 and 155 ms and the next at 315, after the run: six
  // lines, with room for one more.
  EXPECT_LE(lines, 7u) << printed;
  // Equal sizes mean that nothing but this line was printed.
  EXPECT_EQ(printed.size(), lines * line.size()) << printed;
}

// Which of `listeners` each of `count` new loopback connections to `port` reaches.
std::vector<int> connectionsPerListener(const Listeners& listeners, int port, int count) {
  std::vector<int> reached(listeners.fds.size(), 0);
  std::vector<base::UniqueFd> clients;
  for (int n = 0; n < count; ++n) {
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stopping early leaves the counts short of `count`, which the callers' expected totals then
    // show.
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) break;
    clients.push_back(std::move(client));
    for (std::size_t i = 0; i < listeners.fds.size(); ++i) {
      base::UniqueFd accepted(::accept4(listeners.fds[i].get(), nullptr, nullptr, 0));
      if (accepted) ++reached[i];
    }
  }
  return reached;
}

TEST(ConnectionSteering, GathersOnTheFirstLoopAndSpreadsOverAsManyAsAsked) {
  ListenResult listeners = openListeners("0", 4);
  ASSERT_TRUE(listeners);
  const int port = boundPort(listeners->fds[0].get());
  asio::io_context first;
  // Set up through the third socket, yet the first one gets the connections: the steering acts on
  // the whole group sharing the port.
  ConnectionSteering steering(listeners->fds[2].get(), 4, first.get_executor());
  ASSERT_EQ(steering.active(), 1u);
  EXPECT_EQ(connectionsPerListener(*listeners, port, 40), (std::vector<int>{40, 0, 0, 0}));

  ASSERT_TRUE(steering.steerTo(2));
  std::vector<int> two = connectionsPerListener(*listeners, port, 200);
  EXPECT_GT(two[0], 0);
  EXPECT_GT(two[1], 0);
  // A full total shows that the two loops not asked for got nothing.
  EXPECT_EQ(two[0] + two[1], 200);

  ASSERT_TRUE(steering.steerTo(4));
  std::vector<int> all = connectionsPerListener(*listeners, port, 400);
  // Counts the listeners that got no connection, so zero means all four took part.
  EXPECT_EQ(std::count(all.begin(), all.end(), 0), 0);

  // Narrowing must work on live listeners too, not only widening.
  ASSERT_TRUE(steering.steerTo(1));
  EXPECT_EQ(connectionsPerListener(*listeners, port, 40), (std::vector<int>{40, 0, 0, 0}));
}

}  // namespace
}  // namespace server
