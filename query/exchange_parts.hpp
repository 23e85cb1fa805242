// The parts a PeerClient's exchanges are made of, shared by the files that make them:
// connect.cpp (resolving and connecting), communication.cpp (one exchange on one connection,
// and the drain that reads its reply), resend_exchange.cpp (a request sent again on a new
// connection), segment_losses.cpp (the losses seen on this server's links) and
// twin_exchange.cpp (twin requests). Internal to query/: only those files include it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/byte_budget.hpp"
#include "base/limits.hpp"
#include "query/communication.hpp"
#include "query/connect.hpp"
#include "query/peer_links.hpp"
#include "query/peer_proof.hpp"
#include "query/peer_timing.hpp"

namespace query::detail {

// The peers that have answered a resend as resends are answered (query/resend.hpp), by
// address: a peer of them says on the original's connection when its resend took its place.
class ResendAnswerers {
 public:
  bool known(const asio::ip::tcp::endpoint& peer) const;
  void learn(const asio::ip::tcp::endpoint& peer);

 private:
  mutable std::mutex mutex_;
  std::set<asio::ip::tcp::endpoint> peers_;  // guarded by mutex_
};

// Whether this server's links lose segments: once one of its exchanges with a peer had a
// segment sent again (or its request resent), every forwarded query is asked in twin
// requests for the next kPeerTwinWindow (the limits' twinWindow). One rule for all peers: a
// link that loses is most often this host's own, and exchanges asked once beside twins fare
// worse than either alone.
class SegmentLosses {
 public:
  bool twinned(Clock::duration window) const;
  void saw();

 private:
  std::atomic<Clock::rep> lastLoss_{0};
};

// Notes a lost segment in `losses` when connection `fd` had one sent again (or its request
// was resent) by the time its exchange ends; watches nothing unless `watching`.
struct LossWatch {
  LossWatch(SegmentLosses& l, bool w, int f) : losses(l), watching(w), fd(f) {}
  LossWatch(const LossWatch&) = delete;
  LossWatch& operator=(const LossWatch&) = delete;
  ~LossWatch();
  SegmentLosses& losses;
  bool watching;
  int fd;
  bool resent = false;
};

// What the exchanges of one PeerClient share; the client owns it.
struct PeerState {
  PeerState(std::size_t repliesMaxBytes, std::shared_ptr<const ProofSigner> proofSigner)
      : replies(repliesMaxBytes), signer(std::move(proofSigner)) {}
  // The budget an exchange's reply is held against: its limits' own, or the client's.
  base::ByteBudget* repliesBudget(const base::ExchangeLimits& limits) {
    return limits.repliesBudget != nullptr ? limits.repliesBudget : &replies;
  }

  PeerTimings timings;
  SegmentLosses losses;
  ResendAnswerers resendAnswerers;
  // Shared with the lookup threads, which may outlive every exchange and the client.
  const std::shared_ptr<Lookups> lookups = makeLookups();
  base::ByteBudget replies;  // the peer replies the client's exchanges hold at once
  const std::shared_ptr<const ProofSigner> signer;  // with a peer key: signs each request
  std::unique_ptr<PeerLinks> links;  // set before the first exchange when links are kept
};

// `command` as it goes on the wire: signed when the client has a signer.
std::string onTheWire(const PeerState& peers, std::string_view command);

// A connection given up before the peer closed it ends with a reset: the peer then sees its
// querier gone instead of a close it cannot tell from the end of a request.
void abandon(PeerSocket& socket);

// How long the next wait on the socket may take, and the error when it times out.
struct WaitBound {
  Clock::duration limit;
  std::error_code timeout;
};
WaitBound nextWait(Clock::duration idle, Clock::time_point deadline);

// Reads everything `fd` has now onto `reply`, its room counted against `held`: blocked (with
// the call's errno in `failure`) when nothing more is there yet, ended when the peer closed,
// failed (with `error`) when the reply would pass its limit or the budget. A failure the
// caller must give up on is the caller's to act on.
enum class Drained { blocked, ended, failed };
Drained drain(int fd, std::string& reply, base::ByteLease& held, std::size_t maxBytes, int& failure,
              std::error_code& error);

// Logs `command` as an entry of its own and "\n Connecting to: HOST \n".
void logExchange(std::string_view host, std::string_view command);

// One exchange on one connection (with its resend, under `resendMark`). With `watchLoss`,
// a segment of it the kernel had to send again, or its request resent, is noted as a loss.
asio::awaitable<ExchangeResult> exchange(PeerState& peers, std::string_view host,
                                         std::string_view command, base::ExchangeLimits limits,
                                         Clock::time_point deadline, std::string_view resendMark,
                                         bool watchLoss);

// Sends `command`, a resend of the request on `original`'s connection, on a new connection
// to the same peer and reads both until one brings the reply. Nothing when the resend
// cannot be made or its peer leaves the original to bring it: the original is then read
// on alone as before.
asio::awaitable<std::optional<ExchangeResult>> resendRequest(
    PeerState& peers, std::string_view host, std::string_view command,
    const asio::ip::tcp::endpoint& endpoint, PeerSocket& original, std::string& originalReply,
    base::ByteLease& originalHeld, base::ExchangeLimits limits, Clock::time_point deadline);

// Both twin requests of one exchange (query/twin.hpp), one on each of two connections: the
// first to bring a whole reply is the exchange's.
asio::awaitable<ExchangeResult> twinExchange(PeerState& peers, std::string_view host,
                                             std::string_view command, base::ExchangeLimits limits,
                                             Clock::time_point deadline);

}  // namespace query::detail
