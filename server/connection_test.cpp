// The connection task at the socket level, with short time limits: what a client that
// sends nothing, or a request in two pieces, meets.
#include "server/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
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
                 [](std::exception_ptr e) {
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

}  // namespace
}  // namespace server
