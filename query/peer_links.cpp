// The links of a peer client, each on its own event loop: opening one (resolve, connect, the
// offer and its answer, within the connect limit), the queries in flight on it, its reader,
// its keep-alive, and the resend of a query whose frame the peer has not acknowledged.
#include "query/peer_links.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/socket_options.hpp"
#include "query/exchange_parts.hpp"
#include "query/link_channel.hpp"
#include "query/link_metrics.hpp"
#include "query/query_metrics.hpp"
#include "query/resend.hpp"
#include "query/twin.hpp"

namespace query::detail {

using asio::ip::tcp;
namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

// One query in flight on a link.
struct LinkPending {
  LinkPending(const asio::any_io_executor& executor, base::ByteBudget* b)
      : wake(executor), budget(b) {}
  asio::steady_timer wake;  // cancelled when `result` is set, or the link says the resend has it
  base::ByteBudget* budget;
  std::optional<ExchangeResult> result;
  bool resent = false;       // a resend went out on a connection of its own
  bool resendTakes = false;  // the link answered that the resend carries the reply
  // Twin requests, one on each of two links: the first reply that opens with kTwinServedLead
  // is the query's; `legs` are those that may still bring one.
  bool twin = false;
  int legs = 1;
};

struct Link {
  Link(asio::any_io_executor e, std::string h) : executor(std::move(e)), host(std::move(h)) {}
  asio::any_io_executor executor;
  const std::string host;
  enum class State { idle, opening, open } state = State::idle;
  Clock::time_point retryAt{};
  Clock::duration backoff{};
  bool opened = false;  // a link was open before: the next is a reconnect
  bool closed = false;  // for good
  std::shared_ptr<LinkChannel> channel;
  std::uint32_t nextNumber = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<LinkPending>> pending;
  Clock::time_point lastHeard{};
};

namespace {

void finish(LinkPending& pending, ExchangeResult result) {
  pending.result = std::move(result);
  pending.wake.cancel();
}

// A link that could not be opened, or has ended: opened again on use after the back-off.
void backOff(Link& link) {
  link.backoff = link.backoff == Clock::duration::zero()
                     ? Clock::duration(base::kLinkBackoffFirst)
                     : std::min<Clock::duration>(2 * link.backoff, base::kLinkBackoffMax);
  link.retryAt = Clock::now() + link.backoff;
  link.state = Link::State::idle;
}

void broke(Link& link, const std::shared_ptr<LinkChannel>& channel, std::error_code error) {
  if (link.channel != channel) return;
  channel->close(true);
  link.channel.reset();
  query::metrics::linksOpen.add(-1);
  query::metrics::linkQueriesInFlight.add(-static_cast<std::int64_t>(link.pending.size()));
  auto pending = std::move(link.pending);
  link.pending.clear();
  for (auto& [number, waiting] : pending) {
    if (waiting->result || --waiting->legs > 0) continue;  // the other leg may still answer
    ExchangeResult failed;
    failed.error = error;
    failed.step = ExchangeStep::read;
    finish(*waiting, std::move(failed));
  }
  if (!link.closed) backOff(link);
}

void deliver(Link& link, std::uint32_t number, std::string_view payload) {
  const auto found = link.pending.find(number);
  if (found == link.pending.end()) return;  // given up on already
  const std::shared_ptr<LinkPending> waiting = found->second;
  link.pending.erase(found);
  query::metrics::linkQueriesInFlight.add(-1);
  if (waiting->result) return;  // its twin on the other link brought it
  if (waiting->twin) {
    if (payload.starts_with(kTwinServedLead)) {
      payload.remove_prefix(kTwinServedLead.size());
    } else if (--waiting->legs > 0) {
      return;  // the other leg brings the reply (this one waited in vain)
    }
  } else if (payload == kResendTakenReply) {
    if (waiting->resent) {
      waiting->resendTakes = true;
      waiting->wake.cancel();
      return;
    }
    payload = {};  // a copy answered so after an earlier life of this server resent it
  }
  ExchangeResult result;
  base::ByteLease held(waiting->budget);
  if (!held.grow(payload.size())) {
    result.error = ExchangeError::repliesOverBudget;
    result.step = ExchangeStep::read;
  } else {
    result.reply.assign(payload);
    result.held = std::move(held);
  }
  finish(*waiting, std::move(result));
}

asio::awaitable<void> writeLink(std::shared_ptr<LinkChannel> channel) {
  auto writing = channel->runWriter();
  co_await std::move(writing);
}

asio::awaitable<void> readLink(std::shared_ptr<Link> link, std::shared_ptr<LinkChannel> channel,
                               std::size_t replyMaxBytes) {
  FrameReader reader(0, replyMaxBytes);  // a peer never sends this end a query
  std::error_code error;
  for (;;) {
    auto reading = channel->readSome(reader);
    error = co_await std::move(reading);
    if (error) break;
    link->lastHeard = Clock::now();
    Frame frame{};
    FrameReader::Status status;
    while ((status = reader.next(frame)) == FrameReader::Status::frame) {
      if (frame.kind == FrameKind::reply) deliver(*link, frame.number, frame.payload);
      if (frame.kind == FrameKind::ping) channel->send(FrameKind::pong, frame.number, {});
    }
    if (status == FrameReader::Status::broken) {
      error = std::make_error_code(std::errc::protocol_error);
      break;
    }
  }
  broke(*link, channel, error);
}

// Pings a quiet link every quarter of the idle limit, and ends one that has heard nothing for
// three of those: a dead link is found within the idle limit.
asio::awaitable<void> keepLink(std::shared_ptr<Link> link, std::shared_ptr<LinkChannel> channel,
                               Clock::duration idle) {
  const Clock::duration ping = idle / 4;
  asio::steady_timer tick(link->executor);
  while (!channel->closed()) {
    tick.expires_after(ping / 3);
    auto waiting = tick.async_wait(kAsTuple);
    co_await std::move(waiting);
    if (channel->closed()) break;
    const Clock::duration quiet = Clock::now() - link->lastHeard;
    if (quiet >= 3 * ping) {
      query::metrics::linksDead.add();
      broke(*link, channel, ExchangeError::idleTimeout);
      break;
    }
    if (quiet >= ping) channel->send(FrameKind::ping, 0, {});
  }
}

// Connects to the first endpoint that takes the connection before `deadline`.
asio::awaitable<std::optional<tcp::socket>> connectLink(const asio::any_io_executor& executor,
                                                        const std::vector<tcp::endpoint>& endpoints,
                                                        Clock::time_point deadline) {
  for (const tcp::endpoint& endpoint : endpoints) {
    auto socket = std::make_shared<tcp::socket>(executor);
    std::error_code error;
    socket->open(endpoint.protocol(), error);
    if (error) continue;
    base::setConnectionOptions(socket->native_handle());
    asio::steady_timer watchdog(executor);
    watchdog.expires_at(deadline);
    watchdog.async_wait([socket](std::error_code e) {
      std::error_code ignored;
      if (!e) socket->close(ignored);
    });
    auto connecting = socket->async_connect(endpoint, kAsTuple);
    auto [failed] = co_await std::move(connecting);
    watchdog.cancel();
    if (!failed && socket->is_open()) co_return std::move(*socket);
    if (Clock::now() >= deadline) break;
  }
  co_return std::nullopt;
}

// The offer and its answer within `deadline`: whether the peer keeps the link.
asio::awaitable<bool> offerLink(tcp::socket& socket, const std::string& offer,
                                Clock::time_point deadline) {
  asio::steady_timer watchdog(socket.get_executor());
  watchdog.expires_at(deadline);
  bool late = false;
  watchdog.async_wait([&socket, &late](std::error_code e) {
    if (e) return;
    late = true;
    socket.cancel();
  });
  auto writing = asio::async_write(socket, asio::buffer(offer), kAsTuple);
  auto [writeError, written] = co_await std::move(writing);
  std::string answer(kLinkAccepted.size(), '\0');
  bool accepted = false;
  if (!writeError && !late) {
    auto reading = asio::async_read(socket, asio::buffer(answer), kAsTuple);
    auto [readError, read] = co_await std::move(reading);
    accepted = !readError && !late && answer == kLinkAccepted;
  }
  watchdog.cancel();
  // The watchdog's handler may still be queued, and reads `late` from this frame.
  watchdog.expires_at(Clock::time_point::min());
  auto settling = watchdog.async_wait(kAsTuple);
  co_await std::move(settling);
  co_return accepted;
}

asio::awaitable<void> openLink(std::shared_ptr<Link> link, std::shared_ptr<Lookups> lookups,
                               std::string offer, base::ExchangeLimits limits) {
  const Clock::time_point deadline = Clock::now() + limits.connectTimeout;
  std::vector<tcp::endpoint> endpoints;
  auto resolving =
      resolve(*lookups, link->host, deadline, ExchangeError::connectTimeout, endpoints);
  const std::error_code resolved = co_await std::move(resolving);
  std::optional<tcp::socket> socket;
  if (!resolved) {
    auto connecting = connectLink(link->executor, endpoints, deadline);
    socket = co_await std::move(connecting);
  }
  if (!socket || link->closed) {
    backOff(*link);
    co_return;
  }
  auto offering = offerLink(*socket, offer, deadline);
  const bool accepted = co_await std::move(offering);
  if (link->closed) co_return;
  if (!accepted) {
    // A peer that does not keep links, or did not answer in time: asked as before meanwhile.
    std::error_code ignored;
    socket->close(ignored);
    link->state = Link::State::idle;
    link->retryAt = Clock::now() + base::kLinkReofferPeriod;
    query::metrics::linksRefused.add();
    co_return;
  }
  auto channel = std::make_shared<LinkChannel>(std::move(*socket));
  link->channel = channel;
  link->state = Link::State::open;
  link->backoff = {};
  link->lastHeard = Clock::now();
  query::metrics::linksOpen.add(1);
  if (link->opened) query::metrics::linkReconnects.add();
  link->opened = true;
  asio::co_spawn(link->executor, writeLink(channel), asio::detached);
  asio::co_spawn(link->executor, readLink(link, channel, limits.replyMaxBytes), asio::detached);
  asio::co_spawn(link->executor, keepLink(link, channel, limits.idleTimeout), asio::detached);
}

// The query resent on a connection of its own; its reply is the query's when the peer served
// the resend, or when the link said the resend carries it.
asio::awaitable<void> resendOnConnection(std::shared_ptr<LinkPending> inFlight, PeerState& peers,
                                         std::string host, std::string command,
                                         base::ExchangeLimits limits, Clock::time_point deadline) {
  query::metrics::peerRequestsResent.add();
  query::metrics::linkResends.add();
  auto exchanging = exchange(peers, host, command, limits, deadline, {}, false);
  ExchangeResult result = co_await std::move(exchanging);
  if (inFlight->result) co_return;
  if (!result.error && result.reply.starts_with(kResendServedLead)) {
    result.reply.erase(0, kResendServedLead.size());
    query::metrics::peerResendsTaken.add();
    finish(*inFlight, std::move(result));
    co_return;
  }
  if (inFlight->resendTakes) finish(*inFlight, std::move(result));
}

}  // namespace

PeerLinks::~PeerLinks() { close(); }

void PeerLinks::close() {
  std::map<Key, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    links.swap(links_);
  }
  // The loops are stopped: nothing runs on them while their links let go of their sockets.
  for (auto& [key, link] : links) {
    link->closed = true;
    if (link->channel) broke(*link, link->channel, asio::error::operation_aborted);
  }
}

