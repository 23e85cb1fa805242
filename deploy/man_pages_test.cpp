// The manual pages against the programs they describe: each page, as the build wrote it,
// reads without a warning from man (what lintian checks of it too), its NAME line is one
// that whatis takes, and every option the program's --help names is described in it; the
// server's page also names every key of the configuration that --help lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

constexpr const char* kMan = "/usr/bin/man";

struct Page {
  std::string name;     // as "p2p-server.8"
  std::string program;  // the binary it describes
};

const std::vector<Page>& pages() {
  static const std::vector<Page> all = {
      {"p2p-server.8", serverBinary()},
      {"p2p-client.1", P2P_CLIENT_BINARY},
      {"p2p-net.8", P2P_NET_BINARY},
      {"p2p-sim.1", P2P_SIM_BINARY},
  };
  return all;
}

std::string pagePath(const Page& page) { return std::string(P2P_MAN_DIR) + "/" + page.name; }

// Each distinct "--option" of a --help text.
std::set<std::string> optionsOf(const std::string& help) {
  std::set<std::string> options;
  static const std::regex option(R"((^|[^A-Za-z0-9-])(--[a-z][a-z-]*[a-z]))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    options.insert((*it)[2].str());
  }
  return options;
}

// The keys of the configuration file as the server's --help lists them: the lines
// "  KEY: ..." after the heading of the keys.
std::set<std::string> configKeysOf(const std::string& help) {
  std::set<std::string> keys;
  const std::size_t start = help.find("\nThe keys of the configuration file");
  if (start == std::string::npos) return keys;
  const std::string part = help.substr(start, help.find("\nThe members of", start) - start);
  static const std::regex key(R"(\n  ([a-z_]+): )");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), key); it != std::sregex_iterator();
       ++it) {
    keys.insert((*it)[1].str());
  }
  return keys;
}

TEST(ManPagesTest, ReadWithoutWarningsUnderAWhatisName) {
  if (::access(kMan, X_OK) != 0) GTEST_SKIP() << "no man (Debian's man-db)";
  TempDir dir;
  for (const Page& page : pages()) {
    SCOPED_TRACE(page.name);
    const ToolRun run = runToEnd(kMan, dir.path(), {"--warnings", "-l", pagePath(page)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // "NAME" then "name - what it is", which whatis and lintian read.
    const std::string program = page.name.substr(0, page.name.find('.'));
    EXPECT_TRUE(std::regex_search(run.out, std::regex("NAME\n +" + program + " - [a-z]")))
        << run.out.substr(0, 400);
  }
}

TEST(ManPagesTest, DescribeEveryOptionOfTheProgramsHelp) {
  TempDir dir;
  for (const Page& page : pages()) {
    SCOPED_TRACE(page.name);
    const ToolRun help = runToEnd(page.program, dir.path(), {"--help"});
    ASSERT_EQ(help.status, 0) << help.combined();
    const std::set<std::string> options = optionsOf(help.out);
    EXPECT_GE(options.size(), 2u) << help.out;
    const std::string source = readFile(std::string(P2P_MAN_SOURCES) + "/" + page.name + ".scd");
    ASSERT_FALSE(source.empty());
    // Each option in bold (*--option*), as the pages write the words one types.
    for (const std::string& option : options) {
      EXPECT_NE(source.find("*" + option + "*"), std::string::npos) << option;
    }
    if (page.name == "p2p-server.8") {
      const std::set<std::string> keys = configKeysOf(help.out);
      EXPECT_GE(keys.size(), 10u) << help.out;
      for (const std::string& key : keys) {
        EXPECT_TRUE(std::regex_search(source, std::regex("\\*" + key + "\\*")))
            << "the key " << key;
      }
    }
  }
}

// The reading of options itself, on the shapes the usage texts use.
TEST(ManPagesTest, OptionsOfAHelpText) {
  struct Case {
    std::string help;
    std::set<std::string> options;
  } cases[] = {
      {"usage: p [--check-config | --backup PATH]\n", {"--check-config", "--backup"}},
      {"  -h, --help  show\n  --no-data-backoff x; --x-\n", {"--help", "--no-data-backoff"}},
      {"exec N -- COMMAND; a--b\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.help);
    EXPECT_EQ(optionsOf(c.help), c.options);
  }
}

}  // namespace
