// The service unit's checks run for real: the ExecStartPre and ExecReload commands of
// deploy/p2p-server.service, with the server's path made the one built, run by the shell in
// a folder that stands for the unit's working directory. A file the check refuses fails
// both, and the reload then signals nothing; a file it passes lets the reload send SIGHUP
// to $MAINPID, here a process that holds the signal blocked, so that it stays pending for
// the test to see.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

// The path the unit names; the Debian package rewrites its folder.
constexpr std::string_view kInstalledServer = "/usr/local/bin/p2p-server";

// The value of the unit's line `key=...`; empty when it has none.
std::string unitValue(std::string_view key) {
  std::istringstream lines(readFile(P2P_SERVICE_UNIT));
  const std::string prefix = std::string(key) + "=";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// The script of a command `/bin/sh -c '...'`, the built server in place of the installed
// one; nothing for a command of another form.
std::optional<std::string> shellScript(std::string_view command) {
  constexpr std::string_view head = "/bin/sh -c '";
  if (!command.starts_with(head) || !command.ends_with('\'')) return std::nullopt;
  std::string script(command.substr(head.size(), command.size() - head.size() - 1));
  if (script.find('\'') != std::string::npos) return std::nullopt;
  for (std::size_t at; (at = script.find(kInstalledServer)) != std::string::npos;) {
    script.replace(at, kInstalledServer.size(), serverBinary());
  }
  return script;
}

// The word after `option` in `command`, or nothing.
std::optional<std::string> optionValue(std::string_view command, std::string_view option) {
  std::istringstream words{std::string(command)};
  for (std::string word; words >> word;) {
    if (word == option && words >> word) return word;
  }
  return std::nullopt;
}

// Whether SIGHUP is pending for process `pid`, which blocks it.
bool hangupPending(pid_t pid) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) & (std::uint64_t{1} << (SIGHUP - 1))) != 0;
    }
  }
  ADD_FAILURE() << "no ShdPnd for " << pid;
  return false;
}

// A process that stands for the server, SIGHUP blocked from its start.
std::unique_ptr<ChildProcess> signalHolder(const std::string& dir) {
  sigset_t hangup, before;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, &before);
  auto holder = std::make_unique<ChildProcess>("sleep", dir, ChildOptions{.args = {"600"}});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return holder;
}

// Each command runs the server the package installs, on the file the server reads: the
// same working directory, the same --config (none), and no --log, which is for serving.
TEST(ServiceUnitTest, ChecksRunTheInstalledServerOnItsFile) {
  const std::string start = unitValue("ExecStart");
  ASSERT_EQ(start.rfind(std::string(kInstalledServer) + " ", 0), 0u) << start;
  for (const char* key : {"ExecStartPre", "ExecReload"}) {
    SCOPED_TRACE(key);
    const std::string command = unitValue(key);
    ASSERT_TRUE(shellScript(command)) << command;
    EXPECT_NE(command.find(std::string(kInstalledServer) + " --check-config "), std::string::npos)
        << command;
    EXPECT_EQ(optionValue(command, "--config"), optionValue(start, "--config"));
    EXPECT_EQ(command.find("--log"), std::string::npos) << command;
  }
}

// systemd itself reads the unit without error, the built server in place of the installed one.
TEST(ServiceUnitTest, SystemdReadsTheUnit) {
  constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";
  if (::access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze (Debian's systemd)";
  TempDir dir;
  std::string unit = readFile(P2P_SERVICE_UNIT);
  for (std::size_t at; (at = unit.find(kInstalledServer)) != std::string::npos;) {
    unit.replace(at, kInstalledServer.size(), serverBinary());
  }
  writeFile(dir.file("p2p-server.service"), unit);
  const ToolRun run = runToEnd(kAnalyze, dir.path(), {"verify", dir.file("p2p-server.service")});
  EXPECT_EQ(run.status, 0) << run.combined();
}

TEST(ServiceUnitTest, RefusedFileFailsStartAndReloadAndSignalsNothing) {
  const std::optional<std::string> startCheck = shellScript(unitValue("ExecStartPre"));
  const std::optional<std::string> reload = shellScript(unitValue("ExecReload"));
  ASSERT_TRUE(startCheck && reload);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no config.json
    int status;
    std::string err;
  } cases[] = {
      {"usable", R"({"port": "8001", "peers": ["a:1"]})", 0, ""},
      {"unknown key", R"({"port": "8001", "peer": ["a:1"]})", 0,
       "./config.json: key \"peer\" is not known; did you mean \"peers\"?\n"},
      {"missing", std::nullopt, 1, "./config.json: No such file or directory\n"},
      {"not JSON", R"({"port": "8001",})", 1,
       "./config.json: parse error at line 1, column 17: syntax error while parsing object key - "
       "unexpected '}'; expected string literal\n"},
      {"wrong type", R"({"port": "8001", "metrics": 5})", 1,
       "./config.json: key \"metrics\" holds a number, expected a string\n"},
      {"port out of range", R"({"port": "99999"})", 1,
       "./config.json: key \"port\" holds \"99999\": invalid port\n"},
      {"store in a missing folder", R"({"port": "8001", "store": "missing/store.db"})", 1,
       "Unable to open store: missing/store.db: its folder missing: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) writeFile(dir.file("config.json"), *c.file);
    const ToolRun checked = runToEnd("/bin/sh", dir.path(), {"-c", *startCheck});
    EXPECT_EQ(checked.status, c.status);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err, c.err);

    std::unique_ptr<ChildProcess> server = signalHolder(dir.path());
    ASSERT_FALSE(hangupPending(server->pid()));
    const std::string script = "MAINPID=" + std::to_string(server->pid()) + "; " + *reload;
    const ToolRun reloaded = runToEnd("/bin/sh", dir.path(), {"-c", script});
    EXPECT_EQ(reloaded.status, c.status);
    EXPECT_EQ(reloaded.out, "");
    EXPECT_EQ(reloaded.err, c.err);
    EXPECT_EQ(hangupPending(server->pid()), c.status == 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  }
}

}  // namespace
