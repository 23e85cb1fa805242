// The metrics listener: a few lines of HTTP that serve the metrics page, GET /metrics in
// the Prometheus text format, one request per connection, and 404 for anything else. It
// is opened only when the configuration names it ("metrics": "HOST:PORT").
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace server {

// Opens `acceptor` on `hostPort` ("127.0.0.1:9464", "[::1]:9464", "localhost:9464"; the
// host resolved now, the first address taken), with address re-use on. The error says why
// it could not.
std::error_code openMetricsListener(asio::ip::tcp::acceptor& acceptor, std::string_view hostPort);

// Serves the metrics page on `acceptor` until it is closed. Each connection gets one reply,
// after at most kMetricsRequestMaxBytes of request and kMetricsRequestTimeout. `more`, when
// given, adds its text to the end of the page.
using MorePage = std::function<std::string()>;
asio::awaitable<void> serveMetrics(asio::ip::tcp::acceptor& acceptor, MorePage more = {});

}  // namespace server
