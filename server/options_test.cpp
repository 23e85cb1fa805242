// Tests of the command line: each argument list and what it asks for.
#include "server/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace server {
namespace {

TEST(ParseArgumentsTest, EachArgumentList) {
  struct Case {
    std::vector<std::string_view> args;
    Mode mode;
    std::string problem;
    std::string configPath = "./config.json";
    std::string logPath = "logfile.txt";
  } cases[] = {
      {{}, Mode::serve, ""},
      {{"--check-config"}, Mode::checkConfig, ""},
      {{"--version"}, Mode::version, ""},
      {{"--help"}, Mode::help, ""},
      {{"-h"}, Mode::help, ""},
      {{"--config", "/etc/p2p/config.json"}, Mode::serve, "", "/etc/p2p/config.json"},
      {{"--check-config", "--config", "a.json"}, Mode::checkConfig, "", "a.json"},
      {{"--config", "a.json", "--check-config"}, Mode::checkConfig, "", "a.json"},
      {{"--config", "--check-config"}, Mode::serve, "", "--check-config"},
      {{"--log", "-"}, Mode::serve, "", "./config.json", "-"},
      {{"--log", "/var/lib/p2p-server/logfile.txt"},
       Mode::serve,
       "",
       "./config.json",
       "/var/lib/p2p-server/logfile.txt"},
      {{"--config", "a.json", "--log", "b.log"}, Mode::serve, "", "a.json", "b.log"},
      {{"--log", "a.log", "--check-config"}, Mode::usageError, "unknown argument '--check-config'"},
      {{"--check-config", "--log", "a.log"}, Mode::usageError, "unknown argument '--log'"},
      {{"--port"}, Mode::usageError, "unknown argument '--port'"},
      {{""}, Mode::usageError, "unknown argument ''"},
      {{"config.json"}, Mode::usageError, "unknown argument 'config.json'"},
      {{"--version", "--help"}, Mode::usageError, "unknown argument '--help'"},
      {{"--check-config", "x.json"}, Mode::usageError, "unknown argument 'x.json'"},
      {{"--config"}, Mode::usageError, "--config needs a value"},
      {{"--config", ""}, Mode::usageError, "--config needs a value"},
      {{"--log"}, Mode::usageError, "--log needs a value"},
      {{"--log", ""}, Mode::usageError, "--log needs a value"},
      {{"--config", "a", "--config", "b"}, Mode::usageError, "--config given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Invocation got = parseArguments(c.args);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.problem, c.problem);
    if (c.mode != Mode::usageError) {
      EXPECT_EQ(got.configPath, c.configPath);
      EXPECT_EQ(got.logPath, c.logPath);
    }
  }
}

}  // namespace
}  // namespace server
