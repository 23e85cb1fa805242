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
    std::string unknown;
    std::string logPath = "logfile.txt";
  } cases[] = {
      {{}, Mode::serve, ""},
      {{"--log", "-"}, Mode::serve, "", "-"},
      {{"--log", "/var/lib/p2p-server/logfile.txt"}, Mode::serve, "",
       "/var/lib/p2p-server/logfile.txt"},
      {{"--log"}, Mode::usageError, "--log"},
      {{"--log", ""}, Mode::usageError, "--log"},
      {{"--log", "a.log", "--check-config"}, Mode::usageError, "--check-config"},
      {{"--check-config", "--log", "a.log"}, Mode::usageError, "--log"},
      {{"--check-config"}, Mode::checkConfig, ""},
      {{"--version"}, Mode::version, ""},
      {{"--help"}, Mode::help, ""},
      {{"-h"}, Mode::help, ""},
      {{"--port"}, Mode::usageError, "--port"},
      {{""}, Mode::usageError, ""},
      {{"config.json"}, Mode::usageError, "config.json"},
      {{"--version", "--help"}, Mode::usageError, "--help"},
      {{"--check-config", "x.json"}, Mode::usageError, "x.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Invocation got = parseArguments(c.args);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.unknown, c.unknown);
    if (got.mode == Mode::serve) {
      EXPECT_EQ(got.logPath, c.logPath);
    }
  }
}

}  // namespace
}  // namespace server
