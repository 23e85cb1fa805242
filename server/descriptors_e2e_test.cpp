// End-to-end tests of descriptors kept for the living, against the real binary under a low
// limit on open files: idle connections from one address and from many are closed, oldest
// first, so that clients that send their request are served and the metrics page answers;
// and "limits": {"connections_per_address": C} refuses an address's connection past C.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;
using base::UniqueFd;

// One request from `from` and the whole reply; nothing when the connection fails or resets.
std::optional<std::string> askFrom(const std::string& from, int port, std::string_view request) {
  UniqueFd fd = connectFrom(from, port);
  if (!fd || !sendAll(fd.get(), request)) return std::nullopt;
  return readUntilClosed(fd.get(), 5s);
}

// Whether the server has ended `fd`: the next read finds the end of the stream or a reset.
bool endedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

std::string httpGetMetrics(int port) {
  const std::optional<std::string> response =
      exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return response.value_or("");
}

std::string addressOf(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(DescriptorsE2E, IdleConnectionsFromOneAddressAndFromManyLeaveRoomForTheLiving) {
  constexpr long kLimit = 256;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4 * kLimit) GTEST_SKIP() << "the open-file limit is too low: " << own.rlim_max;
  const int metricsPort = freePort();
  TestServer server({.limits = {ResourceLimit{RLIMIT_NOFILE, kLimit, kLimit}},
                     .metrics = addressOf(metricsPort)});
  ASSERT_TRUE(server.start());
  // Three times what the server may hold: from one address, then from 200 others.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3 * kLimit; ++i) {
    const std::string from = i < kLimit ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % 200);
    idle.push_back(connectFrom(from, server.port()));
    ASSERT_TRUE(idle.back()) << "connection " << i;
  }
  // The oldest were closed to make room for the newer ones.
  EXPECT_TRUE(endedByServer(idle.front().get(), 5s));
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.9.0." + std::to_string(i);
    EXPECT_EQ(server.ask("register " + ip + " 1\n", 5s), "Node: " + ip + ":1 registered");
  }
  const std::string page = httpGetMetrics(metricsPort);
  EXPECT_NE(page.find("HTTP/1.1 200 OK"), std::string::npos) << page;
  EXPECT_EQ(page.find("p2p_connections_closed_idle_total 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("p2p_connections_closed_idle_total "), std::string::npos) << page;
  EXPECT_TRUE(server.waitForLog([](const std::string& log) {
    return log.find("Error reading: closed while idle, for lack of descriptors\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(server.process().output().find("Error accepting connection"), std::string::npos)
      << server.process().output();
}

TEST(DescriptorsE2E, ConnectionsPerAddressRefusesPastTheBound) {
  TestServer server;
  writeFile(server.dir().file("config.json"),
            "{\"hostname\": \"127.0.0.1\", \"port\": \"" + std::to_string(server.port()) +
                "\", \"limits\": {\"connections_per_address\": 3}}");
  ASSERT_TRUE(server.launch().waitForOutput("Server listening on port "));
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connectFrom("127.0.0.1", server.port()));
    ASSERT_TRUE(held.back());
  }
  ASSERT_TRUE(server.waitForLog([](const std::string& log) {
    return occurrences(log, "Client connected: 127.0.0.1:") == 3;
  }));
  // The fourth from the same address is reset unserved; another address is served.
  UniqueFd fourth = connectFrom("127.0.0.1", server.port());
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(endedByServer(fourth.get(), 5s));
  EXPECT_EQ(askFrom("127.0.0.2", server.port(), "register 10.0.0.1 1"),
            "Node: 10.0.0.1:1 registered");
  // Once one of the three has gone, the address may connect again.
  held.pop_back();
  EXPECT_TRUE(pollUntil([&] {
    return askFrom("127.0.0.1", server.port(), "register 10.0.0.2 2") ==
           std::optional<std::string>("Node: 10.0.0.2:2 registered");
  }));
  EXPECT_NE(server.log().find("\"limits\": {\n        \"connections_per_address\": 3\n    }"),
            std::string::npos);
}

}  // namespace
