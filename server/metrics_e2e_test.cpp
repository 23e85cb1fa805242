// End-to-end tests of the metrics listener against the real binary and the real tools: the
// page counts what the server did, `promtool check metrics` accepts it, and a Prometheus
// server started here (its own folder, loopback port, stopped by its id) scrapes it and
// answers a query about it. Without the "metrics" key nothing listens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"

namespace {

using namespace testing_support;

const std::string kBinary = P2P_SERVER_BINARY;

// A program started with `argv`, standard input from `input` (or /dev/null), its standard
// output and error to `output`; stopped by its id when the object goes.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::string& output,
          const std::string& input = "/dev/null") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no orphan if the test itself is killed
      const int in = ::open(input.c_str(), O_RDONLY);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once it exits within `limit` (127: it could not be started).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; !status_ && waited <= limit; waited += 10ms) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        ::usleep(10'000);
      }
    }
    return status_;
  }

  // Asks it to end (SIGTERM) and waits; kills it if it does not.
  void stop() {
    if (status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(10s)) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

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

struct MetricsServer {
  TempDir dir;
  int port = freePort();
  int metricsPort = freePort();
  int refusingPeer = freePort();  // nothing listens there
  std::unique_ptr<ChildProcess> server;

  MetricsServer() {
    writeFile(dir.file("config.json"),
              "{\"hostname\": \"127.0.0.1\", \"port\": \"" + std::to_string(port) +
                  "\", \"peers\": [\"127.0.0.1:" + std::to_string(refusingPeer) +
                  "\", \"127.0.0.1\"], \"metrics\": \"127.0.0.1:" + std::to_string(metricsPort) +
                  "\"}");
    server = std::make_unique<ChildProcess>(kBinary, dir.path());
    EXPECT_TRUE(server->waitForOutput("Server listening on port " + std::to_string(port) + "\n"))
        << server->output();
  }
  ~MetricsServer() { server->kill(); }

  void request(const std::string& line) { ASSERT_TRUE(testing_support::exchange(port, line)); }
};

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
  connectTo(s.port).reset();
  // Each connection is counted as closed just after its last log entry: wait for the page
  // to show none open.
  std::string page;
  ASSERT_TRUE(pollUntil([&] {
    const std::string body = httpGet(s.metricsPort, "/metrics");
    page.assign(1, '\n').append(body);  // valueOf looks for series at the start of a line
    return valueOf(page, "p2p_read_errors_total") == "1" &&
           valueOf(page, "p2p_connections_open") == "0";
  })) << page;
  const std::string refused = "127.0.0.1:" + std::to_string(s.refusingPeer);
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
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(valueOf(page, series), value) << series << "\n" << page;
  }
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
  EXPECT_EQ(testing_support::exchange(s.port, "GET /metrics HTTP/1.1\r\n\r\n"),
            "orden dosent exist\n");
}

TEST(MetricsE2E, WithoutTheKeyNothingListens) {
  TempDir dir;
  const int port = freePort();
  const int metricsPort = freePort();
  writeFile(dir.file("config.json"), configJson(port));
  ChildProcess server(kBinary, dir.path());
  ASSERT_TRUE(server.waitForOutput("Server listening on port " + std::to_string(port) + "\n"));
  EXPECT_EQ(testing_support::exchange(metricsPort, "GET /metrics HTTP/1.1\r\n\r\n"), std::nullopt);
  server.kill();
}

TEST(MetricsE2E, PromtoolAcceptsThePage) {
  MetricsServer s;
  s.request("register 10.0.0.7 7000");
  s.request("query 0 c 1 f");
  writeFile(s.dir.file("page.txt"), httpGet(s.metricsPort, "/metrics"));
  Program promtool({"promtool", "check", "metrics"}, s.dir.file("promtool.txt"),
                   s.dir.file("page.txt"));
  EXPECT_EQ(promtool.wait(60s), 0) << readFile(s.dir.file("promtool.txt"));
}

TEST(MetricsE2E, PrometheusScrapesAndAnswersAQuery) {
  MetricsServer s;
  s.request("register 10.0.0.7 7000");
  s.request("register 10.0.0.8 7000");
  const int prometheusPort = freePort();
  writeFile(s.dir.file("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: p2p\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(s.metricsPort) + "']\n");
  Program prometheus({"prometheus", "--config.file=" + s.dir.file("prometheus.yml"),
                      "--storage.tsdb.path=" + s.dir.file("data"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                     s.dir.file("prometheus.txt"));
  // Prometheus answers once it has started and scraped: poll its query API.
  const std::regex answered(R"re("job":"p2p"[^}]*\},"value":\[[0-9.]+,"2"\])re");
  std::string body;
  bool found = false;
  for (int i = 0; i < 600 && !found; ++i) {
    body = httpGet(prometheusPort, "/api/v1/query?query=p2p_nodes");
    found = std::regex_search(body, answered);
    if (!found) {
      ASSERT_FALSE(prometheus.wait(100ms)) << readFile(s.dir.file("prometheus.txt"));
    }
  }
  EXPECT_TRUE(found) << body << "\n" << readFile(s.dir.file("prometheus.txt"));
  prometheus.stop();
}

}  // namespace
