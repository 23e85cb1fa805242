// The metrics listener: a few lines of HTTP that serve the metrics page, GET /metrics in
// the Prometheus text format, and whether the server is ready, GET /ready (200 or 503), one
// request per connection, and 404 for anything else. It is opened only when the
// configuration names it ("metrics": "HOST:PORT"). It writes no log.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace server {

// The address `hostPort` names ("127.0.0.1:9464", "[::1]:9464", "localhost:9464"; the
// port a number from 0 to 65535, the host resolved now, the first address taken), or why it
// names none: std::errc::invalid_argument (step "parse") when it is not of that form.
using MetricsAddress = base::Result<asio::ip::tcp::endpoint>;
MetricsAddress resolveMetricsAddress(const asio::any_io_executor& executor,
                                     std::string_view hostPort);

// Opens `acceptor` on `hostPort` ("127.0.0.1:9464", "[::1]:9464", "localhost:9464"; the
// host resolved now, the first address taken), with address re-use on. The error says why
// it could not.
std::error_code openMetricsListener(asio::ip::tcp::acceptor& acceptor, std::string_view hostPort);

// Serves the metrics page on `acceptor` until it is closed. Each connection gets one reply,
// after at most kMetricsRequestMaxBytes of request and kMetricsRequestTimeout. `more`, when
// given, adds its text to the end of the page. /ready answers 200 "ready" when `ready`
// says so (always when it is empty), else 503 "not ready".
using MorePage = std::function<std::string()>;
using Readiness = std::function<bool()>;
asio::awaitable<void> serveMetrics(asio::ip::tcp::acceptor& acceptor, MorePage more = {},
                                   Readiness ready = {});

}  // namespace server
