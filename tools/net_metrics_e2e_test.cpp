// End to end: a network started by p2p-net with metrics pages, whose status sums up what
// each server counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support.hpp"

namespace {

using namespace testing_support;

// Runs the built client and p2p-net as separate processes in one temporary folder, where up,
// status and down find the same network. Two client requests between up and status give the server
// known counts, which the status text must then show.
const std::string kClient = P2P_CLIENT_BINARY;
const std::string kNet = P2P_NET_BINARY;

TEST(NetMetricsE2E, StatusSumsUpEachServersMetrics) {
  TempDir dir;
  const std::string port = std::to_string(freePort());
  const std::string metricsPort = std::to_string(freePort());
  const std::string server = "127.0.0.1:" + port;
  // Everything after this needs the network, so a failed up ends the test here.
  const ToolRun up =
      runToEnd(kNet, dir.path(),
               {"up", "--servers", "1", "--base-port", port, "--metrics-base-port", metricsPort});
  ASSERT_EQ(up.status, 0) << up.combined();
  EXPECT_NE(readFile(dir.file("p2p-net/server-0/config.json"))
                .find("\"metrics\": \"127.0.0.1:" + metricsPort + "\""),
            std::string::npos);
  EXPECT_EQ(
      runToEnd(kClient, dir.path(), {"--server", server, "register", "10.0.0.7", "7000"}).status,
      0);
  EXPECT_EQ(
      runToEnd(kClient, dir.path(), {"--server", server, "add", "10.0.0.7:7000", "f", "1"}).status,
      0);

  const ToolRun status = runToEnd(kNet, dir.path(), {"status"});
  EXPECT_EQ(status.status, 0) << status.combined();
  EXPECT_NE(status.combined().find("  metrics\n"), std::string::npos) << status.combined();
  // The register and the add are the 2 requests, and they leave one node and one file. A lone
  // server has no peers, so floods and peer failures stay at 0.
  EXPECT_NE(
      status.combined().find("requests 2, open 0, nodes 1, files 1, floods 0, peer failures 0\n"),
      std::string::npos)
      << status.combined();

  const ToolRun down = runToEnd(kNet, dir.path(), {"down"});
  EXPECT_EQ(down.status, 0) << down.combined();
}

}  // namespace
