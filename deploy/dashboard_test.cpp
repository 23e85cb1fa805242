// The Grafana dashboard and the alerting rules against the real server and the real
// promtool: promtool parses every expression of the dashboard, and every metric an
// expression of the dashboard or of the rules names is one the metrics page of a running
// server serves (with its store, protections, summary routing and kept links on, so that their
// series are there too), or `up`, which Prometheus records itself. `promtool check rules` and
// `promtool test rules` of the rules file run as a test of their own (deploy/CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;
using nlohmann::json;

constexpr const char* kPromtool = "/usr/bin/promtool";

// Every "expr" of the dashboard, and the metric of each templating query
// "label_values(METRIC, LABEL)" as an expression of its own.
void collectExpressions(const json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "expr" && member.is_string()) out.push_back(member.get<std::string>());
      if (key == "definition" && member.is_string()) {
        static const std::regex labelValues(R"(label_values\((\w+), *(\w+)\))");
        std::smatch match;
        const std::string text = member.get<std::string>();
        if (std::regex_match(text, match, labelValues)) {
          out.push_back("count by (" + match[2].str() + ") (" + match[1].str() + ")");
        }
      }
      collectExpressions(member, out);
    }
  } else if (value.is_array()) {
    for (const json& element : value) collectExpressions(element, out);
  }
}

// The expression as Prometheus sees it once Grafana has put in its variables.
std::string withVariables(std::string expr) {
  expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
  return std::regex_replace(expr, std::regex(R"(\$instance)"), ".*");
}

// The metric names in a PromQL expression: the identifiers left once strings, label
// matchers, ranges and the label lists of by/without/on/ignoring are taken out, less the
// functions (followed by a parenthesis) and the keywords.
std::set<std::string> metricNames(std::string expr) {
  expr = std::regex_replace(expr, std::regex(R"("(\\.|[^"\\])*")"), "\"\"");
  expr = std::regex_replace(expr, std::regex(R"(\{[^}]*\}|\[[^\]]*\])"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\b(by|without|on|ignoring)\s*\([^)]*\))"), " ");
  static const std::set<std::string> keywords = {"by",     "without",     "on",    "ignoring",
                                                 "bool",   "group_left",  "and",   "or",
                                                 "unless", "group_right", "offset"};
  std::set<std::string> names;
  static const std::regex identifier(R"([A-Za-z_:][A-Za-z0-9_:]*)");
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), identifier);
       it != std::sregex_iterator(); ++it) {
    const std::size_t end = static_cast<std::size_t>(it->position() + it->length());
    const std::size_t next = expr.find_first_not_of(' ', end);
    if (next != std::string::npos && expr[next] == '(') continue;  // a function
    if (it->position() > 0 && std::isdigit(static_cast<unsigned char>(expr[it->position() - 1]))) {
      continue;  // the unit of a duration or the exponent of a number
    }
    if (!keywords.count(it->str())) names.insert(it->str());
  }
  return names;
}

// The series names a page in the text format serves: each metric of a "# TYPE" line, with
// the _bucket, _sum and _count series of a histogram.
std::set<std::string> servedNames(const std::string& page) {
  std::set<std::string> names;
  static const std::regex type(R"(# TYPE (\S+) (\S+))");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), type); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1].str();
    names.insert(name);
    if ((*it)[2].str() == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) names.insert(name + suffix);
    }
  }
  return names;
}

// Every "expr: ..." of the rules file, which writes each on one line.
std::vector<std::string> ruleExpressions() {
  const std::string rules = readFile(P2P_ALERTING_RULES);
  std::vector<std::string> expressions;
  static const std::regex expr(R"((^|\n) +expr: ([^\n]+))");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), expr);
       it != std::sregex_iterator(); ++it) {
    expressions.push_back((*it)[2].str());
  }
  static const std::regex alert(R"(\n +- alert: )");
  const auto alerts = std::distance(std::sregex_iterator(rules.begin(), rules.end(), alert),
                                    std::sregex_iterator());
  EXPECT_EQ(static_cast<std::ptrdiff_t>(expressions.size()), alerts)
      << "a rule whose expression is not on the line of its expr:";
  return expressions;
}

std::vector<std::string> dashboardExpressions() {
  const json dashboard = json::parse(readFile(P2P_DASHBOARD));
  std::vector<std::string> expressions;
  collectExpressions(dashboard, expressions);
  return expressions;
}

