// The logrotate rule run for real on a running server: the rule of deploy/, its path moved
// into a temporary folder, its user made root and its reload a SIGHUP to the test's server,
// rotates the log, and the server goes on in a fresh logfile.txt without losing an entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

constexpr const char* kLogrotate = "/usr/sbin/logrotate";

TEST(LogrotateTest, RuleRotatesTheLogOfARunningServer) {
  if (::access(kLogrotate, X_OK) != 0) GTEST_SKIP() << "no logrotate (Debian's logrotate)";
  if (::geteuid() != 0) GTEST_SKIP() << "the rule's su and create need root";
  TestServer server;
  ASSERT_TRUE(server.start());
  const TempDir& dir = server.dir();
  ASSERT_EQ(server.ask("register 10.0.0.1 1"), "Node: 10.0.0.1:1 registered");

  std::string rule = readFile(P2P_LOGROTATE_RULE);
  rule = std::regex_replace(rule, std::regex("/var/lib/p2p-server/logfile.txt"),
                            dir.file("logfile.txt"));
  rule = std::regex_replace(rule, std::regex(" p2p p2p"), " root root");
  rule = std::regex_replace(
      rule, std::regex("systemctl kill --signal=HUP --kill-whom=main p2p-server.service"),
      "kill -HUP " + std::to_string(server.process().pid()));
  writeFile(dir.file("rule"), rule);
  ::chmod(dir.file("rule").c_str(), 0644);  // logrotate refuses a rule others may write

  const ToolRun run =
      runToEnd(kLogrotate, dir.path(), {"--force", "--state", dir.file("state"), dir.file("rule")});
  ASSERT_EQ(run.status, 0) << run.combined() << rule;
  // Rotated and not yet compressed (delaycompress); a fresh file made for the server.
  ASSERT_TRUE(std::filesystem::exists(dir.file("logfile.txt.1")));
  EXPECT_NE(readFile(dir.file("logfile.txt.1")).find("Node 10.0.0.1:1 has been registered"),
            std::string::npos);
  ASSERT_TRUE(pollUntil([&] {
    return readFile(dir.file("logfile.txt")).find("Decoded Configuration:") != std::string::npos;
  })) << readFile(dir.file("logfile.txt"));
  ASSERT_EQ(server.ask("register 10.0.0.2 2"), "Node: 10.0.0.2:2 registered");
  EXPECT_NE(readFile(dir.file("logfile.txt")).find("Node 10.0.0.2:2 has been registered"),
            std::string::npos);
  EXPECT_EQ(readFile(dir.file("logfile.txt.1")).find("10.0.0.2"), std::string::npos);
  EXPECT_EQ(
      std::filesystem::status(dir.file("logfile.txt")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
          std::filesystem::perms::group_read);
}

}  // namespace
