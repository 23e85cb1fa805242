// PeerClient: the choice between one exchange and twin requests, over the state its
// exchanges share.
#include "query/peer_client.hpp"

#include <optional>
#include <utility>

#include "query/connect.hpp"
#include "query/exchange_parts.hpp"

namespace query {

// Routes each request over the state its exchanges share. One with a resend mark tries a kept link
// first, then twin requests while recent losses call for them, then a single exchange; one without
// a mark goes straight to the last. send reads `links` without a lock, so keepLinks has to come
// before it.
PeerClient::PeerClient(std::size_t repliesMaxBytes, std::shared_ptr<const ProofSigner> signer)
    : state_(std::make_unique<detail::PeerState>(repliesMaxBytes, std::move(signer))) {}

// May follow an explicit close: the first one emptied the map of links, so this one finds none
// left.
PeerClient::~PeerClient() { close(); }

void PeerClient::keepLinks(std::string self) {
  state_->links = std::make_unique<detail::PeerLinks>(std::move(self));
}

void PeerClient::close() {
  detail::close(*state_->lookups);
  if (state_->links) state_->links->close();
}

asio::awaitable<ExchangeResult> PeerClient::send(std::string_view host, std::string_view command,
                                                 base::ExchangeLimits limits,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::string_view resendMark) {
  detail::PeerState& peers = *state_;
  if (peers.links && !resendMark.empty()) {
    auto linked = peers.links->send(peers, host, command, limits, deadline);
    std::optional<ExchangeResult> answer = co_await std::move(linked);
    // Empty only when no link was open and nothing was sent; a query that failed on its link
    // returns that error here and isn't tried again below.
    if (answer) co_return std::move(*answer);
  }
  if (!resendMark.empty() && peers.losses.twinned(limits.twinWindow)) {
    auto twins = detail::twinExchange(peers, host, command, limits, deadline);
    co_return co_await std::move(twins);
  }
  auto exchanging =
      detail::exchange(peers, host, command, limits, deadline, resendMark, !resendMark.empty());
  co_return co_await std::move(exchanging);
}

}  // namespace query
