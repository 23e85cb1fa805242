// End-to-end tests of the metrics listener against the real binary and the real tools: the
// page counts what the server did, `promtool check metrics` accepts it, and a Prometheus
// server started here (its own folder, loopback port, stopped by its id) scrapes it and
// answers a query about it. Without the "metrics" key nothing listens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "server/build_info.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

// The body of an HTTP/1.x GET of `path` on 127.0.0.1:port, or the whole response when
// `whole`; empty when nothing came back.
std::string httpGet(int port, const std::string& path, bool whole = false) {
  const std::optional<std::string> response = testing_support::exchange(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (!response) return {};
  if (whole) return *response;
  const std::size_t head = response->find("\r\n\r\n");
  return head == std::string::npos ? std::string() : response->substr(head + 4);
}

std::string loopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

// A server with a metrics listener; of its two peers one refuses connections and the other
// names no port.
struct MetricsServer {
  int metricsPort = freePort();
  int refusingPeer = freePort();  // nothing listens there
  TestServer server{{.peers = {loopbackAddress(refusingPeer), "127.0.0.1"},
                     .metrics = loopbackAddress(metricsPort)}};

  MetricsServer() { EXPECT_TRUE(server.start()); }

  void request(const std::string& line) { ASSERT_TRUE(server.ask(line)); }
};

// The soft limit on open files of process `pid`, as /proc tells it.
long maxOpenFiles(pid_t pid) {
  const std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits");
  std::smatch match;
  const std::regex line(R"(Max open files +([0-9]+))");
  return std::regex_search(limits, match, line) ? std::stol(match[1].str()) : -1;
}

// The value of the series `series` (name and labels, exactly) in `page`, or nothing.
std::optional<std::string> valueOf(const std::string& page, const std::string& series) {
  const std::size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + series.size() + 2;
  return page.substr(start, page.find('\n', start) - start);
}

TEST(MetricsE2E, PageCountsWhatTheServerDid) {
  MetricsServer s;
  s.request("register 10.0.0.7 7000");
  s.request("add 10.0.0.7:7000 a.txt 1");
  s.request("add 10.0.0.7:7000 b.txt 2");
  s.request("rm 10.0.0.7:7000 a.txt");
  s.request("state");
  s.request("query 0 c 1 b.txt");
  s.request("nonsense");
  // A client that closes without a request: a read error.
  connectTo(s.server.port()).reset();
  // Each connection is counted as closed just after its last log entry: wait for the page
  // to show none open.
  std::string page;
  ASSERT_TRUE(pollUntil([&] {
    const std::string body = httpGet(s.metricsPort, "/metrics");
    page.assign(1, '\n').append(body);  // valueOf looks for series at the start of a line
    return valueOf(page, "p2p_read_errors_total") == "1" &&
           valueOf(page, "p2p_connections_open") == "0";
  })) << page;
  const std::string refused = loopbackAddress(s.refusingPeer);
  const std::pair<std::string, std::string> expected[] = {
      {"p2p_requests_total{command=\"register\"}", "1"},
      {"p2p_requests_total{command=\"add\"}", "2"},
      {"p2p_requests_total{command=\"rm\"}", "1"},
      {"p2p_requests_total{command=\"state\"}", "1"},
      {"p2p_requests_total{command=\"query\"}", "1"},
      {"p2p_requests_total{command=\"other\"}", "1"},
      {"p2p_connections_accepted_total", "8"},
      {"p2p_connections_open", "0"},
      {"p2p_read_errors_total", "1"},
      {"p2p_nodes", "1"},
      {"p2p_files", "1"},
      {"p2p_seen_ids", "1"},
      {"p2p_floods_started_total", "1"},
      {"p2p_floods_forwarded_total", "2"},
      {"p2p_peer_exchanges_total{peer=\"" + refused + "\",outcome=\"refused\"}", "1"},
      {"p2p_peer_exchanges_total{peer=\"127.0.0.1\",outcome=\"other_error\"}", "1"},
      {"p2p_request_duration_seconds_count{command=\"add\"}", "2"},
      {"p2p_request_duration_seconds_bucket{command=\"query\",le=\"+Inf\"}", "1"},
      // The query started a flood: a client's. The forwarded copies went to peers that
      // refused, so none came back here.
      {"p2p_query_duration_seconds_count{origin=\"client\"}", "1"},
      {"p2p_query_duration_seconds_count{origin=\"peer\"}", "0"},
      {"p2p_build_info{version=\"" P2P_VERSION "\",revision=\"" +
           std::string(server::buildRevision()) + "\"}",
       "1"},
      {"process_max_fds", std::to_string(maxOpenFiles(s.server.process().pid()))},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(valueOf(page, series), value) << series << "\n" << page;
  }
  // The process figures: the server's own, as the system tells them.
  EXPECT_GT(std::stod(valueOf(page, "process_resident_memory_bytes").value_or("0")), 1e6);
  EXPECT_GE(std::stod(valueOf(page, "process_open_fds").value_or("0")), 4);  // and listeners
  const double started = std::stod(valueOf(page, "process_start_time_seconds").value_or("0"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 120);
  EXPECT_TRUE(valueOf(page, "process_cpu_seconds_total")) << page;
}

// A peer's copy of a flood is counted apart from a client's query.
TEST(MetricsE2E, QueryLatencyByOrigin) {
  MetricsServer s;
  s.request("query 127.0.0.1:9:1 127.0.0.1:9 0 f");
  s.request("query 127.0.0.1:9:2 127.0.0.1:9 0 f");
  s.request("query 0 client 0 f");
  const std::string body = httpGet(s.metricsPort, "/metrics");
  std::string page;
  page.assign(1, '\n').append(body);  // valueOf looks for series at the start of a line
  EXPECT_EQ(valueOf(page, "p2p_query_duration_seconds_count{origin=\"peer\"}"), "2") << page;
  EXPECT_EQ(valueOf(page, "p2p_query_duration_seconds_count{origin=\"client\"}"), "1") << page;
  EXPECT_EQ(valueOf(page, "p2p_request_duration_seconds_count{command=\"query\"}"), "3") << page;
}

// A log on a full disk loses its entries: the server answers as ever, the page counts what
// was lost, and standard error says it once, not once per entry.
TEST(MetricsE2E, LostLogEntriesAreCountedAndSaidOnce) {
  const int metricsPort = freePort();
  TestServer server({.metrics = loopbackAddress(metricsPort), .errorsToFile = true});
  std::filesystem::create_symlink("/dev/full", server.dir().file("logfile.txt"));
  ASSERT_TRUE(server.start());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(server.ask("register 10.0.0.1 " + std::to_string(i)),
              "Node: 10.0.0.1:" + std::to_string(i) + " registered");
  }
  std::string page;
  // Two configuration entries, then three for each request.
  ASSERT_TRUE(pollUntil([&] {
    page.assign(1, '\n').append(httpGet(metricsPort, "/metrics"));
    return valueOf(page, "p2p_log_entries_dropped_total") == "32";
  })) << page;
  EXPECT_EQ(server.errors(), "Log entries lost: 1 (No space left on device)\n");
}

TEST(MetricsE2E, AnythingButGetMetricsIsNotFound) {
  MetricsServer s;
  EXPECT_EQ(httpGet(s.metricsPort, "/metrics", true).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(httpGet(s.metricsPort, "/metrics?x=1", true).find("p2p_nodes 0"), std::string::npos);
  for (const std::string& request :
       {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("GET /metricsx HTTP/1.1\r\n\r\n"),
        std::string("POST /metrics HTTP/1.1\r\n\r\n"), std::string("state\n")}) {
    SCOPED_TRACE(request);
    const auto response = testing_support::exchange(s.metricsPort, request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << *response;
  }
  // The server's own port still answers as a server does.
  EXPECT_EQ(s.server.ask("GET /metrics HTTP/1.1\r\n\r\n"), "orden dosent exist\n");
}

TEST(MetricsE2E, WithoutTheKeyNothingListens) {
  const int metricsPort = freePort();
  TestServer server;
  ASSERT_TRUE(server.start());
  EXPECT_EQ(testing_support::exchange(metricsPort, "GET /metrics HTTP/1.1\r\n\r\n"), std::nullopt);
}

TEST(MetricsE2E, PromtoolAcceptsThePage) {
  MetricsServer s;
  s.request("register 10.0.0.7 7000");
  s.request("query 0 c 1 f");
  const TempDir& dir = s.server.dir();
  writeFile(dir.file("page.txt"), httpGet(s.metricsPort, "/metrics"));
  const ToolRun promtool =
      runToEnd("promtool", dir.path(), {"check", "metrics"}, 60s, dir.file("page.txt"));
  EXPECT_EQ(promtool.status, 0) << promtool.combined();
}

TEST(MetricsE2E, PrometheusScrapesAndAnswersAQuery) {
  MetricsServer s;
  s.request("register 10.0.0.7 7000");
  s.request("register 10.0.0.8 7000");
  const int prometheusPort = freePort();
  const TempDir& dir = s.server.dir();
  writeFile(dir.file("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: p2p\n    static_configs:\n"
            "      - targets: ['" +
                loopbackAddress(s.metricsPort) + "']\n");
  ChildProcess prometheus("prometheus", dir.path(),
                          {.args = {"--config.file=" + dir.file("prometheus.yml"),
                                    "--storage.tsdb.path=" + dir.file("data"),
                                    "--web.listen-address=" + loopbackAddress(prometheusPort)},
                           .stderrPath = dir.file("prometheus.txt")});
  // Prometheus answers once it has started and scraped: poll its query API while it runs.
  const std::regex answered(R"re("job":"p2p"[^}]*\},"value":\[[0-9.]+,"2"\])re");
  std::string body;
  bool found = false;
  pollUntil(
      [&] {
        body = httpGet(prometheusPort, "/api/v1/query?query=p2p_nodes");
        found = std::regex_search(body, answered);
        return found || !prometheus.running();
      },
      60s, 100ms);
  EXPECT_TRUE(found) << body << "\n" << readFile(dir.file("prometheus.txt"));
  // The same scrape took the build and the process figures.
  const std::string build = httpGet(prometheusPort, "/api/v1/query?query=p2p_build_info");
  EXPECT_TRUE(std::regex_search(
      build, std::regex(R"re("revision":")re" + std::string(server::buildRevision()) +
                        R"re(".*"version":")re" P2P_VERSION R"re("\},"value":\[[0-9.]+,"1"\])re")))
      << build;
  const std::string started =
      httpGet(prometheusPort, "/api/v1/query?query=process_start_time_seconds");
  EXPECT_TRUE(std::regex_search(started, std::regex(R"re("value":\[[0-9.]+,"1[0-9.e+]+"\])re")))
      << started;
  prometheus.stop();
}

}  // namespace

namespace {

// A server that finds its peer by name: the holder B is the address "127.0.0.1" resolves to
// on B's port. A copy of a flood that B sends under a name of its own is not sent back to B,
// whose address it came from; a flood started at A reaches B. /ready answers without a log
// entry.
TEST(DiscoveryE2E, PeersFoundByNameForwardAndAreKnownByAddress) {
  TestServer holder({.members = R"("hostname": "b.example")"});
  const int metricsPort = freePort();
  TestServer finder({.metrics = loopbackAddress(metricsPort),
                     .members = R"("discover": {"name": "127.0.0.1", "port": ")" +
                                std::to_string(holder.port()) + R"(", "every": 1})"});
  ASSERT_TRUE(finder.start());
  ASSERT_TRUE(holder.start({finder.address()}));
  holder.share("10.0.0.7", "7000", "song.mp3");
  std::string page;
  const auto pageShows = [&](const std::string& series, const std::string& value) {
    return pollUntil([&] {
      page.assign(1, '\n').append(httpGet(metricsPort, "/metrics"));
      return valueOf(page, series) == value;
    });
  };
  ASSERT_TRUE(pageShows("p2p_discovery_peers", "1")) << page;
  EXPECT_EQ(valueOf(page, "p2p_discovery_members"), "1");
  EXPECT_EQ(valueOf(page, "p2p_discovery_failures_total"), "0");

  // The holder's flood reaches the finder, which sends it nowhere: its one peer sent it.
  EXPECT_EQ(holder.ask("query 0 x 3 nothing.mp3"), "");
  EXPECT_EQ(valueOf(page, "p2p_floods_forwarded_total"), "0");
  EXPECT_NE(finder.entries().find("b.example:" + std::to_string(holder.port())), std::string::npos);
  ASSERT_TRUE(pageShows("p2p_floods_forwarded_total", "0")) << page;

  EXPECT_EQ(finder.ask("query 0 x 3 song.mp3"), "10.0.0.7:7000\n");
  ASSERT_TRUE(pageShows("p2p_floods_forwarded_total", "1")) << page;

  const std::string logged = finder.log();
  EXPECT_EQ(httpGet(metricsPort, "/ready", true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "6\r\nConnection: close\r\n\r\nready\n");
  EXPECT_EQ(finder.log(), logged);
}

}  // namespace
