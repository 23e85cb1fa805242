// sendCommand, on plain non-blocking system calls: the socket joins the event loop only
// when a call would block. Every wait is bounded: resolving and connecting together by the
// connect limit, each wait for the write or the reply by the idle limit, the reply by its
// size limit, and all of it by the caller's deadline.
#include "query/communication.hpp"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/readiness.hpp"
#include "base/socket_options.hpp"
#include "base/unique_fd.hpp"
#include "query/peer_timing.hpp"
#include "query/query_metrics.hpp"
#include "query/race.hpp"
#include "query/resend.hpp"
#include "query/twin.hpp"
#include "text/address.hpp"
#include "text/port.hpp"
#include "text/request_log.hpp"

namespace query {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using base::Readiness;
using base::UniqueFd;
using base::WaitResult;

// By ExchangeError.
constexpr std::string_view kExchangeMessages[] = {
    "address is not host:port", "no such host",        "connect timeout",   "i/o timeout",
    "reply too large",          "replies over budget", "time budget spent",
};

std::error_code lastError() { return {errno, std::system_category()}; }

// The budget of the peer replies all exchanges of the process hold at once.
base::ByteBudget& peerRepliesBudget() {
  static base::ByteBudget budget(base::kPeerRepliesMaxBytes);
  return budget;
}

// A socket to a peer with its waits; the waits leave the event loop before the socket closes.
struct PeerSocket {
  PeerSocket(const asio::any_io_executor& executor, int family)
      : PeerSocket(executor,
                   UniqueFd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))) {}
  PeerSocket(const asio::any_io_executor& executor, UniqueFd socket)
      : fd(std::move(socket)), readiness(executor, fd.get()) {}
  UniqueFd fd;
  Readiness readiness;
};

// One lookup of a host name, shared by the exchanges that want it while it runs. The
// lookup runs on a detached thread of its own (getaddrinfo cannot be cancelled nor bounded).
// It hands its result to each exchange still waiting, and wakes it on its own event loop; an
// exchange that stopped waiting is never touched again, so a lookup that ends late reaches
// no event loop that may be gone.
struct LookupWaiter {
  explicit LookupWaiter(asio::any_io_executor loop) : executor(std::move(loop)) {}
  const asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;  // while the exchange waits; on its event loop only
  std::mutex mutex;
  bool waiting = true;  // guarded by mutex, as are the three below
  bool done = false;
  std::error_code error;
  std::vector<tcp::endpoint> endpoints;
};

class Lookups : public std::enable_shared_from_this<Lookups> {
 public:
  void join(const std::string& host, const std::string& port,
            std::shared_ptr<LookupWaiter> waiter) {
    const std::string key = host + '\0' + port;
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      auto& waiters = inFlight_[key];
      start = waiters.empty();
      waiters.push_back(std::move(waiter));
    }
    if (!start) return;
    try {
      std::thread([self = shared_from_this(), key, host, port] {
        std::vector<tcp::endpoint> endpoints;
        std::error_code error = lookUp(host, port, endpoints);
        self->finish(key, error, endpoints);
      }).detach();
    } catch (const std::system_error&) {
      finish(key, ExchangeError::resolveFailed, {});
    }
  }

 private:
  static std::error_code lookUp(const std::string& host, const std::string& port,
                                std::vector<tcp::endpoint>& endpoints) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
      return ExchangeError::resolveFailed;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      tcp::endpoint endpoint;
      if (entry->ai_addrlen > endpoint.capacity()) continue;
      std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
      endpoint.resize(entry->ai_addrlen);
      endpoints.push_back(endpoint);
    }
    if (endpoints.empty()) return ExchangeError::resolveFailed;
    return {};
  }

  void finish(const std::string& key, std::error_code error,
              const std::vector<tcp::endpoint>& endpoints) {
    std::vector<std::shared_ptr<LookupWaiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      auto it = inFlight_.find(key);
      if (it == inFlight_.end()) return;
      waiters = std::move(it->second);
      inFlight_.erase(it);
    }
    for (const std::shared_ptr<LookupWaiter>& waiter : waiters) {
      std::lock_guard lock(waiter->mutex);
      if (!waiter->waiting) continue;
      waiter->done = true;
      waiter->error = error;
      waiter->endpoints = endpoints;
      // Posted while the exchange still waits, so its event loop is there.
      asio::post(waiter->executor, [waiter] {
        if (waiter->timer != nullptr) waiter->timer->cancel();
      });
    }
  }

  std::mutex mutex_;
  // The exchanges waiting for each lookup that runs, by host and port; guarded by mutex_.
  std::map<std::string, std::vector<std::shared_ptr<LookupWaiter>>> inFlight_;
};

