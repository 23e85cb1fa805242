// Twin requests (query/twin.hpp): one forwarded query on two connections at once, the first
// whole reply taken and the other connection given up.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "query/exchange_parts.hpp"
#include "query/query_metrics.hpp"
#include "query/twin.hpp"

namespace query::detail {
namespace {

// What the two legs of one twin exchange share. The first to bring a whole reply is the
// exchange's, and the other is given up. A peer that
// knows twins opens each reply with kTwinServedLead; one that does not answers the first
// to reach it in full (taken when not empty: a copy is answered empty) and the other as a
// copy. A connection that brings no reply it can take waits for the other; the second such
// is the exchange's, unless the first had a reply.
struct TwinPair {
  explicit TwinPair(const asio::any_io_executor& executor)
      : otherDone(executor, Clock::time_point::max()) {}
  int unsettled = 0;
  std::optional<ExchangeResult> emptyAnswer;  // an untagged empty reply, kept while waiting
  asio::steady_timer otherDone;
};

asio::awaitable<ExchangeResult> twinLeg(PeerState& peers, std::string_view host,
                                        std::string_view line, base::ExchangeLimits limits,
                                        Clock::time_point deadline, TwinPair& pair) {
  auto exchanging = exchange(peers, host, line, limits, deadline, {}, true);
  ExchangeResult result = co_await std::move(exchanging);
  if (!result.error && result.reply.starts_with(kTwinServedLead)) {
    result.reply.erase(0, kTwinServedLead.size());
    co_return result;
  }
  if (!result.error && !result.reply.empty()) co_return result;
  if (++pair.unsettled == 2) {
    pair.otherDone.cancel();
    if (result.error && pair.emptyAnswer) co_return std::move(*pair.emptyAnswer);
    co_return result;
  }
  if (!result.error) pair.emptyAnswer = std::move(result);
  // Ends when the other settles nothing either, or when the other's reply ends this wait.
  co_await pair.otherDone.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (pair.emptyAnswer) co_return std::move(*pair.emptyAnswer);
  co_return result;
}

}  // namespace

asio::awaitable<ExchangeResult> twinExchange(PeerState& peers, std::string_view host,
                                             std::string_view command, base::ExchangeLimits limits,
                                             Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  metrics::peerTwinExchanges.add();
  const std::string line = std::string(command).append(" ").append(kTwinMark);
  TwinPair pair(co_await asio::this_coro::executor);
  auto either = twinLeg(peers, host, line, limits, deadline, pair) ||
                twinLeg(peers, host, line, limits, deadline, pair);
  auto done = co_await std::move(either);
  co_return done.index() == 0 ? std::move(std::get<0>(done)) : std::move(std::get<1>(done));
}

}  // namespace query::detail
