// The outbound client: this server's exchanges with other servers, one command out and the
// whole reply back, as the flooding of queries uses them. A client keeps what its exchanges
// learn and share: the round trips of the peers it connects to (query/peer_timing.hpp), the
// peers known to answer resends, the segments its links lost, the name lookups under way and
// the budget of the replies its exchanges hold at once. Start-up makes one and hands it
// down; a test makes its own, so that two servers in one process share none of it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "query/communication.hpp"

namespace query {

namespace detail {
struct PeerState;
}
class ProofSigner;

class PeerClient {
 public:
  // The replies its exchanges hold at once stay within `repliesMaxBytes`, unless an
  // exchange's limits give a budget of their own (ExchangeLimits::repliesBudget). With
  // `signer`, every request goes out with its proof (query/peer_proof.hpp), resends and twins
  // included; the log shows each as it was before its proof.
  explicit PeerClient(std::size_t repliesMaxBytes = base::kPeerRepliesMaxBytes,
                      std::shared_ptr<const ProofSigner> signer = nullptr);
  // Outlives every exchange it makes and every reply they hold. Closes the client first.
  ~PeerClient();
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // Logs `command` as an entry of its own and "\n Connecting to: HOST \n", then connects to
  // `host` (host:port; the host a name, an IPv4 address or a bracketed IPv6 address), writes
  // the command whole and reads until the peer closes. A failure drops what was read. The
  // reply read is held against the budget of all peer replies (the client's, or the limits'
  // own) until the result lets go of it. Besides the limits, the whole exchange ends at
  // `deadline`; an exchange given up after the connection was made resets it, so that the
  // peer learns its querier has gone.
  //
  // A host name is looked up on a thread of its own, so a slow name server holds up no other
  // exchange; concurrent exchanges to the same host:port share one lookup. Numeric addresses
  // are used as they are.
  //
  // With `resendMark`, a request the peer has not acknowledged within the peer's race delay
  // is taken for lost: the command followed by a space and `resendMark` goes out on a new
  // connection, logged as an exchange of its own, and the reply is read from whichever
  // connection the peer's answers say carries it (query/resend.hpp). With `resendMark`, too,
  // once a segment of any such exchange was lost (the kernel sent one again, or a request was
  // resent), the forwarded queries of the next limits.twinWindow go out in twin requests, on
  // two connections at once, the first whole reply taken (query/twin.hpp).
  asio::awaitable<ExchangeResult> send(
      std::string_view host, std::string_view command, base::ExchangeLimits limits = {},
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      std::string_view resendMark = {});

  // Forwarded queries (those sent with a `resendMark`) go over kept links from now on, each
  // offered as `self` (Hostname ":" Port), to the peers that keep them (query/peer_links.hpp);
  // to the others, and to any while its link is not open, on connections of their own as
  // before. Called once, before the first exchange.
  void keepLinks(std::string self);

  // Lets go of the name lookups under way: from its return none of them wakes an exchange
  // or posts into its event loop, and an exchange that needs a new one waits until its
  // deadline. The stop calls it before it destroys the tasks left in the event loops, where
  // a lookup's post would race the loop's shutdown; the lookups' threads, which cannot be
  // cancelled, end on their own. Closes the links too, once the loops have stopped. Once
  // closed, the client stays closed.
  void close();

 private:
  const std::unique_ptr<detail::PeerState> state_;
};

}  // namespace query