// Shared with the lookup threads, which may outlive every exchange.
const std::shared_ptr<Lookups>& lookups() {
  static const std::shared_ptr<Lookups> table = std::make_shared<Lookups>();
  return table;
}

// The endpoints of `address`, without a lookup when host and port are numeric; gives up
// waiting for the lookup at `deadline` (`timeout` is the error then).
asio::awaitable<std::error_code> resolve(std::string_view address, Clock::time_point deadline,
                                         std::error_code timeout,
                                         std::vector<tcp::endpoint>& endpoints) {
  auto parts = text::splitHostPort(address);
  if (!parts) co_return ExchangeError::badAddress;
  std::string host(parts->host.empty() ? std::string_view("localhost") : parts->host);
  std::string port(parts->port);

  std::error_code error;
  auto ip = asio::ip::make_address(host, error);
  const text::PortText portText = text::parsePort(port);
  if (!error && portText.kind == text::PortText::Kind::number) {
    endpoints.emplace_back(ip, portText.number);
    co_return std::error_code{};
  }

  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<LookupWaiter>(executor);
  asio::steady_timer timer(executor, deadline);
  waiter->timer = &timer;
  // However the wait ends, the lookup touches neither the timer nor the exchange after it.
  struct Leaves {
    LookupWaiter& waiter;
    ~Leaves() {
      std::lock_guard lock(waiter.mutex);
      waiter.timer = nullptr;
      waiter.waiting = false;
    }
  } leaves{*waiter};
  lookups()->join(host, port, waiter);
  for (;;) {
    {
      std::lock_guard lock(waiter->mutex);
      if (waiter->done) break;
    }
    if (Clock::now() >= deadline) break;
    auto waiting = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }
  std::lock_guard lock(waiter->mutex);
  if (!waiter->done) co_return timeout;
  if (waiter->error) co_return waiter->error;
  endpoints = std::move(waiter->endpoints);
  co_return std::error_code{};
}

// The error that ended the connection `fd` started; nothing when it is made.
std::error_code connectError(int fd) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
  return {pending, std::system_category()};
}

// Whether the connection that `fd` started has ended, at once: as connectError says, or
// nullopt while it is still under way.
std::optional<std::error_code> connectedNow(int fd) {
  pollfd watched{fd, POLLOUT, 0};
  if (::poll(&watched, 1, 0) <= 0) return std::nullopt;
  if ((watched.revents & (POLLERR | POLLHUP)) == 0) return std::error_code{};
  return connectError(fd);
}

