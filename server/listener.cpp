// The listeners, one per event loop on a port this process holds alone. Accepted sockets
// come non-blocking and close-on-exec from accept4, and take their TCP options from the
// listener, so a new connection costs no extra system call.
#include "server/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>

#include "base/limits.hpp"
#include "base/log.hpp"
#include "base/readiness.hpp"
#include "base/socket_options.hpp"
#include "server/connection.hpp"
#include "server/server_metrics.hpp"
#include "text/port.hpp"

namespace server {
namespace {

// By PortError.
constexpr std::string_view kPortMessages[] = {"invalid port", "unknown port"};

base::Failure lastError(std::string_view step) { return base::failErrno(errno, step); }

// What `thrown` says of itself.
std::string exceptionText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Errors accept4 reports for a connection that failed before it was taken: skip it.
bool isAbortedConnection(int error) {
  return error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH;
}

// A socket, or the call that made it fail.
using SocketStep = base::Result<base::UniqueFd>;

enum class Sharing { exclusive, shared };

// A socket bound to `port` on every local address with the listener's options: IPv6 taking
// IPv4 too when `v6` (which is cleared when the system has no IPv6, for this call and the
// next ones), else IPv4. A shared socket lets later shared sockets of this user bind the
// same port.
SocketStep boundSocket(bool& v6, int port, Sharing sharing) {
  base::UniqueFd socket;
  if (v6) {
    socket.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket && !base::setSocketOption(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
      socket.reset();
    }
    if (!socket) v6 = false;
  }
  if (!v6) socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  if (!socket) return lastError("socket");
  base::setSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (sharing == Sharing::shared && !base::setSocketOption(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
    return lastError("socket");
  }
  base::setConnectionOptions(fd);

  const auto portNumber = htons(static_cast<std::uint16_t>(port));
  int bound;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = portNumber;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = portNumber;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) return lastError("bind");
  return socket;
}

// Claims TCP port `port` for this process among the servers of this kind in its network
// namespace: a local socket bound to a name made of the port, in the abstract namespace,
// which the system frees when the process ends however it ends. A name taken already is
// reported as the port in use.
SocketStep claimPort(int port) {
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return lastError("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "p2p-server tcp port " + std::to_string(port);
  std::copy(name.begin(), name.end(), address.sun_path + 1);  // sun_path[0] stays 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return lastError("bind");
  }
  return socket;
}
}  // namespace

std::error_code make_error_code(PortError e) {
  static const base::ErrorCategory<PortError> category("port", kPortMessages, "port error");
  return base::makeErrorCode(e, category);
}

PortResult resolvePort(std::string_view port) {
  if (port.empty()) return 0;
  std::string_view digits = port;
  if (digits.front() == '+') digits.remove_prefix(1);
  const text::PortText parsed = text::parsePort(digits);
  if (parsed.kind == text::PortText::Kind::tooLarge) return base::fail(PortError::invalid);
  if (parsed.kind == text::PortText::Kind::number) return parsed.number;

  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return base::fail(PortError::unknownService);
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

ListenResult openListeners(std::string_view port, unsigned count) {
  Listeners result;
  PortResult resolved = resolvePort(port);
  if (!resolved) return base::fail(resolved.error(), "lookup");
  int portNumber = *resolved;

  bool v6 = true;
  if (portNumber != 0) {
    // Sockets that share a port make a group any socket of the same user that asks for
    // sharing may join, so the port is first claimed under its number, which keeps out a
    // second server like this one, then bound once without sharing, which fails when any
    // program listens on it. Only then do the shared sockets take it.
    SocketStep claim = claimPort(portNumber);
    if (!claim) return claim.failure();
    result.portClaim = std::move(*claim);
    SocketStep probe = boundSocket(v6, portNumber, Sharing::exclusive);
    if (!probe) return probe.failure();
  }
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    SocketStep listener = boundSocket(v6, portNumber, Sharing::shared);
    if (!listener) return listener.failure();
    if (portNumber == 0) {
      // The system chose a port nobody had bound; the other sockets take the same one.
      portNumber = boundPort(listener->get());
      SocketStep claim = claimPort(portNumber);
      if (!claim) return claim.failure();
      result.portClaim = std::move(*claim);
    }
    // The kernel caps the backlog at its own maximum (net.core.somaxconn).
    if (::listen(listener->get(), INT_MAX) != 0) return lastError("listen");
    result.fds.push_back(std::move(*listener));
  }
  return result;
}

int boundPort(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  return 0;
}

std::string listenErrorText(std::string_view port, const ListenResult& result) {
  std::string text = "listen tcp :";
  text.append(port).append(": ").append(result.failure().step).append(": ");
  text.append(result.failure().message());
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

asio::awaitable<void> acceptLoop(int listener, Services& services, AcceptBackoff& backoff,
                                 ConnectionSteering& steering, unsigned loop, StopSignal* stop,
                                 ConnectionTable* connections, DescriptorGuard* guard) {
  const StopSignal::Presence running(stop);
  auto executor = co_await asio::this_coro::executor;
  // Waits on the listener without owning it: the caller closes it.
  base::Readiness readiness(executor, listener, /*closesAfter=*/false);
  asio::steady_timer pause(executor);
  constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
  unsigned inARow = 0;  // connections taken since the loop last ran its other work
  for (;;) {
    if (stop != nullptr && stop->requested()) co_return;
    // A turn that gets here without a connection or a wait failed: it pauses below.
    int acceptError = 0;
    std::optional<std::string> exception;  // what was thrown, when something was
    try {
      PeerAddress peer;
      peer.length = sizeof peer.storage;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        base::UniqueFd conn(fd);
        backoff.succeeded();
        DescriptorGuard::Admission admission;
        if (guard != nullptr) {
          auto admitted = guard->admit(peer.storage, metrics::connectionsOpen() + 1);
          if (!admitted) {
            base::resetOnClose(fd);
            metrics::refused.add();
            continue;
          }
          admission = std::move(*admitted);
        }
        steering.accepted(loop);
        auto task = handleConnection(std::move(conn), peer, services, {}, connections,
                                     std::move(admission));
        metrics::connectionsAccepted.add();
        asio::co_spawn(executor, std::move(task), [](const std::exception_ptr& thrown) {
          // Runs when the connection's task ends, however it ends; what it threw ends that
          // connection alone.
          metrics::connectionsClosed.add();
          if (thrown) base::printErr({"Error in connection: ", exceptionText(thrown), "\n"});
        });
        // A connection whose request is there is served to its end inside co_spawn, so
        // while clients keep the listener full the loop would never get to its timers and
        // waiting connections: let them run now and then.
        if (++inARow == base::kAcceptsBeforeYield) {
          inARow = 0;
          auto yielding = asio::post(executor, asio::use_awaitable);
          co_await std::move(yielding);
        }
        continue;
      }
      inARow = 0;
      acceptError = errno;
      if (acceptError == EAGAIN || acceptError == EWOULDBLOCK) {
        auto ready = readiness.waitReady(base::Readiness::WaitType::wait_read);
        const base::Result<void> waited = co_await std::move(ready);
        if (waited) continue;
        acceptError = waited.error().value();  // the event loop could not watch it: pause
      }
      if (acceptError == EINTR || isAbortedConnection(acceptError)) continue;
      if (stop != nullptr && stop->requested()) co_return;  // the listener was shut down
    } catch (...) {
      exception = exceptionText(std::current_exception());
    }
    // Any other failure (lack of descriptors or memory, or one not expected at all) would
    // repeat at once: retry after a pause that grows while the failures last, instead of
    // spinning. The loop outlives whatever was thrown in one turn: say what and go on.
    if (guard != nullptr && (acceptError == EMFILE || acceptError == ENFILE)) guard->relieve();
    AcceptBackoff::Step step = backoff.failed();
    if (exception) {
      base::printErr({"Error in accept loop: ", *exception, "\n"});
    } else if (step.report) {
      metrics::acceptPauses.add();
      base::printOut({"Error accepting connection: ",
                      std::error_code(acceptError, std::system_category()).message(), "\n"});
    }
    pause.expires_after(step.pause);
    auto waited = pause.async_wait(asTuple);
    co_await std::move(waited);
  }
}

}  // namespace server
