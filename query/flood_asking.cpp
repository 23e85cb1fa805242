// Asking the peers of a flood: one after another or all at once, counting each exchange
// and its outcome, and the failures named on standard error once per period.

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "query/flooding.hpp"
#include "query/query_metrics.hpp"
#include "query/resend.hpp"

namespace query {
namespace {

// Turns a plan's peer list into one combined reply. Both ways of asking pass over the peer the
// flood came from and those that asks rules out, then send the rest the query with one hop fewer
// through broadcastQuery. Each result is counted by its outcome; an error goes to reportFailure
// and adds no text, while a success is joined in list order by Gathered::add. The outcome number
// chosen here selects the counter and is also part of the key that throttles failure lines, so
// both group failures alike.
metrics::PeerOutcome outcomeOf(const ExchangeResult& result) {
  using metrics::PeerOutcome;
  const std::error_code& error = result.error;
  if (!error) return PeerOutcome::ok;
  if (error == ExchangeError::connectTimeout) return PeerOutcome::connectTimeout;
  if (error == ExchangeError::idleTimeout) return PeerOutcome::idleTimeout;
  if (error == ExchangeError::deadline) return PeerOutcome::budgetSpent;
  if (error == ExchangeError::replyTooLarge || error == ExchangeError::repliesOverBudget) {
    return PeerOutcome::tooLarge;
  }
  if (error == ExchangeError::resolveFailed) return PeerOutcome::resolutionFailed;
  if (error == std::errc::connection_refused) return PeerOutcome::refused;
  return PeerOutcome::otherError;
}

// Counts one exchange with the peer at `index` of the list `rows` counts.
void countExchange(const base::metrics::CounterTable::Rows& rows, std::size_t index,
                   const ExchangeResult& result) {
  metrics::floodsForwarded.add();
  rows.add(index, static_cast<std::size_t>(outcomeOf(result)));
}

}  // namespace

asio::awaitable<Flooding::Gathered> Flooding::askInTurn(
    const Plan& plan, const Routing& routing, std::string_view clientHost, std::int64_t ttl_value,
    std::string_view filename, Clock::time_point deadline, const Querier& querier) {
  Gathered collected;
  for (const std::string& peer : plan.peers) {
    // The position is worked out from the element's address, so peer must stay a reference into
    // plan.peers; a copy would give a meaningless index. The counter rows go by the same position.
    if (plan.cameFrom(static_cast<std::size_t>(&peer - plan.peers.data()), routing, clientHost)) {
      continue;
    }
    if (!asks(peer, routing, ttl_value, filename)) continue;
    const Clock::time_point now = Clock::now();
    // Nobody would read what the remaining peers add.
    if (now >= deadline || querier.gone()) break;
    // With step S and 3 hops within the budget's levels, a peer gets at most 3.5 S, while the
    // flood has 4 S from its arrival. If the first peer stays silent for its 3.5 S, the second is
    // cut to the 0.5 S left.
    const Clock::time_point until = std::min(deadline, now + budget.peerWait(ttl_value));
    auto asking = broadcastQuery(peer, routing.real_msg_id, ttl_value - 1, filename, until);
    ExchangeResult answer = co_await std::move(asking);
    countExchange(*plan.counters, static_cast<std::size_t>(&peer - plan.peers.data()), answer);
    countAnswer(answer);
    if (answer.error) {
      reportFailure(peer, answer);
      continue;
    }
    collected.add(std::move(answer));
  }
  co_return collected;
}

asio::awaitable<Flooding::Gathered> Flooding::askAtOnce(const Plan& plan, const Routing& routing,
                                                        std::string_view clientHost,
                                                        std::int64_t ttl_value,
                                                        std::string_view filename,
                                                        Clock::time_point deadline) {
  // Every exchange runs as a task of its own on this event loop; the last to finish wakes
  // this one. All of them end by `until`, and this frame (which owns what they read) waits
  // for them all.
  auto executor = co_await asio::this_coro::executor;
  struct Gathering {
    explicit Gathering(const asio::any_io_executor& executor) : done(executor) {}
    std::vector<ExchangeResult> results;
    std::size_t pending = 0;
    asio::steady_timer done;
  };
  // The completion handlers share ownership, so the slots and the count they write to exist until
  // the last of them has run.
  auto gathering = std::make_shared<Gathering>(executor);
  std::vector<std::size_t> asked;  // indexes into peers
  for (std::size_t i = 0; i < plan.peers.size(); ++i) {
    if (!plan.cameFrom(i, routing, clientHost) &&
        asks(plan.peers[i], routing, ttl_value, filename)) {
      asked.push_back(i);
    }
  }
  // Sized before any exchange starts, so that each handler fills its own slot k and the vector
  // never reallocates under them. The full count is set up front too; counting up while spawning
  // could let it reach zero early.
  gathering->results.resize(asked.size());
  gathering->pending = asked.size();
  // The timer serves only as a signal: it never expires by itself, and cancelling it is what wakes
  // the waiting coroutine.
  gathering->done.expires_at(Clock::time_point::max());
  const Clock::time_point until = std::min(deadline, Clock::now() + budget.peerWait(ttl_value));
  for (std::size_t k = 0; k < asked.size(); ++k) {
    auto asking =
        broadcastQuery(plan.peers[asked[k]], routing.real_msg_id, ttl_value - 1, filename, until);
    auto finished = [gathering, k](const std::exception_ptr& failure, ExchangeResult result) {
      // An exception that escapes an exchange becomes an ordinary error of that peer, so the count
      // still falls and the other replies are kept.
      if (failure) result.error = std::make_error_code(std::errc::not_enough_memory);
      gathering->results[k] = std::move(result);
      if (--gathering->pending == 0) gathering->done.cancel();
    };
    asio::co_spawn(executor, std::move(asking), std::move(finished));
  }
  // With nobody asked, or everyone already finished, there is no wait at all. The cancellation
  // arrives as a value through as_tuple instead of being thrown, and the count, not the wake-up,
  // decides when to go on.
  while (gathering->pending > 0) {
    auto waiting = gathering->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }
  Gathered collected;
  // Goes by list position and not by order of arrival, so the joined text does not depend on which
  // peer was fastest.
  for (std::size_t k = 0; k < asked.size(); ++k) {
    ExchangeResult& answer = gathering->results[k];
    countExchange(*plan.counters, asked[k], answer);
    countAnswer(answer);
    if (answer.error) {
      reportFailure(plan.peers[asked[k]], answer);
      continue;
    }
    collected.add(std::move(answer));
  }
  co_return collected;
}

bool Flooding::asks(std::string_view peer, const Routing& routing, std::int64_t ttl_value,
                    std::string_view filename) const {
  if (peer == routing.real_sender) return false;
  // The summary is tested with the hops the peer would receive: a query with 3 hops here is
  // checked at 2, the count broadcastQuery sends.
  if (routing_ == nullptr || routing_->mayReach(peer, filename, ttl_value - 1)) return true;
  routing_->counts().peersSkipped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Flooding::countAnswer(const ExchangeResult& answer) const {
  if (routing_ != nullptr && !answer.error && answer.reply.empty()) {
    routing_->counts().askedEmpty.fetch_add(1, std::memory_order_relaxed);
  }
}

void Flooding::Gathered::add(ExchangeResult&& answer) {
  // Moved or freed at once: a large reply is never there twice for long.
  if (text.empty()) {
    text = std::move(answer.reply);
  } else {
    text += answer.reply;
    // Swapping with an empty string gives the buffer back now; clear() would usually keep its
    // capacity for as long as the result lives.
    std::string().swap(answer.reply);
  }
  held.absorb(std::move(answer.held));
}

void Flooding::reportFailure(std::string_view peer, const ExchangeResult& result) {
  std::string line = "peer ";
  line.append(peer).append(": ").append(stepName(result.step)).append(": ");
  line.append(result.error.message());
  std::string key(peer);
  // The key holds the outcome and not the message text, so different messages with one outcome
  // share a throttle. The NUL keeps the peer's name apart from the number.
  key.append(1, '\0').append(std::to_string(static_cast<std::size_t>(outcomeOf(result))));
  if (std::optional<std::string> shown = failureLines.offer(key, line)) {
    base::printErr({*shown, "\n"});
  }
}

void Flooding::writeFailureSummaries() {
  for (const std::string& line : failureLines.due()) base::printErr({line, "\n"});
}

asio::awaitable<ExchangeResult> Flooding::broadcastQuery(std::string_view peer,
                                                         std::string_view message_id,
                                                         std::int64_t ttl,
                                                         std::string_view filename,
                                                         Clock::time_point deadline) {
  // A 64-bit value needs at most 20 characters with its sign, so the conversion always fits and ec
  // needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ttl);
  std::string line = "query ";
  line.append(message_id).append(" ").append(self);
  line.append(" ").append(digits, end).append(" ").append(filename);
  // The line lives in this coroutine's frame, which lasts until the exchange has been awaited, so
  // a view of it stays valid throughout.
  auto exchange = peerClient.send(peer, line, limits, deadline, kResendMark);
  co_return co_await std::move(exchange);
}

}  // namespace query