// One attempt to connect `socket` to `endpoint` until `deadline`. A connection to a peer
// nearby is usually made before connect returns: it is looked at once before any wait. One
// not made within the endpoint's race delay is raced by new attempts (query/race.hpp), and
// `socket` becomes the one that wins. The time a connection took is learnt for the next.
asio::awaitable<std::error_code> connectOnce(const tcp::endpoint& endpoint,
                                             Clock::time_point deadline, std::error_code timeout,
                                             std::optional<PeerSocket>& socket,
                                             Clock::duration& raceDelay) {
  const int fd = socket->fd.get();
  if (fd < 0) co_return lastError();
  // Before connecting, so that the connection has them from its first segment.
  base::setConnectionOptions(fd);
  raceDelay = peerTimings().delay(endpoint);
  const Clock::time_point started = Clock::now();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return std::error_code{};
  }
  if (errno != EINPROGRESS) co_return lastError();
  std::optional<std::error_code> made = connectedNow(fd);
  const Clock::duration left = deadline - Clock::now();
  if (!made) {
    auto waiting =
        socket->readiness.wait(Readiness::WaitType::wait_write, std::min(left, raceDelay));
    const base::Result<WaitResult> ready = co_await std::move(waiting);
    if (!ready) co_return ready.error();
    if (*ready == WaitResult::ready) made = connectError(fd);
  }
  if (made) {
    if (!*made) peerTimings().record(endpoint, Clock::now() - started);
    co_return *made;
  }
  if (left <= raceDelay) co_return timeout;
  auto racing = raceConnect(fd, started, endpoint, raceDelay, deadline);
  RacedConnection raced = co_await std::move(racing);
  if (raced.timedOut) co_return timeout;
  if (raced.error) co_return raced.error;
  peerTimings().record(endpoint, raced.took);
  if (raced.socket) {
    auto executor = co_await asio::this_coro::executor;
    socket.emplace(executor, std::move(raced.socket));
  }
  co_return std::error_code{};
}

// The peer an exchange is connected to, and the race delay its connection had.
struct Connected {
  tcp::endpoint endpoint;
  Clock::duration raceDelay{};
};

// Connects to the first endpoint that takes the connection, trying each in turn until
// `deadline`. Leaves `socket` empty and returns why when none does.
asio::awaitable<std::error_code> connect(const std::vector<tcp::endpoint>& endpoints,
                                         Clock::time_point deadline, std::error_code timeout,
                                         std::optional<PeerSocket>& socket, Connected& made) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code error = std::make_error_code(std::errc::host_unreachable);
  for (const tcp::endpoint& endpoint : endpoints) {
    socket.emplace(executor, endpoint.protocol().family());
    auto attempt = connectOnce(endpoint, deadline, timeout, socket, made.raceDelay);
    error = co_await std::move(attempt);
    made.endpoint = endpoint;
    if (!error) co_return error;
    socket.reset();
    if (error == timeout) co_return error;
  }
  co_return error;
}

}  // namespace

std::error_code make_error_code(ExchangeError e) {
  static const base::ErrorCategory<ExchangeError> category("exchange", kExchangeMessages,
                                                           "exchange error");
  return base::makeErrorCode(e, category);
}

std::string_view stepName(ExchangeStep step) {
  switch (step) {
    case ExchangeStep::resolve:
      return "resolve";
    case ExchangeStep::connect:
      return "connect";
    case ExchangeStep::write:
      return "write";
    case ExchangeStep::read:
      return "read";
    case ExchangeStep::none:
      break;
  }
  return "exchange";
}

namespace {

// A connection given up before the peer closed it ends with a reset: the peer then sees its
// querier gone instead of a close it cannot tell from the end of a request.
void abandon(PeerSocket& socket) { base::resetOnClose(socket.fd.get()); }

// How long the next wait on the socket may take, and the error when it times out.
struct WaitBound {
  Clock::duration limit;
  std::error_code timeout;
};
WaitBound nextWait(Clock::duration idle, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline - now <= idle) {
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    return {left, ExchangeError::deadline};
  }
  return {idle, ExchangeError::idleTimeout};
}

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

