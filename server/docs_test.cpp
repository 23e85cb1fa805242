// The reference pages against the programs: docs/configuration.md has one row for each key
// of kConfigKeys and each member of kLimitMembers, with the table's type, default and
// whether a change needs a restart, and no row for a key the server does not have; and
// docs/operations.md names in its metrics table every metric family a running server serves
// (with a store, a peer and every protection on, so that every family shows) and none that
// it does not. Each failure names the row to add or remove.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/config_keys.hpp"
#include "server/protection_config.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

std::string readPage(const std::string& name) {
  std::ifstream in(std::string(P2P_SOURCE_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string withoutBackticks(std::string text) {
  std::erase(text, '`');
  return text;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows of the tables in section `heading` (a "## " line) of `page`, by the name in
// their first cell (`name`), each as its cells without backticks.
std::map<std::string, std::vector<std::string>> rowsOf(const std::string& page,
                                                       const std::string& heading) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream lines(page);
  std::string line;
  bool inSection = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("## ")) inSection = line == heading;
    if (!inSection || !line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    std::istringstream fields(line.substr(1));
    std::string cell;
    while (std::getline(fields, cell, '|')) cells.push_back(trimmed(withoutBackticks(cell)));
    rows[cells.front()] = cells;
  }
  return rows;
}

TEST(DocsTest, ConfigurationPageHasOneRowPerKeyAsTheTableSaysIt) {
  const std::string page = readPage("docs/configuration.md");
  auto rows = rowsOf(page, "## Keys");
  for (const server::ConfigKey& key : server::kConfigKeys) {
    const std::string name(key.name);
    const auto row = rows.find(name);
    if (row == rows.end()) {
      ADD_FAILURE() << "docs/configuration.md, ## Keys: no row for the key \"" << name
                    << "\" of server/config_keys.hpp; add | `" << name << "` | " << key.type
                    << " | " << key.defaultText << " | ... |";
      continue;
    }
    const std::vector<std::string>& cells = row->second;
    ASSERT_GE(cells.size(), 5u) << "the row of \"" << name << "\"";
    EXPECT_EQ(cells[1], withoutBackticks(std::string(key.type))) << "type of \"" << name << "\"";
    EXPECT_EQ(cells[2], withoutBackticks(std::string(key.defaultText)))
        << "default of \"" << name << "\"";
    EXPECT_EQ(cells[3], key.onReload == server::OnReload::applied ? "reload" : "restart")
        << "whether a reload applies \"" << name << "\"";
    rows.erase(row);
  }
  for (const auto& [name, cells] : rows) {
    ADD_FAILURE() << "docs/configuration.md, ## Keys: a row for \"" << name
                  << "\", which is no key of server/config_keys.hpp";
  }
}

TEST(DocsTest, ConfigurationPageHasOneRowPerMemberOfLimits) {
  const std::string page = readPage("docs/configuration.md");
  auto rows = rowsOf(page, "## The members of `limits`");
  for (const server::LimitMember& member : server::kLimitMembers) {
    const std::string name(member.name);
    const auto row = rows.find(name);
    if (row == rows.end()) {
      ADD_FAILURE() << "docs/configuration.md, ## The members of `limits`: no row for \"" << name
                    << "\" of server/protection_config.hpp; add | `" << name << "` | "
                    << server::limitType(member) << " | " << server::limitDefault(member)
                    << " | ... | ... |";
      continue;
    }
    const std::vector<std::string>& cells = row->second;
    ASSERT_GE(cells.size(), 5u) << "the row of \"" << name << "\"";
    EXPECT_EQ(cells[1], server::limitType(member)) << "type of \"" << name << "\"";
    EXPECT_EQ(cells[2], server::limitDefault(member)) << "default of \"" << name << "\"";
    rows.erase(row);
  }
  for (const auto& [name, cells] : rows) {
    ADD_FAILURE() << "docs/configuration.md, ## The members of `limits`: a row for \"" << name
                  << "\", which is no member of kLimitMembers";
  }
}

// The metric names in the first cells of the metrics table: every `name` or `name{labels}`.
std::set<std::string> documentedMetrics(const std::string& page) {
  std::set<std::string> names;
  std::istringstream lines(page);
  std::string line;
  bool inSection = false;
  const std::regex name(R"(`([a-z][a-z0-9_]*)(\{[^}]*\})?`)");
  while (std::getline(lines, line)) {
    if (line.starts_with("## ")) inSection = line == "## Metrics";
    if (!inSection || !line.starts_with("| `")) continue;
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

TEST(DocsTest, OperationsPageNamesEveryMetricTheServerServes) {
  using namespace testing_support;
  const int metricsPort = freePort();
  TestServer server(
      {.peers = {"127.0.0.1:" + std::to_string(freePort())},
       .metrics = "127.0.0.1:" + std::to_string(metricsPort),
       .members = R"("store": "store.db", "owners": "source-address", "trusted": ["10.0.0.0/8"],)"
                  R"( "limits": {"nodes": 100, "client_reply_bytes": 100000000})"});
  ASSERT_TRUE(server.start());
  const std::optional<std::string> response = exchange(
      metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(response);

  std::set<std::string> served;
  const std::regex type(R"(# TYPE ([a-z][a-z0-9_]*) )");
  for (std::sregex_iterator it(response->begin(), response->end(), type), end; it != end; ++it) {
    served.insert((*it)[1].str());
  }
  ASSERT_FALSE(served.empty()) << *response;

  const std::set<std::string> documented = documentedMetrics(readPage("docs/operations.md"));
  for (const std::string& name : served) {
    EXPECT_TRUE(documented.contains(name))
        << "docs/operations.md, ## Metrics: no row for \"" << name
        << "\", which the server serves; add | `" << name << "` | what it counts |";
  }
  for (const std::string& name : documented) {
    EXPECT_TRUE(served.contains(name)) << "docs/operations.md, ## Metrics: a row for \"" << name
                                       << "\", which the server does not serve";
  }
}

}  // namespace
