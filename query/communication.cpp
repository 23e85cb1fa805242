// One exchange on one connection, on plain non-blocking system calls: the socket joins the
// event loop only when a call would block. Every wait is bounded: resolving and connecting
// together by the connect limit, each wait for the write or the reply by the idle limit, the
// reply by its size limit, and all of it by the caller's deadline. The drain that reads a
// reply serves the resent exchanges too.
#include "query/communication.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/readiness.hpp"
#include "base/result.hpp"
#include "base/socket_options.hpp"
#include "query/exchange_parts.hpp"
#include "query/resend.hpp"
#include "text/request_log.hpp"

namespace query {
namespace {

// By ExchangeError.
constexpr std::string_view kExchangeMessages[] = {
    "address is not host:port", "no such host",        "connect timeout",   "i/o timeout",
    "reply too large",          "replies over budget", "time budget spent",
};

// By ExchangeStep; a failure at no step in particular is the exchange's.
constexpr std::string_view kStepNames[] = {"exchange", "resolve", "connect", "write", "read"};
static_assert(std::size(kStepNames) == static_cast<std::size_t>(ExchangeStep::read) + 1);

}  // namespace

std::error_code make_error_code(ExchangeError e) {
  static const base::ErrorCategory<ExchangeError> category("exchange", kExchangeMessages,
                                                           "exchange error");
  return base::makeErrorCode(e, category);
}

std::string_view stepName(ExchangeStep step) {
  const auto index = static_cast<std::size_t>(step);
  return index < std::size(kStepNames) ? kStepNames[index] : kStepNames[0];
}

namespace detail {

using asio::ip::tcp;
using base::Readiness;
using base::WaitResult;

void abandon(PeerSocket& socket) { base::resetOnClose(socket.fd.get()); }

WaitBound nextWait(Clock::duration idle, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline - now <= idle) {
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    return {left, ExchangeError::deadline};
  }
  return {idle, ExchangeError::idleTimeout};
}

Drained drain(int fd, std::string& reply, base::ByteLease& held, std::size_t maxBytes, int& failure,
              std::error_code& error) {
  constexpr std::size_t kChunk = std::size_t{16} * 1024;
  for (;;) {
    const std::size_t had = reply.size();
    if (had + kChunk > reply.capacity()) {
      // The buffer's whole size counts, room to grow included: that is what it costs.
      const std::size_t room = std::max(2 * reply.capacity(), had + kChunk);
      if (!held.grow(room - held.bytes())) {
        error = ExchangeError::repliesOverBudget;
        return Drained::failed;
      }
      reply.reserve(room);
    }
    reply.resize(had + kChunk);
    const ssize_t n = ::recv(fd, reply.data() + had, kChunk, MSG_DONTWAIT);
    reply.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return Drained::ended;
    if (n < 0) {
      failure = errno;
      return Drained::blocked;
    }
    if (reply.size() > maxBytes) {
      error = ExchangeError::replyTooLarge;
      return Drained::failed;
    }
  }
}

std::string onTheWire(const PeerState& peers, std::string_view command) {
  return peers.signer ? peers.signer->sign(command) : std::string(command);
}

void logExchange(std::string_view host, std::string_view command) {
  base::processLog().entry({text::LogField(command).view()});
  base::processLog().entry({"\n Connecting to: ", host, " \n"});
}

namespace {

// After a send or recv on `socket` failed with `failure` (its errno): nothing when the call
// may be made again; otherwise the connection is given up and the error says why (the
// call's error, the idle limit or the exchange's deadline).
asio::awaitable<std::error_code> awaitProgress(PeerSocket& socket, int failure,
                                               Readiness::WaitType type, Clock::duration idle,
                                               Clock::time_point deadline) {
  const WaitBound bound = nextWait(idle, deadline);
  auto waiting = socket.readiness.retryAfter(failure, type, bound.limit);
  const base::Result<WaitResult> ready = co_await std::move(waiting);
  if (ready && *ready == WaitResult::ready) co_return std::error_code{};
  abandon(socket);
  co_return ready ? bound.timeout : ready.error();
}

// Whether the peer has yet to acknowledge bytes sent on `fd`.
bool unacknowledged(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

// Waits for the reply after a recv that found nothing (its errno `failure`, or EAGAIN before
// the first read). While `resendAt` is set and the reply has not begun, the wait ends there:
// `resend` is then set when the peer has not acknowledged the request.
asio::awaitable<std::error_code> awaitReply(PeerSocket& socket, int failure, Clock::duration idle,
                                            Clock::time_point deadline,
                                            std::optional<Clock::time_point>& resendAt,
                                            bool& resend) {
  if (resendAt) {
    const Clock::time_point now = Clock::now();
    const WaitBound bound = nextWait(idle, deadline);
    const Clock::time_point at = *resendAt;
    resendAt.reset();
    if (at - now < bound.limit) {
      if (at > now) {
        auto waiting =
            socket.readiness.retryAfter(failure, Readiness::WaitType::wait_read, at - now);
        const base::Result<WaitResult> ready = co_await std::move(waiting);
        if (!ready) {
          abandon(socket);
          co_return ready.error();
        }
        if (*ready == WaitResult::ready) co_return std::error_code{};
      }
      // Nothing came within the resend delay; whatever comes now is read after a recv.
      resend = unacknowledged(socket.fd.get());
      co_return std::error_code{};
    }
  }
  auto waiting = awaitProgress(socket, failure, Readiness::WaitType::wait_read, idle, deadline);
  co_return co_await std::move(waiting);
}

}  // namespace

asio::awaitable<ExchangeResult> exchange(PeerState& peers, std::string_view host,
                                         std::string_view command, base::ExchangeLimits limits,
                                         Clock::time_point deadline, std::string_view resendMark,
                                         bool watchLoss) {
  logExchange(host, command);

  ExchangeResult result;
  const auto now = Clock::now();
  auto connectDeadline = now + limits.connectTimeout;
  std::error_code connectTimeout = ExchangeError::connectTimeout;
  if (deadline <= connectDeadline) {
    connectDeadline = deadline;
    connectTimeout = ExchangeError::deadline;
  }
  std::vector<tcp::endpoint> endpoints;
  result.step = ExchangeStep::resolve;
  auto resolving = resolve(*peers.lookups, host, connectDeadline, connectTimeout, endpoints);
  result.error = co_await std::move(resolving);
  if (result.error) co_return result;
  std::optional<PeerSocket> socket;
  Connected peer;
  result.step = ExchangeStep::connect;
  auto connecting =
      connect(peers.timings, endpoints, connectDeadline, connectTimeout, socket, peer);
  result.error = co_await std::move(connecting);
  if (result.error) co_return result;
  const int fd = socket->fd.get();
  LossWatch watch(peers.losses, watchLoss, fd);

  result.step = ExchangeStep::write;
  const std::string wire = onTheWire(peers, command);
  std::size_t sent = 0;
  while (sent < wire.size()) {
    ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int failure = errno;
    auto waiting = awaitProgress(*socket, failure, Readiness::WaitType::wait_write,
                                 limits.idleTimeout, deadline);
    result.error = co_await std::move(waiting);
    if (result.error) co_return result;
  }
  // A request the peer has not acknowledged within its race delay may be lost: it is then
  // resent on a new connection (query/resend.hpp).
  std::optional<Clock::time_point> resendAt;
  if (!resendMark.empty()) resendAt = Clock::now() + peer.raceDelay;

  // Read until the peer closes. A read that brings bytes is kept whatever follows; any
  // failure drops everything read.
  result.step = ExchangeStep::read;
  std::string reply;
  base::ByteLease held(peers.repliesBudget(limits));
  bool resend = false;
  if (!socket->readiness.joined()) {
    // The peer takes a while to reply: wait for it before the first read. The socket joins
    // the event loop as it waits, which looks at it then, so nothing that came is missed.
    auto waiting = awaitReply(*socket, EAGAIN, limits.idleTimeout, deadline, resendAt, resend);
    result.error = co_await std::move(waiting);
    if (result.error) co_return result;
  }
  for (;;) {
    if (resend) {
      resend = false;
      watch.resent = true;
      const std::string again = std::string(command).append(" ").append(resendMark);
      auto resending =
          resendRequest(peers, host, again, peer.endpoint, *socket, reply, held, limits, deadline);
      std::optional<ExchangeResult> settled = co_await std::move(resending);
      if (settled) co_return std::move(*settled);
    }
    int failure = 0;
    const Drained drained = drain(fd, reply, held, limits.replyMaxBytes, failure, result.error);
    if (drained == Drained::ended) break;
    if (drained == Drained::failed) {
      abandon(*socket);
      co_return result;
    }
    if (!reply.empty()) resendAt.reset();
    auto waiting = awaitReply(*socket, failure, limits.idleTimeout, deadline, resendAt, resend);
    result.error = co_await std::move(waiting);
    if (result.error) co_return result;
  }
  // A copy answered so after a resend of an earlier life of this server was served: empty.
  if (!resendMark.empty() && reply == kResendTakenReply) reply.clear();
  result.step = ExchangeStep::none;
  result.reply = std::move(reply);
  result.held = std::move(held);
  co_return result;
}

}  // namespace detail
}  // namespace query