std::shared_ptr<Link> PeerLinks::openLinkFor(PeerState& peers, std::string_view host,
                                             const asio::any_io_executor& executor, int slot,
                                             const base::ExchangeLimits& limits) {
  const void* loop = &asio::query(executor, asio::execution::context);
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    auto& made = links_[Key{std::string(host), loop, slot}];
    if (!made) made = std::make_shared<Link>(executor, std::string(host));
    link = made;
  }
  if (link->state == Link::State::open) return link;
  if (link->state == Link::State::idle && Clock::now() >= link->retryAt) {
    link->state = Link::State::opening;
    asio::co_spawn(executor, openLink(link, peers.lookups, linkOffer(self_), limits),
                   asio::detached);
  }
  return nullptr;
}

namespace {

// Sends `command` as a query frame on `link` for `inFlight`: its number there.
std::uint32_t post(Link& link, const std::shared_ptr<LinkPending>& inFlight,
                   std::string_view command) {
  std::uint32_t number = link.nextNumber++;
  if (number == 0) number = link.nextNumber++;
  link.pending.emplace(number, inFlight);
  query::metrics::linkQueries.add();
  query::metrics::linkQueriesInFlight.add(1);
  link.channel->send(FrameKind::query, number, command);
  return number;
}

void forget(Link& link, std::uint32_t number) {
  if (link.pending.erase(number) > 0) query::metrics::linkQueriesInFlight.add(-1);
}

}  // namespace

