// The listener. Accepted sockets come non-blocking and close-on-exec from accept4, and take
// their TCP options from the listener, so a new connection costs no extra system call.
#include "server/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>

#include "base/limits.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "server/connection.hpp"

namespace server {
namespace {

class PortCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "port"; }
  std::string message(int value) const override {
    switch (static_cast<PortError>(value)) {
      case PortError::invalid:
        return "invalid port";
      case PortError::unknownService:
        return "unknown port";
    }
    return "port error";
  }
};

std::error_code lastError() { return {errno, std::system_category()}; }

bool setOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Errors accept4 reports for a connection that failed before it was taken: skip it.
bool isAbortedConnection(int error) {
  return error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH;
}

}  // namespace

std::error_code make_error_code(PortError e) {
  static const PortCategory category;
  return {static_cast<int>(e), category};
}

PortResult resolvePort(std::string_view port) {
  std::string_view digits = port;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool numeric = !digits.empty() || port.empty();
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    value = value * 10 + (c - '0');
    if (value > 65535) return {0, PortError::invalid};
  }
  if (numeric) return {static_cast<int>(value), {}};

  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return {0, PortError::unknownService};
  }
  return {ntohs(static_cast<std::uint16_t>(found->s_port)), {}};
}

ListenResult openListener(std::string_view port) {
  ListenResult result;
  PortResult resolved = resolvePort(port);
  if (resolved.error) {
    result.error = resolved.error;
    result.step = "lookup";
    return result;
  }
  const auto portNumber = htons(static_cast<std::uint16_t>(resolved.port));

  bool v6 = true;
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd && !setOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) fd.reset();
  if (!fd) {
    v6 = false;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd) {
    result.error = lastError();
    result.step = "socket";
    return result;
  }
  setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  setOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(base::kKeepAliveIdle.count()));
  setOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL,
            static_cast<int>(base::kKeepAliveInterval.count()));

  int bound;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = portNumber;
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = portNumber;
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) {
    result.error = lastError();
    result.step = "bind";
    return result;
  }
  // The kernel caps the backlog at its own maximum (net.core.somaxconn).
  if (::listen(fd.get(), INT_MAX) != 0) {
    result.error = lastError();
    result.step = "listen";
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

std::string listenErrorText(std::string_view port, const ListenResult& result) {
  std::string text = "listen tcp :";
  text.append(port).append(": ").append(result.step).append(": ");
  text.append(result.error.message());
  return text;
}

AcceptBackoff::Step AcceptBackoff::failed(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  active_.store(true, std::memory_order_relaxed);
  if (now < until_) return {false, until_ - now};
  backoff_ = backoff_.count() == 0 ? base::kAcceptBackoffFirst
                                   : std::min(backoff_ * 2, base::kAcceptBackoffMax);
  until_ = now + backoff_;
  return {true, backoff_};
}

void AcceptBackoff::succeeded(Clock::time_point now) {
  // Cheap on the common path: only a loop that saw failures takes the lock.
  if (!active_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  if (now < until_) return;
  backoff_ = std::chrono::milliseconds{0};
  active_.store(false, std::memory_order_relaxed);
}

namespace {

// One accept, and the wait that follows it when the listener had nothing or failed.
asio::awaitable<void> acceptOnce(int listener, asio::posix::stream_descriptor& readiness,
                                 asio::steady_timer& pause, Services& services,
                                 AcceptBackoff& backoff, const StopSignal* stop) {
  auto executor = co_await asio::this_coro::executor;
  PeerAddress peer;
  peer.length = sizeof peer.storage;
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    base::UniqueFd conn(fd);
    backoff.succeeded();
    auto task = handleConnection(std::move(conn), peer, services);
    base::metrics::add(base::metrics::Counter::connectionsAccepted);
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {
      // Only running out of memory throws here; that connection is closed and lost.
      base::metrics::add(base::metrics::Counter::connectionsClosed);
    });
    co_return;
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    auto ready = readiness.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(ready);
    co_return;
  }
  if (error == EINTR || isAbortedConnection(error)) co_return;
  if (stop != nullptr && stop->requested()) co_return;  // the listener was shut down
  // Any other failure (lack of descriptors or memory, or one not expected at all) would
  // repeat at once: retry after a pause that grows while the failures last, instead of
  // spinning.
  AcceptBackoff::Step step = backoff.failed();
  if (step.report) {
    base::metrics::add(base::metrics::Counter::acceptPauses);
    base::printOut({"Error accepting connection: ",
                    std::error_code(error, std::system_category()).message(), "\n"});
  }
  pause.expires_after(step.pause);
  auto waited = pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await std::move(waited);
}

}  // namespace

asio::awaitable<void> acceptLoop(int listener, Services& services, AcceptBackoff& backoff,
                                 StopSignal* stop) {
  const StopSignal::Presence running(stop);
  auto executor = co_await asio::this_coro::executor;
  // Waits on the listener without owning it: the caller closes it.
  struct Borrowed {
    asio::posix::stream_descriptor descriptor;
    ~Borrowed() { descriptor.release(); }
  } borrowed{asio::posix::stream_descriptor(executor, listener)};
  asio::steady_timer pause(executor);
  for (;;) {
    if (stop != nullptr && stop->requested()) co_return;
    std::exception_ptr failure;
    try {
      auto accepting = acceptOnce(listener, borrowed.descriptor, pause, services, backoff, stop);
      co_await std::move(accepting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // The loop outlives whatever went wrong in one turn: say what, pause, go on.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::printErr({"Error in accept loop: ", what, "\n"});
    AcceptBackoff::Step step = backoff.failed();
    pause.expires_after(step.pause);
    auto waited = pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
  }
}

}  // namespace server
