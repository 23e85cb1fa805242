// The connection task at the socket level, with short time limits: what a client that
// sends nothing, sends a request in two pieces, or reads its reply slowly or not at all meets.
#include "server/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <thread>

#include "testing/run_awaitable.hpp"
#include "testing/support.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;

struct Pair {
  base::UniqueFd server;
  base::UniqueFd client;
};

Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

void spawn(asio::io_context& io, base::UniqueFd fd, Services& services,
           base::ConnectionLimits limits) {
  asio::co_spawn(io, handleConnection(std::move(fd), PeerAddress{}, services, limits),
                 [](const std::exception_ptr& e) {
                   if (e) std::rethrow_exception(e);
                 });
}

// Runs what is ready until the task waits for its socket; true when it is parked there,
// false when it has ended instead.
bool runUntilParked(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  return !io.stopped();
}

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(Connection, SilentClientTimesOut) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Services services{table};
  Pair pair = socketPair();
  testing_support::runAwaitable(
      handleConnection(std::move(pair.server), PeerAddress{}, services, {.readTimeout = 50ms}));
  EXPECT_EQ(log.text(), "Client connected: \nError reading: read timeout\n");
}

TEST(Connection, RequestArrivingLaterIsServed) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Services services{table};
  Pair pair = socketPair();
  int client = pair.client.get();
  asio::io_context io;
  spawn(io, std::move(pair.server), services, {.readTimeout = 5000ms});
  ASSERT_TRUE(runUntilParked(io));
  EXPECT_EQ(log.text(), "Client connected: \n");  // and waits for the request
  ASSERT_EQ(::send(client, "state", 5, 0), 5);
  io.run();
  EXPECT_EQ(readAll(client), "");
  EXPECT_EQ(log.text().substr(0, 27), "Client connected: \nBytes: 0");
}

TEST(Connection, LongReplyIsWrittenWholeToASlowReader) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  for (int i = 0; i < 10000; ++i) table.registerNode(nodes::NewNode("host", std::to_string(i)));
  const std::string expected = table.stateListing();
  Services services{table};
  Pair pair = socketPair();
  int client = pair.client.get();
  ASSERT_EQ(::send(client, "state", 5, 0), 5);
  asio::io_context io;
  spawn(io, std::move(pair.server), services, {.writeTimeout = 5000ms});
  // The reply has outgrown the socket's buffer: the task waits to write the rest.
  ASSERT_TRUE(runUntilParked(io));
  EXPECT_EQ(log.text().find("Bytes: "), std::string::npos);  // no summary yet
  std::string received;
  std::thread reader([client, &received] {
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
    received = readAll(client);
  });
  io.run();
  reader.join();
  EXPECT_GT(expected.size(), 400000u);
  EXPECT_EQ(received.size(), expected.size());
}

// A TCP connection on loopback: the server's end non-blocking with a send buffer of some
// hundreds of KB, which becomes writable again only after much of it has drained, the
// client's end blocking with a small receive buffer.
struct TcpPair : Pair {
  std::size_t sendBuffer = 0;  // the server's, as the system set it
};
TcpPair tcpPair() {
  base::UniqueFd listener = testing_support::listenOnLoopback();
  const sockaddr_in address = testing_support::loopback(testing_support::boundPort(listener.get()));
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));
  int size = 256 * 1024;  // the system doubles it, and caps it at its maximum
  ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t length = sizeof size;
  ::getsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &size, &length);
  return {{std::move(server), std::move(client)}, static_cast<std::size_t>(size)};
}

// A node table whose state listing is some `bytes` long, or longer.
void fillTable(nodes::NodeTable& table, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes / 50; ++i) {
    table.registerNode(nodes::NewNode("host", std::to_string(i)));
  }
}

// What a client that reads `piece` bytes every `pause` gets: the bytes, and the error that
// ended the stream (0 for a clean end).
struct Reading {
  std::string bytes;
  int error = 0;
};
Reading readSlowly(int fd, std::size_t piece, std::chrono::milliseconds pause) {
  Reading reading;
  std::string buffer(piece, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), piece, 0);
    if (n <= 0) {
      reading.error = n < 0 ? errno : 0;
      return reading;
    }
    reading.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
}

// A reader that takes 2 KB every 10 ms keeps the send buffer from becoming writable for
// longer than the write limit (a third of the buffer must drain first), yet takes bytes all
// the time: it gets the whole reply.
TEST(Connection, SteadySlowReaderIsNeverCut) {
  testing_support::LogCapture log;
  TcpPair pair = tcpPair();
  nodes::NodeTable table;
  fillTable(table, pair.sendBuffer * 4 / 3);
  const std::string expected = table.stateListing();
  Services services{table};
  ASSERT_EQ(::send(pair.client.get(), "state", 5, 0), 5);
  Reading reading;
  std::thread reader([&] { reading = readSlowly(pair.client.get(), 2048, 10ms); });
  testing_support::runAwaitable(
      handleConnection(std::move(pair.server), PeerAddress{}, services, {.writeTimeout = 250ms}));
  reader.join();
  EXPECT_EQ(reading.error, 0);
  EXPECT_EQ(reading.bytes.size(), expected.size());
  EXPECT_EQ(log.text().find("Error writing:"), std::string::npos) << log.text();
}

// A reader that stops taking bytes is cut after the write limit, and the cut reply ends with
// a reset, not with the clean end of a whole one.
TEST(Connection, StalledReaderIsCutWithAReset) {
  testing_support::LogCapture log;
  TcpPair pair = tcpPair();
  nodes::NodeTable table;
  fillTable(table, 2 * pair.sendBuffer);
  Services services{table};
  ASSERT_EQ(::send(pair.client.get(), "state", 5, 0), 5);
  testing_support::runAwaitable(
      handleConnection(std::move(pair.server), PeerAddress{}, services, {.writeTimeout = 250ms}));
  EXPECT_NE(log.text().find("Error writing: write timeout\n"), std::string::npos) << log.text();
  const Reading reading = readSlowly(pair.client.get(), std::size_t{64} * 1024, 0ms);
  EXPECT_EQ(reading.error, ECONNRESET);
  EXPECT_LT(reading.bytes.size(), table.stateListing().size());
}

}  // namespace
}  // namespace server
