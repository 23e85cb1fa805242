// sendCommand, on plain non-blocking system calls: the socket joins the event loop only
// when a call would block. Every wait is bounded: resolving and connecting together by the
// connect limit, each wait for the write or the reply by the idle limit, and the reply by
// its size limit.
#include "query/communication.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/readiness.hpp"
#include "base/unique_fd.hpp"
#include "text/address.hpp"

namespace query {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using base::Readiness;
using base::UniqueFd;
using base::WaitResult;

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

std::error_code lastError() { return {errno, std::system_category()}; }

// A socket to a peer with its waits; the waits leave the event loop before the socket closes.
struct PeerSocket {
  PeerSocket(const asio::any_io_executor& executor, int family)
      : fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
        readiness(executor, fd.get()) {}
  UniqueFd fd;
  Readiness readiness;
};

// Nagle off and the same keep-alive as accepted connections; set before connecting, so the
// connection has them from its first segment.
void setSocketOptions(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(base::kKeepAliveIdle.count());
  const int interval = static_cast<int>(base::kKeepAliveInterval.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// The endpoints of `address`, without the resolver when host and port are numeric; the
// resolver gives up at `deadline`.
asio::awaitable<std::error_code> resolve(std::string_view address, Clock::time_point deadline,
                                         std::vector<tcp::endpoint>& endpoints) {
  auto parts = text::splitHostPort(address);
  if (!parts) co_return ExchangeError::badAddress;
  std::string host(parts->host.empty() ? std::string_view("localhost") : parts->host);
  std::string port(parts->port);

  std::error_code error;
  auto ip = asio::ip::make_address(host, error);
  const bool numericPort = !port.empty() && port.size() <= 5 &&
                           port.find_first_not_of("0123456789") == std::string::npos &&
                           std::stoul(port) <= 65535;
  if (!error && numericPort) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(std::stoul(port)));
    co_return std::error_code{};
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto group = asio::experimental::make_parallel_group(
      resolver.async_resolve(host, port, asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, resolveError, results, timerError] = co_await std::move(waiting);
  if (order[0] == 1) co_return ExchangeError::connectTimeout;
  if (resolveError) co_return ExchangeError::resolveFailed;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return std::error_code{};
}

// Connects to the first endpoint that takes the connection, trying each in turn until
// `deadline`. Leaves `socket` empty and returns why when none does.
asio::awaitable<std::error_code> connect(const std::vector<tcp::endpoint>& endpoints,
                                         Clock::time_point deadline,
                                         std::optional<PeerSocket>& socket) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code error = std::make_error_code(std::errc::host_unreachable);
  for (const tcp::endpoint& endpoint : endpoints) {
    socket.emplace(executor, endpoint.protocol().family());
    const int fd = socket->fd.get();
    if (fd < 0) {
      error = lastError();
      socket.reset();
      continue;
    }
    setSocketOptions(fd);
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
      co_return std::error_code{};
    }
    if (errno != EINPROGRESS) {
      error = lastError();
      socket.reset();
      continue;
    }
    auto waiting =
        socket->readiness.wait(Readiness::WaitType::wait_write, deadline - Clock::now(), error);
    WaitResult ready = co_await std::move(waiting);
    if (ready == WaitResult::timedOut) {
      socket.reset();
      co_return ExchangeError::connectTimeout;
    }
    if (ready == WaitResult::ready) {
      int pending = 0;
      socklen_t length = sizeof pending;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
      if (pending == 0) co_return std::error_code{};
      error = {pending, std::system_category()};
    }
    socket.reset();
  }
  co_return error;
}

}  // namespace

std::error_code make_error_code(ExchangeError e) {
  static const ExchangeCategory category;
  return {static_cast<int>(e), category};
}

asio::awaitable<ExchangeResult> sendCommand(std::string_view host, std::string_view command,
                                            base::ExchangeLimits limits) {
  base::processLog().entry({command});
  base::processLog().entry({"\n Connecting to: ", host, " \n"});

  ExchangeResult result;
  const auto connectDeadline = Clock::now() + limits.connectTimeout;
  std::vector<tcp::endpoint> endpoints;
  auto resolving = resolve(host, connectDeadline, endpoints);
  result.error = co_await std::move(resolving);
  if (result.error) co_return result;
  std::optional<PeerSocket> socket;
  auto connecting = connect(endpoints, connectDeadline, socket);
  result.error = co_await std::move(connecting);
  if (result.error) co_return result;
  const int fd = socket->fd.get();

  std::size_t sent = 0;
  while (sent < command.size()) {
    ssize_t n =
        ::send(fd, command.data() + sent, command.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int failure = errno;
    auto waiting = socket->readiness.retryAfter(failure, Readiness::WaitType::wait_write,
                                                limits.idleTimeout, result.error);
    WaitResult ready = co_await std::move(waiting);
    if (ready == WaitResult::timedOut) result.error = ExchangeError::idleTimeout;
    if (ready != WaitResult::ready) co_return result;
  }

  // Read until the peer closes. A read that brings bytes is kept whatever follows; any
  // failure drops everything read.
  constexpr std::size_t kChunk = 16 * 1024;
  std::string reply;
  for (;;) {
    const std::size_t had = reply.size();
    reply.resize(had + kChunk);
    ssize_t n = ::recv(fd, reply.data() + had, kChunk, MSG_DONTWAIT);
    reply.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) break;
    if (n > 0) {
      if (reply.size() > limits.replyMaxBytes) {
        result.error = ExchangeError::replyTooLarge;
        co_return result;
      }
      continue;
    }
    const int failure = errno;
    auto waiting = socket->readiness.retryAfter(failure, Readiness::WaitType::wait_read,
                                                limits.idleTimeout, result.error);
    WaitResult ready = co_await std::move(waiting);
    if (ready == WaitResult::timedOut) result.error = ExchangeError::idleTimeout;
    if (ready != WaitResult::ready) co_return result;
  }
  result.reply = std::move(reply);
  co_return result;
}

}  // namespace query