TEST(DashboardTest, PromtoolParsesEveryExpression) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << "no promtool (Debian's prometheus)";
  const std::vector<std::string> expressions = dashboardExpressions();
  ASSERT_GE(expressions.size(), 10u);
  TempDir dir;
  // Each expression as a recording rule: `promtool check rules` parses them all. A JSON
  // string is a YAML string too.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    rules += "      - record: dashboard:expression" + std::to_string(i) + "\n";
    rules += "        expr: " + json(withVariables(expressions[i])).dump() + "\n";
  }
  writeFile(dir.file("rules.yml"), rules);
  const ToolRun run = runToEnd(kPromtool, dir.path(), {"check", "rules", dir.file("rules.yml")});
  EXPECT_EQ(run.status, 0) << run.combined() << rules;
}

TEST(DashboardTest, EveryExpressionOfTheDashboardAndTheRulesNamesMetricsThePageServes) {
  const int metricsPort = freePort();
  TestServer server({.metrics = "127.0.0.1:" + std::to_string(metricsPort),
                     .members = R"("store": "store.db", "limits": {"nodes": 100}, )"
                                R"("routing": "summaries", "peer_links": "kept")"});
  ASSERT_TRUE(server.start());
  const std::optional<std::string> response = exchange(
      metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(response);
  std::set<std::string> served = servedNames(*response);
  for (const char* family : {"p2p_store_failures_total", "p2p_refusals_total"}) {
    ASSERT_TRUE(served.count(family)) << family << " missing:\n" << *response;
  }
  served.insert("up");  // Prometheus's own, for each target it scrapes

  std::vector<std::string> expressions = dashboardExpressions();
  const std::vector<std::string> rules = ruleExpressions();
  ASSERT_GE(rules.size(), 7u);
  expressions.insert(expressions.end(), rules.begin(), rules.end());
  for (const std::string& expr : expressions) {
    SCOPED_TRACE(expr);
    const std::set<std::string> names = metricNames(withVariables(expr));
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) EXPECT_TRUE(served.count(name)) << name;
  }
}

// Grafana draws what it can of a dashboard that a hand edit broke: panels on top of each
// other, one id for two panels, a panel without a query. Each of those is a fault here, and
// the panels an operator looks for first are there.
TEST(DashboardTest, PanelsHaveTheirOwnIdsPlacesAndQueries) {
  const json dashboard = json::parse(readFile(P2P_DASHBOARD));
  std::set<int> ids;
  std::set<std::string> titles;
  std::vector<json> placed;
  for (const json& panel : dashboard.at("panels")) {
    const std::string title = panel.at("title").get<std::string>();
    SCOPED_TRACE(title);
    EXPECT_TRUE(ids.insert(panel.at("id").get<int>()).second);
    titles.insert(title);
    EXPECT_FALSE(panel.at("targets").empty());
    const json& at = panel.at("gridPos");
    EXPECT_LE(at.at("x").get<int>() + at.at("w").get<int>(), 24);
    for (const json& other : placed) {
      const bool apart = at["x"].get<int>() >= other["x"].get<int>() + other["w"].get<int>() ||
                         other["x"].get<int>() >= at["x"].get<int>() + at["w"].get<int>() ||
                         at["y"].get<int>() >= other["y"].get<int>() + other["h"].get<int>() ||
                         other["y"].get<int>() >= at["y"].get<int>() + at["h"].get<int>();
      EXPECT_TRUE(apart) << "overlaps " << other.dump();
    }
    placed.push_back(at);
  }
  for (const char* title : {"Up", "Version", "Store", "Refusals", "Log entries lost"}) {
    EXPECT_TRUE(titles.count(title)) << title;
  }
}

// The reading of names itself, on the shapes the dashboard uses.
TEST(DashboardTest, MetricNamesOfAnExpression) {
  struct Case {
    std::string expr;
    std::set<std::string> names;
  } cases[] = {
      {R"(sum by (command) (rate(p2p_requests_total{instance=~".*"}[1m])))",
       {"p2p_requests_total"}},
      {R"(histogram_quantile(0.99, sum by (le, origin) (rate(a_bucket[5m]))))", {"a_bucket"}},
      {R"(time() - process_start_time_seconds)", {"process_start_time_seconds"}},
      {R"e(a{x="by (b)"} / on (instance) c offset 5m)e", {"a", "c"}},
      {R"(sum(rate(a[1m]) + rate(b[1m])) > 1e3)", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(metricNames(c.expr), c.names);
  }
}

}  // namespace
