// The metrics listener. A connection is read until the end of the request head (or the
// bound), answered, and closed after the client has had the chance to read the answer.
// The request line alone decides the answer, so the headers are never parsed.
#include "server/metrics_http.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "base/limits.hpp"
#include "server/server_metrics.hpp"
#include "text/address.hpp"
#include "text/port.hpp"

namespace server {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string response(std::string_view status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

// Whether `request` holds a whole request line, which is all the answer depends on.
bool requestLineComplete(std::string_view request) {
  return request.find('\n') != std::string_view::npos;
}

// Whether the request line is "GET PATH" in HTTP/1.0 or 1.1, a query string allowed.
bool asksFor(std::string_view request, std::string_view path) {
  const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
  if (!line.starts_with("GET ") || !line.substr(4).starts_with(path)) return false;
  const std::string_view rest = line.substr(4 + path.size());
  return rest.starts_with(" HTTP/1.") || rest.starts_with("?");
}

// The whole HTTP response to `request`, the bytes read so far: 200 with the metrics page
// when it asks for it, the readiness for /ready, else 404.
std::string metricsResponse(std::string_view request, const MorePage& more,
                            const Readiness& ready) {
  if (asksFor(request, "/ready")) {
    if (!ready || ready()) return response("200 OK", "text/plain; charset=utf-8", "ready\n");
    return response("503 Service Unavailable", "text/plain; charset=utf-8", "not ready\n");
  }
  if (!asksFor(request, "/metrics")) {
    return response("404 Not Found", "text/plain; charset=utf-8", "not found\n");
  }
  std::string page = metrics::page();
  if (more) page += more();
  return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", page);
}

// Reads the request line, answers it and closes; the rest of the head is read and dropped
// after the answer. Every wait ends by the deadline.
asio::awaitable<void> serveOne(tcp::socket socket, MorePage more, Readiness ready) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  deadline.expires_after(base::kMetricsRequestTimeout);
  std::string request;
  char buffer[2048];
  while (!requestLineComplete(request) && request.size() < base::kMetricsRequestMaxBytes) {
    auto reading = socket.async_read_some(asio::buffer(buffer), kAsTuple);
    auto timing = deadline.async_wait(kAsTuple);
    auto either = std::move(reading) || std::move(timing);
    auto outcome = co_await std::move(either);
    if (outcome.index() == 1) co_return;  // timed out
    auto [error, n] = std::get<0>(outcome);
    request.append(buffer, n);
    if (error) break;
  }
  if (request.empty()) co_return;
  const std::string answer = metricsResponse(request, more, ready);
  auto writing = asio::async_write(socket, asio::buffer(answer), kAsTuple);
  auto timing = deadline.async_wait(kAsTuple);
  auto either = std::move(writing) || std::move(timing);
  auto written = co_await std::move(either);
  if (written.index() == 1) co_return;
  // Closing with unread input would reset the connection under the answer: end our side
  // and wait for the client's end, or the deadline.
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  for (std::size_t discarded = 0; discarded < base::kMetricsRequestMaxBytes;) {
    auto draining = socket.async_read_some(asio::buffer(buffer), kAsTuple);
    auto waiting = deadline.async_wait(kAsTuple);
    auto drained = std::move(draining) || std::move(waiting);
    auto outcome = co_await std::move(drained);
    if (outcome.index() == 1) co_return;
    auto [error, n] = std::get<0>(outcome);
    if (error) co_return;
    discarded += n;
  }
}

}  // namespace

MetricsAddress resolveMetricsAddress(const asio::any_io_executor& executor,
                                     std::string_view hostPort) {
  const auto parts = text::splitHostPort(hostPort);
  if (!parts || text::parsePort(parts->port).kind != text::PortText::Kind::number) {
    return base::fail(std::make_error_code(std::errc::invalid_argument), "parse");
  }
  std::error_code error;
  tcp::resolver resolver(executor);
  const auto endpoints =
      resolver.resolve(std::string(parts->host), std::string(parts->port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return base::fail(error, "resolve");
  if (endpoints.empty()) {
    return base::fail(std::make_error_code(std::errc::address_not_available), "resolve");
  }
  return endpoints.begin()->endpoint();
}

std::error_code openMetricsListener(tcp::acceptor& acceptor, std::string_view hostPort) {
  const MetricsAddress address = resolveMetricsAddress(acceptor.get_executor(), hostPort);
  if (!address) return address.error();
  const tcp::endpoint& endpoint = *address;
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

asio::awaitable<void> serveMetrics(tcp::acceptor& acceptor, MorePage more, Readiness ready) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto accepting = acceptor.async_accept(kAsTuple);
    auto [error, socket] = co_await std::move(accepting);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors, say: try again a little later rather than spin.
      pause.expires_after(base::kMetricsAcceptPause);
      auto waiting = pause.async_wait(kAsTuple);
      co_await std::move(waiting);
      continue;
    }
    asio::co_spawn(executor, serveOne(std::move(socket), more, ready), asio::detached);
  }
}

}  // namespace server
