// End to end: a network started by p2p-net with metrics pages, whose status sums up what
// each server counted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace {

using namespace testing_support;

const std::string kClient = P2P_CLIENT_BINARY;
const std::string kNet = P2P_NET_BINARY;

struct ToolRun {
  std::optional<int> status;  // nothing when it did not end within 30 s
  std::string out;            // standard output and error
};

// Runs `binary` with `args` in `dir` to its end; killed by its id after 30 s.
ToolRun runTool(const TempDir& dir, const std::string& binary,
                const std::vector<std::string>& args) {
  ChildProcess child(binary, dir.path(), {.args = args, .captureErrors = true});
  ToolRun run;
  run.status = child.waitForExit(30s);
  run.out = child.output() + child.errors();
  return run;
}

TEST(NetMetricsE2E, StatusSumsUpEachServersMetrics) {
  TempDir dir;
  const std::string port = std::to_string(freePort());
  const std::string metricsPort = std::to_string(freePort());
  const std::string server = "127.0.0.1:" + port;
  const ToolRun up = runTool(
      dir, kNet, {"up", "--servers", "1", "--base-port", port, "--metrics-base-port", metricsPort});
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_NE(readFile(dir.file("p2p-net/server-0/config.json"))
                .find("\"metrics\": \"127.0.0.1:" + metricsPort + "\""),
            std::string::npos);
  EXPECT_EQ(runTool(dir, kClient, {"--server", server, "register", "10.0.0.7", "7000"}).status, 0);
  EXPECT_EQ(runTool(dir, kClient, {"--server", server, "add", "10.0.0.7:7000", "f", "1"}).status,
            0);

  const ToolRun status = runTool(dir, kNet, {"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("  metrics\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("requests 2, open 0, nodes 1, files 1, floods 0, peer failures 0\n"),
            std::string::npos)
      << status.out;

  const ToolRun down = runTool(dir, kNet, {"down"});
  EXPECT_EQ(down.status, 0) << down.out;
}

}  // namespace
