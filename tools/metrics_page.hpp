// A server's metrics page as p2p-net status shows it: fetched over HTTP from the address in
// the server's configuration and summed up in one short line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

// "requests 12, open 0, nodes 1, files 2, floods 3, peer failures 1" from a page in the
// Prometheus text format: requests summed over commands, peer failures over every outcome
// but ok. A metric missing from the page counts as 0. Pure.
std::string summarizeMetrics(std::string_view page);

// The body of GET /metrics from `hostPort` (a numeric IPv4 or bracketed IPv6 address and a
// port), or nothing when it cannot be had within `limit`.
std::optional<std::string> fetchMetricsPage(std::string_view hostPort,
                                            std::chrono::milliseconds limit);

}  // namespace tools
