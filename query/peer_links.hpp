// The links this server keeps to its peers (query/link_frame.hpp): one per peer and event
// loop, so that a link lives on the loop of the floods that use it and takes no lock of its
// own. A link is opened on first use, in the background: that query, and every one while no
// link is open, is asked on a connection of its own as before, so a peer that does not keep
// links (it answers the offer as a command it does not know), or one that is down, costs what
// it cost before. A peer that refused is offered again after kLinkReofferPeriod; a link that
// could not be opened, or that broke, is opened again on use after a back-off that doubles
// from kLinkBackoffFirst to kLinkBackoffMax.
//
// On an open link a query is its frame, answered by the frame of the same number; a link
// quiet for kLinkPingPeriod sends a ping, and one that has heard nothing for the idle limit is
// dead: closed, its queries failed. A query whose frame the peer has not acknowledged within
// the link's retransmission delay (its smoothed round trip plus four deviations, at least
// kPeerRaceDelayFloor) is resent on a connection of its own, as a resend (query/resend.hpp).
// While this server's exchanges lose segments (SegmentLosses: a link's segment sent again by
// the kernel counts too), each query goes in twin requests (query/twin.hpp) on two links to
// the peer at once (kLinkTwins of them when that many are open), the first whole reply taken.
// A twin whose frame the peer has not acknowledged on one of them within that link's loss delay
// (its round trip plus four deviations, or plus kLinkLossMargin when that is more) goes again on
// one more link, the kernel's own resend of the lost segment being a time-out away (200 ms at
// least): the peer answers each twin that reaches it with the one reply, so a reply is lost only
// when every link that carried the query loses it. Internal to query/: the peer client uses it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/limits.hpp"
#include "query/communication.hpp"

namespace query::detail {

// What a link's loss delay adds to its smoothed round trip at least (see above), and the links
// a query's twins go on at once while the links lose segments (slots 0 to kLinkTwins - 1; the
// slot kLinkTwins takes a twin again).
inline constexpr std::chrono::milliseconds kLinkLossMargin{20};
inline constexpr int kLinkTwins = 3;

struct PeerState;
struct Link;

class PeerLinks {
 public:
  // Links offered as `self` (Hostname ":" Port).
  explicit PeerLinks(std::string self) : self_(std::move(self)) {}
  ~PeerLinks();
  PeerLinks(const PeerLinks&) = delete;
  PeerLinks& operator=(const PeerLinks&) = delete;

  // The exchange of `command` with `host` over this loop's link to it; nothing when no link is
  // open (one is then opened for the next, unless it is backing off), and the caller asks on
  // a connection of its own. Logs the exchange's two entries as such an exchange does.
  asio::awaitable<std::optional<ExchangeResult>> send(
      PeerState& peers, std::string_view host, std::string_view command,
      base::ExchangeLimits limits, std::chrono::steady_clock::time_point deadline);

  // Closes every link; none opens again.
  void close();

 private:
  // The link `slot` (0; up to kLinkTwins for twins and a twin sent again) to `host` on this loop
  // when it is open; else nothing, and the link is opened unless it is opening or backing off.
  std::shared_ptr<Link> openLinkFor(PeerState& peers, std::string_view host,
                                    const asio::any_io_executor& executor, int slot,
                                    const base::ExchangeLimits& limits);

  using Key = std::tuple<std::string, const void*, int>;  // host, event loop, slot
  const std::string self_;
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<Link>> links_;  // guarded by mutex_
  bool closed_ = false;                         // guarded by mutex_
};

}  // namespace query::detail