asio::awaitable<std::optional<ExchangeResult>> PeerLinks::send(PeerState& peers,
                                                               std::string_view host,
                                                               std::string_view command,
                                                               base::ExchangeLimits limits,
                                                               Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<Link> link = openLinkFor(peers, host, executor, 0, limits);
  if (!link) co_return std::nullopt;
  // While this server's links lose segments, each query goes in twin requests on the links of
  // kLinkTwins slots that are open (on two at least; the others are opened for the next).
  struct Leg {
    std::shared_ptr<Link> link;
    std::shared_ptr<LinkChannel> channel;
    std::uint32_t number = 0;
    std::uint64_t end = 0;  // the link's bytes up to the end of the query's frame
  };
  std::vector<Leg> legs{{link, link->channel}};
  if (peers.losses.twinned(limits.twinWindow)) {
    for (int slot = 1; slot < kLinkTwins; ++slot) {
      std::shared_ptr<Link> other = openLinkFor(peers, host, executor, slot, limits);
      if (other) legs.push_back({other, other->channel});
    }
  }
  const bool twin = legs.size() > 1;
  auto inFlight = std::make_shared<LinkPending>(executor, peers.repliesBudget(limits));
  std::string twinCommand;
  std::string_view sent = command;
  if (twin) {
    twinCommand = std::string(command).append(" ").append(kTwinMark);
    sent = twinCommand;
    inFlight->twin = true;
    inFlight->legs = static_cast<int>(legs.size());
    query::metrics::peerTwinExchanges.add();
  }
  for (std::size_t i = 0; i < legs.size(); ++i) logExchange(host, sent);
  // Signed as on a connection of its own, when a peer key is set: the receiver checks each
  // query's proof, so a link carries nothing a connection could not.
  const std::string wire = onTheWire(peers, sent);
  for (Leg& leg : legs) {
    leg.channel->acknowledgeAtOnce(twin);
    leg.number = post(*leg.link, inFlight, wire);
    leg.end = leg.channel->bytesSent();
  }
  const std::shared_ptr<LinkChannel> channel = link->channel;
  const std::uint64_t requestEnd = legs.front().end;

  Clock::time_point now = Clock::now();
  Clock::time_point expiry = deadline;
  std::error_code timeout = ExchangeError::deadline;
  if (deadline - now > limits.idleTimeout) {
    expiry = now + limits.idleTimeout;
    timeout = ExchangeError::idleTimeout;
  }
  // Twins need no resend on a connection: the other links carry the query, and one more takes
  // it again when one of them has not delivered it in time.
  if (twin) inFlight->resent = true;
  const Clock::time_point resendAt =
      now + std::max<Clock::duration>(retransmitDelay(channel->fd()), base::kPeerRaceDelayFloor);
  bool checkLegs = twin;
  Clock::time_point legsAt = expiry;
  if (twin) {
    Clock::duration delay = Clock::duration::zero();
    for (const Leg& leg : legs) {
      const Clock::duration own = lossDelay(leg.channel->fd(), kLinkLossMargin);
      if (own == Clock::duration::zero()) {
        delay = base::kPeerRaceDelayFloor;
        break;
      }
      delay = std::max(delay, own);
    }
    legsAt = now + delay;
  }
  while (!inFlight->result) {
    Clock::time_point wakeAt = expiry;
    if (!inFlight->resent) wakeAt = std::min(wakeAt, resendAt);
    if (checkLegs) wakeAt = std::min(wakeAt, legsAt);
    inFlight->wake.expires_at(wakeAt);
    auto waiting = inFlight->wake.async_wait(kAsTuple);
    co_await std::move(waiting);
    if (inFlight->result) break;
    now = Clock::now();
    if (now >= expiry) {
      ExchangeResult late;
      late.error = timeout;
      late.step = ExchangeStep::read;
      inFlight->result = std::move(late);
      break;
    }
    if (checkLegs && now >= legsAt) {
      checkLegs = false;
      const bool lost = std::any_of(legs.begin(), legs.end(), [](const Leg& leg) {
        return leg.channel->closed() || !acknowledged(leg.channel->fd(), leg.end);
      });
      if (lost) {
        peers.losses.saw();
        std::shared_ptr<Link> again = openLinkFor(peers, host, executor, kLinkTwins, limits);
        if (again) {
          logExchange(host, sent);
          ++inFlight->legs;
          Leg& leg = legs.emplace_back(Leg{again, again->channel});
          leg.channel->acknowledgeAtOnce(true);
          leg.number = post(*again, inFlight, wire);
          leg.end = leg.channel->bytesSent();
          query::metrics::linkResends.add();
        }
      }
    }
    if (!inFlight->resent && now >= resendAt) {
      inFlight->resent = true;
      if (!channel->closed() && !acknowledged(channel->fd(), requestEnd)) {
        peers.losses.saw();
        std::string again = std::string(command).append(" ").append(kResendMark);
        asio::co_spawn(executor,
                       resendOnConnection(inFlight, peers, std::string(host), std::move(again),
                                          limits, deadline),
                       asio::detached);
      }
    }
  }
  // A segment of any of the links sent again by the kernel is a loss: twins for a while.
  bool lost = false;
  for (Leg& leg : legs) {
    forget(*leg.link, leg.number);
    if (!leg.channel->closed() && leg.channel->retransmitted()) lost = true;
  }
  if (lost) peers.losses.saw();
  co_return std::move(*inFlight->result);
}

}  // namespace query::detail
