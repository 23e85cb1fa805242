// Tests of the one-line summary of a metrics page that p2p-net status shows.
#include "tools/metrics_page.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(MetricsSummaryTest, SumsSeriesAndLeavesOutOkExchanges) {
  const std::string page =
      "# HELP p2p_requests_total Requests.\n"
      "# TYPE p2p_requests_total counter\n"
      "p2p_requests_total{command=\"register\"} 2\n"
      "p2p_requests_total{command=\"query\"} 5\n"
      "p2p_requests_totals 100\n"  // another metric whose name starts the same
      "p2p_connections_open 1\n"
      "p2p_nodes 3\n"
      "p2p_files 7\n"
      "p2p_floods_started_total 4\n"
      "p2p_peer_exchanges_total{peer=\"a:1\",outcome=\"ok\"} 9\n"
      "p2p_peer_exchanges_total{peer=\"a:1\",outcome=\"refused\"} 2\n"
      "p2p_peer_exchanges_total{peer=\"b:2\",outcome=\"connect_timeout\"} 1\n";
  EXPECT_EQ(summarizeMetrics(page),
            "requests 7, open 1, nodes 3, files 7, floods 4, peer failures 3");
  EXPECT_EQ(summarizeMetrics(""),
            "requests 0, open 0, nodes 0, files 0, floods 0, peer failures 0");
}

}  // namespace
}  // namespace tools
