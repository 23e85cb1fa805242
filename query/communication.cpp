// sendCommand. Every wait is bounded: resolving and connecting together by the connect
// limit, each write and read by the idle limit, and the reply by its size limit.
#include "query/communication.hpp"

#include <netinet/tcp.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>

#include "server/log.hpp"
#include "text/address.hpp"

namespace query {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

class ExchangeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "exchange"; }
  std::string message(int value) const override {
    switch (static_cast<ExchangeError>(value)) {
      case ExchangeError::badAddress:
        return "address is not host:port";
      case ExchangeError::resolveFailed:
        return "no such host";
      case ExchangeError::connectTimeout:
        return "connect timeout";
      case ExchangeError::idleTimeout:
        return "i/o timeout";
      case ExchangeError::replyTooLarge:
        return "reply too large";
    }
    return "exchange error";
  }
};

// Nagle off and the same keep-alive as accepted connections.
void setSocketOptions(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = static_cast<int>(server::kKeepAliveIdle.count());
  const int interval = static_cast<int>(server::kKeepAliveInterval.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// The endpoints of `address`, without the resolver when host and port are numeric.
asio::awaitable<std::error_code> resolve(std::string_view address,
                                         std::vector<tcp::endpoint>& endpoints) {
  auto parts = text::splitHostPort(address);
  if (!parts) co_return ExchangeError::badAddress;
  std::string host(parts->host.empty() ? std::string_view("localhost") : parts->host);
  std::string port(parts->port);

  std::error_code error;
  auto ip = asio::ip::make_address(host, error);
  unsigned long number = 0;
  bool numericPort = !port.empty() && port.size() <= 5 &&
                     port.find_first_not_of("0123456789") == std::string::npos &&
                     (number = std::stoul(port)) <= 65535;
  if (!error && numericPort) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(number));
    co_return std::error_code{};
  }

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto lookup = resolver.async_resolve(host, port, kAsTuple);
  auto [resolveError, results] = co_await std::move(lookup);
  if (resolveError) co_return ExchangeError::resolveFailed;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return std::error_code{};
}

// Resolves and connects, trying each address in turn.
asio::awaitable<std::error_code> connect(tcp::socket& socket, std::string_view address) {
  std::vector<tcp::endpoint> endpoints;
  std::error_code error = co_await resolve(address, endpoints);
  if (error) co_return error;
  auto connecting = asio::async_connect(socket, endpoints, kAsTuple);
  auto [connectError, endpoint] = co_await std::move(connecting);
  co_return connectError;
}

// Runs `operation` against a timer of `limit`; a timeout gives `onTimeout`.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation,
                                         std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(kAsTuple);
  auto race = std::move(operation) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

std::error_code make_error_code(ExchangeError e) {
  static const ExchangeCategory category;
  return {static_cast<int>(e), category};
}

asio::awaitable<ExchangeResult> sendCommand(std::string_view host, std::string_view command,
                                            server::ExchangeLimits limits) {
  server::processLog().entry({command});
  server::processLog().entry({"\n Connecting to: ", host, " \n"});

  ExchangeResult result;
  tcp::socket socket(co_await asio::this_coro::executor);

  auto connecting = connect(socket, host);
  auto connected = co_await within(std::move(connecting), limits.connectTimeout);
  if (!connected) {
    result.error = ExchangeError::connectTimeout;
    co_return result;
  }
  if (*connected) {
    result.error = *connected;
    co_return result;
  }
  setSocketOptions(socket);

  auto writing = asio::async_write(socket, asio::buffer(command.data(), command.size()), kAsTuple);
  auto written = co_await within(std::move(writing), limits.idleTimeout);
  if (!written) {
    result.error = ExchangeError::idleTimeout;
    co_return result;
  }
  if (auto [writeError, n] = *written; writeError) {
    result.error = writeError;
    co_return result;
  }

  std::string reply;
  for (;;) {
    constexpr std::size_t kChunk = 16 * 1024;
    const std::size_t had = reply.size();
    reply.resize(had + kChunk);
    auto reading = socket.async_read_some(asio::buffer(reply.data() + had, kChunk), kAsTuple);
    auto read = co_await within(std::move(reading), limits.idleTimeout);
    if (!read) {
      result.error = ExchangeError::idleTimeout;
      co_return result;
    }
    auto [readError, n] = *read;
    reply.resize(had + n);
    if (readError == asio::error::eof) break;
    if (readError) {
      result.error = readError;
      co_return result;
    }
    if (reply.size() > limits.replyMaxBytes) {
      result.error = ExchangeError::replyTooLarge;
      co_return result;
    }
  }
  result.reply = std::move(reply);
  co_return result;
}

}  // namespace query
