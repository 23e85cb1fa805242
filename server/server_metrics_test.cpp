// Tests of the metrics page: every series once, the peers' labels escaped, the commands
// labelled by their words and "other".
#include "server/server_metrics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "query/query_metrics.hpp"
#include "server/build_info.hpp"

namespace server::metrics {
namespace {

using namespace std::chrono_literals;

// Reads the page as a scraper would, line by line, and keeps each series with its labels in a set,
// so a second line for the same series fails the insert.
TEST(ServerMetricsTest, PageHasEverySeriesOnceWithEscapedLabels) {
  const std::vector<std::string> peers{"x\"y\\z:1"};
  query::metrics::peerExchanges.setRows(peers);
  connectionsAccepted.add();
  const std::string text = page();
  std::istringstream lines(text);
  std::set<std::string> series;
  std::string line;
  int types = 0;
  while (std::getline(lines, line)) {
    // An assertion, because it leaves the test before `line[0]` below is read from an empty line.
    ASSERT_FALSE(line.empty());
    if (line.rfind("# TYPE ", 0) == 0) ++types;
    if (line[0] == '#') continue;
    // Cuts at the last space, since only the value follows it: `p2p_connections_open 1` gives
    // `p2p_connections_open`.
    const std::string name = line.substr(0, line.rfind(' '));
    EXPECT_TRUE(series.insert(name).second) << "twice: " << name;
  }
  // The server's 28, the query latency by origin, the build and the process's five.
  EXPECT_EQ(types, 35);
  EXPECT_TRUE(series.count("p2p_connections_open"));
  EXPECT_TRUE(series.count("p2p_requests_total{command=\"register\"}"));
  // In the page's text the quote and the backslash of the peer's name each gain a backslash:
  // `x"y\z:1` becomes `x\"y\\z:1`.
  EXPECT_TRUE(series.count("p2p_peer_exchanges_total{peer=\"x\\\"y\\\\z:1\",outcome=\"refused\"}"));
  EXPECT_TRUE(series.count("p2p_peer_connect_races_won_total"));
  EXPECT_TRUE(series.count("p2p_peer_twin_exchanges_total"));
  EXPECT_TRUE(series.count("p2p_twins_answered_again_total"));
  EXPECT_TRUE(series.count("p2p_request_duration_seconds_bucket{command=\"query\",le=\"0.0001\"}"));
  EXPECT_TRUE(series.count("p2p_request_duration_seconds_bucket{command=\"other\",le=\"+Inf\"}"));
  EXPECT_TRUE(series.count("p2p_query_duration_seconds_count{origin=\"peer\"}"));
  EXPECT_TRUE(series.count("p2p_build_info{version=\"" P2P_VERSION "\",revision=\"" +
                           std::string(buildRevision()) + "\"}"));
  EXPECT_TRUE(series.count("process_open_fds"));
  // `std::getline` also accepts a last line without its newline, so the loop above cannot notice
  // one missing.
  EXPECT_EQ(text.back(), '\n');
  // The rows outlive this test, so they are emptied for the tests that run after it in the same
  // process.
  query::metrics::peerExchanges.setRows({});
}

TEST(ServerMetricsTest, RequestsAreCountedUnderTheirCommandWord) {
  // The newline before and the space after make the match a whole series name at the start of a
  // line; the 2 added to the offset skips both, and `stoull` stops at the end of the number.
  auto valueOf = [](const std::string& series) {
    const std::string text = page();
    const std::size_t at = text.find("\n" + series + " ");
    EXPECT_NE(at, std::string::npos) << series;
    return std::stoull(text.substr(at + series.size() + 2));
  };
  // The counters are shared by the whole process, so the test compares differences, not totals.
  const auto rmBefore = valueOf("p2p_requests_total{command=\"rm\"}");
  const auto otherBefore = valueOf("p2p_requests_total{command=\"other\"}");
  const auto otherTimedBefore = valueOf("p2p_request_duration_seconds_count{command=\"other\"}");
  const auto peerQueriesBefore = valueOf("p2p_query_duration_seconds_count{origin=\"peer\"}");
  countRequest(3);  // "rm" is the fourth command
  countRequest(std::nullopt);
  observeLatency(std::nullopt, 1ms);
  observeQueryLatency(QueryOrigin::peer, 1ms);
  // `valueOf` renders a new page at each call, so these readings include the four calls above.
  EXPECT_EQ(valueOf("p2p_query_duration_seconds_count{origin=\"peer\"}") - peerQueriesBefore, 1u);
  EXPECT_EQ(valueOf("p2p_requests_total{command=\"rm\"}") - rmBefore, 1u);
  EXPECT_EQ(valueOf("p2p_requests_total{command=\"other\"}") - otherBefore, 1u);
  EXPECT_EQ(valueOf("p2p_request_duration_seconds_count{command=\"other\"}") - otherTimedBefore,
            1u);
}

}  // namespace
}  // namespace server::metrics
