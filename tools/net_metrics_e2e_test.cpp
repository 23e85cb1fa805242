// End to end: a network started by p2p-net with metrics pages, whose status sums up what
// each server counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace {

using namespace testing_support;

const std::string kClient = P2P_CLIENT_BINARY;
const std::string kNet = P2P_NET_BINARY;

struct ToolRun {
  std::optional<int> status;  // nothing when killed after the limit
  std::string out;
};

// Runs `binary` with `args` in `dir` to its end, its output (both streams) in a file;
// killed by its id after 30 s.
ToolRun runTool(const TempDir& dir, const std::string& binary,
                const std::vector<std::string>& args) {
  const std::string outPath = dir.file("tool-output.txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    if (out < 0 || null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ToolRun run;
  for (int i = 0; i < 3000 && !run.status; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      ::usleep(10'000);
    }
  }
  if (!run.status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  run.out = readFile(outPath);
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