// Reads everything `fd` has now onto `reply`, its room counted against `held`: blocked (with
// the call's errno in `failure`) when nothing more is there yet, ended when the peer closed,
// failed (with `error`) when the reply would pass its limit or the budget. A failure the
// caller must give up on is the caller's to act on.
enum class Drained { blocked, ended, failed };
Drained drain(int fd, std::string& reply, base::ByteLease& held, std::size_t maxBytes, int& failure,
              std::error_code& error) {
  constexpr std::size_t kChunk = 16 * 1024;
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

void logExchange(std::string_view host, std::string_view command) {
  base::processLog().entry({text::LogField(command).view()});
  base::processLog().entry({"\n Connecting to: ", host, " \n"});
}

// Whether the peer has yet to acknowledge bytes sent on `fd`.
bool unacknowledged(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

// The peers that have answered a resend as resends are answered (query/resend.hpp), by
// address: a peer of them says on the original's connection when its resend took its place.
class ResendAnswerers {
 public:
  bool known(const tcp::endpoint& peer) const {
    std::lock_guard lock(mutex_);
    return peers_.contains(peer);
  }
  void learn(const tcp::endpoint& peer) {
    std::lock_guard lock(mutex_);
    if (peers_.size() >= base::kPeerTimingsMaxAddresses) peers_.erase(peers_.begin());
    peers_.insert(peer);
  }

 private:
  mutable std::mutex mutex_;
  std::set<tcp::endpoint> peers_;  // guarded by mutex_
};

ResendAnswerers& resendAnswerers() {
  static ResendAnswerers table;
  return table;
}

// Whether this server's links lose segments: once one of its exchanges with a peer had a
// segment sent again (or its request resent), every forwarded query is asked in twin
// requests for the next kPeerTwinWindow (the limits' twinWindow). One rule for all peers: a
// link that loses is most often this host's own, and exchanges asked once beside twins fare
// worse than either alone.
class SegmentLosses {
 public:
  bool twinned(Clock::duration window) const {
    const Clock::rep seen = lastLoss_.load(std::memory_order_relaxed);
    return seen != 0 && Clock::now().time_since_epoch() - Clock::duration(seen) < window;
  }
  void saw() {
    lastLoss_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void forget() { lastLoss_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<Clock::rep> lastLoss_{0};
};

SegmentLosses& segmentLosses() {
  static SegmentLosses table;
  return table;
}

// Notes a lost segment when connection `fd` had one sent again (or its request was resent)
// by the time its exchange ends; watches nothing unless `watching`.
struct LossWatch {
  LossWatch(bool w, int f) : watching(w), fd(f) {}
  LossWatch(const LossWatch&) = delete;
  LossWatch& operator=(const LossWatch&) = delete;
  ~LossWatch() {
    if (!watching) return;
    tcp_info info{};
    socklen_t size = sizeof info;
    const bool resentSegment =
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_total_retrans > 0;
    if (resentSegment || resent) segmentLosses().saw();
  }
  bool watching;
  int fd;
  bool resent = false;
};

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
asio::awaitable<std::optional<ExchangeResult>> settleResend(Leg& original, Leg& resend,
                                                            const tcp::endpoint& peer,
                                                            base::ExchangeLimits limits,
                                                            Clock::time_point deadline) {
  Clock::time_point progressed = Clock::now();
  bool peerKnows = resendAnswerers().known(peer);
  for (;;) {
    const std::size_t had = original.reply.size() + resend.reply.size();
    if (original.reading()) original.read(limits.replyMaxBytes);
    if (resend.reading()) resend.read(limits.replyMaxBytes);
    if (original.reply.size() + resend.reply.size() != had) progressed = Clock::now();
    if (!peerKnows && (saysResends(resend.reply) || saysResends(original.reply))) {
      resendAnswerers().learn(peer);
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

// Sends `command`, a resend of the request on `original`'s connection, on a new connection
// to the same peer and reads both until one brings the reply. Nothing when the resend
// cannot be made or its peer leaves the original to bring it: the original is then read
// on alone as before.
asio::awaitable<std::optional<ExchangeResult>> resendRequest(
    std::string_view host, std::string_view command, const tcp::endpoint& endpoint,
    PeerSocket& original, std::string& originalReply, base::ByteLease& originalHeld,
    base::ExchangeLimits limits, Clock::time_point deadline) {
  logExchange(host, command);
  metrics::peerRequestsResent.add();

  auto executor = co_await asio::this_coro::executor;
  std::optional<PeerSocket> socket;
  socket.emplace(executor, endpoint.protocol().family());
  const Clock::time_point connectBy = std::min(deadline, Clock::now() + limits.connectTimeout);
  Clock::duration raceDelay{};
  auto connecting =
      connectOnce(endpoint, connectBy, ExchangeError::connectTimeout, socket, raceDelay);
  const std::error_code connected = co_await std::move(connecting);
  if (connected) co_return std::nullopt;
  // A request this small goes out whole into a new connection's empty buffer.
  const ssize_t sent =
      ::send(socket->fd.get(), command.data(), command.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(command.size())) {
    abandon(*socket);
    co_return std::nullopt;
  }
  std::string resendReply;
  base::ByteLease resendHeld(limits.repliesBudget != nullptr ? limits.repliesBudget
                                                             : &peerRepliesBudget());
  Leg first(original, originalReply, originalHeld);
  Leg second(*socket, resendReply, resendHeld);
  auto settling = settleResend(first, second, endpoint, limits, deadline);
  co_return co_await std::move(settling);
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

// One exchange on one connection (with its resend, under `resendMark`). With `watchLoss`,
// a segment of it the kernel had to send again, or its request resent, is noted as a loss.
asio::awaitable<ExchangeResult> exchange(std::string_view host, std::string_view command,
                                         base::ExchangeLimits limits, Clock::time_point deadline,
                                         std::string_view resendMark, bool watchLoss) {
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
  auto resolving = resolve(host, connectDeadline, connectTimeout, endpoints);
  result.error = co_await std::move(resolving);
  if (result.error) co_return result;
  std::optional<PeerSocket> socket;
  Connected peer;
  result.step = ExchangeStep::connect;
  auto connecting = connect(endpoints, connectDeadline, connectTimeout, socket, peer);
  result.error = co_await std::move(connecting);
  if (result.error) co_return result;
  const int fd = socket->fd.get();
  LossWatch watch(watchLoss, fd);

  result.step = ExchangeStep::write;
  std::size_t sent = 0;
  while (sent < command.size()) {
    ssize_t n =
        ::send(fd, command.data() + sent, command.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  base::ByteLease held(limits.repliesBudget != nullptr ? limits.repliesBudget
                                                       : &peerRepliesBudget());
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
          resendRequest(host, again, peer.endpoint, *socket, reply, held, limits, deadline);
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

// Both twin requests of one exchange (query/twin.hpp), one on each of two connections: the
// first to bring a whole reply is the exchange's, and the other is given up. A peer that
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

asio::awaitable<ExchangeResult> twinLeg(std::string_view host, std::string_view line,
                                        base::ExchangeLimits limits, Clock::time_point deadline,
                                        TwinPair& pair) {
  auto exchanging = exchange(host, line, limits, deadline, {}, true);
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

asio::awaitable<ExchangeResult> twinExchange(std::string_view host, std::string_view command,
                                             base::ExchangeLimits limits,
                                             Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  metrics::peerTwinExchanges.add();
  const std::string line = std::string(command).append(" ").append(kTwinMark);
  TwinPair pair(co_await asio::this_coro::executor);
  auto either =
      twinLeg(host, line, limits, deadline, pair) || twinLeg(host, line, limits, deadline, pair);
  auto done = co_await std::move(either);
  co_return done.index() == 0 ? std::move(std::get<0>(done)) : std::move(std::get<1>(done));
}

}  // namespace

asio::awaitable<ExchangeResult> sendCommand(std::string_view host, std::string_view command,
                                            base::ExchangeLimits limits, Clock::time_point deadline,
                                            std::string_view resendMark) {
  if (!resendMark.empty() && segmentLosses().twinned(limits.twinWindow)) {
    auto twins = twinExchange(host, command, limits, deadline);
    co_return co_await std::move(twins);
  }
  auto exchanging = exchange(host, command, limits, deadline, resendMark, !resendMark.empty());
  co_return co_await std::move(exchanging);
}

void forgetLostSegments() { segmentLosses().forget(); }

}  // namespace query
