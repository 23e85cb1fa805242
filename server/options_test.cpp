// Tests of the command line: each argument list and what it asks for.
#include "server/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

#include "server/config_keys.hpp"

namespace server {
namespace {

// Each row lists the arguments and only those expected values that differ from an Invocation's
// defaults. The fields are filled by position, so a row that expects a backup path must first
// spell out the configuration and log paths, even when both are the defaults.
TEST(ParseArgumentsTest, EachArgumentList) {
  struct Case {
    std::vector<std::string_view> args;
    Mode mode;
    std::string problem;
    // The default paths are written out here, not taken from the header's constants, so changing a
    // default there fails the rows that rely on it.
    std::string configPath = "./config.json";
    std::string logPath = "logfile.txt";
    std::string backupPath = "";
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
      {{"--backup", "copy.db"}, Mode::backup, "", "./config.json", "logfile.txt", "copy.db"},
      {{"--backup", "copy.db", "--config", "a.json"},
       Mode::backup,
       "",
       "a.json",
       "logfile.txt",
       "copy.db"},
      {{"--config", "a.json", "--backup", "-"}, Mode::backup, "", "a.json", "logfile.txt", "-"},
      {{"--config", "--backup"}, Mode::serve, "", "--backup"},
      {{"--backup"}, Mode::usageError, "--backup needs a value"},
      {{"--backup", ""}, Mode::usageError, "--backup needs a value"},
      {{"--backup", "a", "--backup", "b"}, Mode::usageError, "unknown argument '--backup'"},
      {{"--backup", "a", "--check-config"}, Mode::usageError, "unknown argument '--check-config'"},
      {{"--check-config", "--backup", "a"}, Mode::usageError, "unknown argument '--backup'"},
      {{"--version", "--backup", "a"}, Mode::usageError, "unknown argument '--backup'"},
      {{"--backup", "a", "--help"}, Mode::usageError, "unknown argument '--help'"},
      {{"--backup", "a", "--log", "b.log"}, Mode::usageError, "unknown argument '--log'"},
      {{"--log", "b.log", "--backup", "a"}, Mode::usageError, "unknown argument '--backup'"},
      {{"--backup", "a", "b"}, Mode::usageError, "unknown argument 'b'"},
  };
  for (const Case& c : cases) {
    // Every row runs through the same expectations, so the trace adds the argument list to a
    // failure to tell which row it was.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Invocation got = parseArguments(c.args);
    EXPECT_EQ(got.mode, c.mode);
    // Compared for every mode: a row that parses must also leave the problem empty.
    EXPECT_EQ(got.problem, c.problem);
    // After a usage error the paths are not compared. In the row with --config a then --config b,
    // the parser may leave either value or the default behind.
    if (c.mode != Mode::usageError) {
      EXPECT_EQ(got.configPath, c.configPath);
      EXPECT_EQ(got.logPath, c.logPath);
      EXPECT_EQ(got.backupPath, c.backupPath);
    }
  }
}

// The usage names each option, in lines no wider than kHelpWidth.
TEST(UsageTextTest, NamesEachOptionInLinesThatFit) {
  const std::string usage(usageText());
  std::istringstream lines(usage);
  // getline drops the newline, so a line of exactly 84 characters passes and one of 85 fails.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), kHelpWidth) << line;
  for (const char* option :
       {"--check-config", "--backup PATH", "--version", "--help", "--config PATH", "--log PATH"}) {
    // The text before the first blank line is the synopsis, and each option has to appear there.
    EXPECT_NE(usage.substr(0, usage.find("\n\n")).find(option), std::string::npos) << option;
    // The option must also open an indented line of its own; a mention in the middle of a sentence
    // does not match, because of the newline and two spaces.
    EXPECT_NE(usage.find(std::string("\n  ") + option), std::string::npos) << option;
  }
}

// --help is the usage followed by the files, the signals and the key table: every key and
// every member of "limits" opens a line of its own, with its help on the lines below, and no
// line is wider than kHelpWidth.
TEST(HelpTextTest, ListsEachKeyAndLimitMemberAfterTheUsage) {
  const std::string help = helpText();
  // rfind from position 0 can match only at the start, so this asks whether the help begins with
  // the usage. It is an ASSERT because the substr below throws if the help is shorter than the
  // usage.
  ASSERT_EQ(help.rfind(usageText(), 0), 0u);
  for (const char* part : {"\nFiles:\n  ./config.json ", "\n  logfile.txt ",
                           "\nSignals:\n  SIGHUP ", "\n  SIGTERM, SIGINT ", "\nExit status: "}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  // Only the text after the usage is split into lines, so a line of the usage cannot pass for a
  // key's entry.
  std::istringstream lines(help.substr(usageText().size()));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), kHelpWidth) << line;
    all.push_back(line);
  }
  auto opens = [&](const std::string& start) {
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  for (const ConfigKey& key : kConfigKeys) {
    EXPECT_TRUE(opens("  " + std::string(key.name) + ": " + std::string(key.type))) << key.name;
    // The help may be wrapped, so only its opening words are looked for. The cut is at the first
    // space at or after index 20: with spaces at 18 and 24, the first 24 characters are kept. With
    // no such space, find gives npos and the whole help is used.
    const std::string firstWords(key.help.substr(0, key.help.find(' ', 20)));
    EXPECT_NE(help.find("      " + firstWords), std::string::npos) << key.name;
  }
  for (const LimitMember& member : kLimitMembers) {
    EXPECT_TRUE(opens("  " + std::string(member.name))) << member.name;
  }
  // The loop over lines reads the same with or without a final newline, so the ending needs its
  // own check.
  EXPECT_EQ(help.back(), '\n');
}

// The usage's paragraph and the SIGHUP entry name each key whose change a reload applies,
// so that a key made reloadable in the table is said reloadable there too; the entry's
// lines below its first start in the column of the others' words.
TEST(HelpTextTest, SighupNamesEachKeyAReloadApplies) {
  const std::string help = helpText();
  const std::string usage(usageText());
  const std::size_t paragraph = usage.find("\n\n") + 2;
  // The paragraph lies between the first and second blank lines. With those at 200 and 500, it
  // starts at 202 and is 298 characters long.
  const std::string said = usage.substr(paragraph, usage.find("\n\n", paragraph) - paragraph);
  const std::size_t entry = help.find("\n  SIGHUP          ");
  ASSERT_NE(entry, std::string::npos);
  // The entry runs up to the line that starts with SIGTERM, so this relies on that entry coming
  // after SIGHUP's.
  const std::string sighup = help.substr(entry, help.find("\n  SIGTERM", entry) - entry);
  for (const ConfigKey& key : kConfigKeys) {
    // Keys with another reload behaviour are skipped; the test does not require that the texts
    // leave them out.
    if (key.onReload != OnReload::applied) continue;
    // An underscore counts as a word character, so \bpeer_key\b does not match inside
    // peer_key_accepted and a longer name cannot stand in for a shorter one.
    const std::regex word("\\b" + std::string(key.name) + "\\b");
    EXPECT_TRUE(std::regex_search(said, word)) << key.name << " in: " << said;
    EXPECT_TRUE(std::regex_search(sighup, word)) << key.name << " in: " << sighup;
  }
  // Skipping the leading newline makes the label's line the first one read. That line is then
  // dropped, and the rest must start with 18 spaces: two of indent, six for SIGHUP and ten of
  // padding.
  std::istringstream lines(sighup.substr(1));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) EXPECT_EQ(line.rfind(std::string(18, ' '), 0), 0u) << line;
}

}  // namespace
}  // namespace server
