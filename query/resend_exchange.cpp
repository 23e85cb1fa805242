// A request sent again on a new connection (query/resend.hpp): both connections are read
// until the peer's answers tell which carries the reply, and the other is given up.
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <utility>
#include <variant>

#include "base/readiness.hpp"
#include "query/exchange_parts.hpp"
#include "query/query_metrics.hpp"
#include "query/resend.hpp"

namespace query::detail {

using asio::ip::tcp;
using base::Readiness;
using base::WaitResult;

bool ResendAnswerers::known(const tcp::endpoint& peer) const {
  std::lock_guard lock(mutex_);
  return peers_.contains(peer);
}

void ResendAnswerers::learn(const tcp::endpoint& peer) {
  std::lock_guard lock(mutex_);
  if (peers_.size() >= base::kPeerTimingsMaxAddresses) peers_.erase(peers_.begin());
  peers_.insert(peer);
}

namespace {

// One connection of a resent exchange, as it is read.
struct Leg {
  Leg(PeerSocket& s, std::string& r, base::ByteLease& h) : socket(s), reply(r), held(h) {}
  PeerSocket& socket;
  std::string& reply;
  base::ByteLease& held;
  bool ended = false;
  std::error_code error;  // it failed

  bool reading() const { return !ended && !error; }
  query::ResendLeg state() const { return {reply, ended, static_cast<bool>(error)}; }

  // Reads what has come, until the socket has no more for now, ends or fails.
  void read(std::size_t maxBytes) {
    for (;;) {
      int failure = 0;
      const Drained drained = drain(socket.fd.get(), reply, held, maxBytes, failure, error);
      if (drained == Drained::ended) ended = true;
      if (drained != Drained::blocked || failure == EAGAIN || failure == EWOULDBLOCK) return;
      if (failure == EINTR) continue;
      error = {failure, std::system_category()};
      return;
    }
  }
};

// Waits until either leg can be read, at most `limit`: false when the limit came first.
asio::awaitable<base::Result<bool>> awaitEither(Leg& original, Leg& resend, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (original.reading() && resend.reading()) {
    auto first =
        original.socket.readiness.retryAfter(EAGAIN, Readiness::WaitType::wait_read, limit);
    auto second = resend.socket.readiness.retryAfter(EAGAIN, Readiness::WaitType::wait_read, limit);
    auto either = std::move(first) || std::move(second);
    auto ready = co_await std::move(either);
    const base::Result<WaitResult>& done =
        ready.index() == 0 ? std::get<0>(ready) : std::get<1>(ready);
    if (!done) co_return done.failure();
    co_return *done == WaitResult::ready;
  }
  Leg& leg = original.reading() ? original : resend;
  auto waiting = leg.socket.readiness.retryAfter(EAGAIN, Readiness::WaitType::wait_read, limit);
  const base::Result<WaitResult> done = co_await std::move(waiting);
  if (!done) co_return done.failure();
  co_return *done == WaitResult::ready;
}

// Reads both connections of a resent exchange until the peer's answers tell which carries
// the reply. Returns the exchange's result, or nothing when the original's connection is
// the one left to read on as before.
asio::awaitable<std::optional<ExchangeResult>> settleResend(ResendAnswerers& answerers,
                                                            Leg& original, Leg& resend,
                                                            const tcp::endpoint& peer,
                                                            base::ExchangeLimits limits,
                                                            Clock::time_point deadline) {
  Clock::time_point progressed = Clock::now();
  bool peerKnows = answerers.known(peer);
  for (;;) {
    const std::size_t had = original.reply.size() + resend.reply.size();
    if (original.reading()) original.read(limits.replyMaxBytes);
    if (resend.reading()) resend.read(limits.replyMaxBytes);
    if (original.reply.size() + resend.reply.size() != had) progressed = Clock::now();
    if (!peerKnows && (saysResends(resend.reply) || saysResends(original.reply))) {
      answerers.learn(peer);
      peerKnows = true;
    }
    ExchangeResult result;
    result.step = ExchangeStep::read;
    switch (pickResend(original.state(), resend.state(), peerKnows)) {
      case ResendPick::wait:
        break;
      case ResendPick::original:
        abandon(resend.socket);
        if (!original.ended) co_return std::nullopt;
        result.step = ExchangeStep::none;
        result.reply = std::move(original.reply);
        result.held = std::move(original.held);
        co_return result;
      case ResendPick::resend:
      case ResendPick::resendWhole: {
        abandon(original.socket);
        metrics::peerResendsTaken.add();
        const bool tagged = resend.reply.starts_with(kResendServedLead);
        result.step = ExchangeStep::none;
        result.reply =
            tagged ? resend.reply.substr(kResendServedLead.size()) : std::move(resend.reply);
        result.held = std::move(resend.held);
        co_return result;
      }
      case ResendPick::failed:
        abandon(resend.socket);
        abandon(original.socket);
        // An original that said the resend took its place has no error of its own.
        result.error = original.error ? original.error : resend.error;
        co_return result;
    }
    const WaitBound bound = nextWait(limits.idleTimeout - (Clock::now() - progressed), deadline);
    std::optional<base::Result<bool>> ready;
    if (bound.limit > Clock::duration::zero()) {
      auto waiting = awaitEither(original, resend, bound.limit);
      ready = co_await std::move(waiting);
    }
    if (!ready || !*ready || !**ready) {
      abandon(resend.socket);
      abandon(original.socket);
      result.error = ready && !*ready ? ready->error() : bound.timeout;
      co_return result;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<ExchangeResult>> resendRequest(
    PeerState& peers, std::string_view host, std::string_view command,
    const tcp::endpoint& endpoint, PeerSocket& original, std::string& originalReply,
    base::ByteLease& originalHeld, base::ExchangeLimits limits, Clock::time_point deadline) {
  logExchange(host, command);
  metrics::peerRequestsResent.add();

  auto executor = co_await asio::this_coro::executor;
  std::optional<PeerSocket> socket;
  socket.emplace(executor, endpoint.protocol().family());
  const Clock::time_point connectBy = std::min(deadline, Clock::now() + limits.connectTimeout);
  Clock::duration raceDelay{};
  auto connecting = connectOnce(peers.timings, endpoint, connectBy, ExchangeError::connectTimeout,
                                socket, raceDelay);
  const std::error_code connected = co_await std::move(connecting);
  if (connected) co_return std::nullopt;
  // A request this small goes out whole into a new connection's empty buffer.
  const std::string wire = onTheWire(peers, command);
  const ssize_t sent =
      ::send(socket->fd.get(), wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(wire.size())) {
    abandon(*socket);
    co_return std::nullopt;
  }
  std::string resendReply;
  base::ByteLease resendHeld(peers.repliesBudget(limits));
  Leg first(original, originalReply, originalHeld);
  Leg second(*socket, resendReply, resendHeld);
  auto settling = settleResend(peers.resendAnswerers, first, second, endpoint, limits, deadline);
  co_return co_await std::move(settling);
}

}  // namespace query::detail
