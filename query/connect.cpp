// Resolving and connecting on plain non-blocking system calls: the socket joins the event
// loop only when a call would block. Resolving and connecting together are bounded by the
// deadline the exchange gives them.
#include "query/connect.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/socket_options.hpp"
#include "query/communication.hpp"
#include "query/race.hpp"
#include "text/address.hpp"
#include "text/port.hpp"

namespace query::detail {
namespace {

using asio::ip::tcp;
using base::Readiness;
using base::WaitResult;

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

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
  explicit Lookups(LookUp lookUp) : lookUp_(lookUp) {}

  void join(const std::string& host, const std::string& port,
            std::shared_ptr<LookupWaiter> waiter) {
    const std::string key = host + '\0' + port;
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      auto& waiters = inFlight_[key];
      start = waiters.empty();
      waiters.push_back(std::move(waiter));
    }
    if (!start) return;
    try {
      std::thread([self = shared_from_this(), key, host, port] {
        std::vector<tcp::endpoint> endpoints;
        std::error_code error = self->lookUp_(host, port, endpoints);
        self->finish(key, error, endpoints);
      }).detach();
    } catch (const std::system_error&) {
      finish(key, ExchangeError::resolveFailed, {});
    }
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    inFlight_.clear();
  }

 private:
  // Hands the result to each exchange still waiting for it. The hold of mutex_ lasts until
  // the last post has returned, so that close() returns only once none is under way.
  void finish(const std::string& key, std::error_code error,
              const std::vector<tcp::endpoint>& endpoints) {
    std::lock_guard lock(mutex_);
    auto it = inFlight_.find(key);
    if (it == inFlight_.end()) return;
    const std::vector<std::shared_ptr<LookupWaiter>> waiters = std::move(it->second);
    inFlight_.erase(it);
    for (const std::shared_ptr<LookupWaiter>& waiter : waiters) {
      std::lock_guard waiterLock(waiter->mutex);
      if (!waiter->waiting) continue;
      waiter->done = true;
      waiter->error = error;
      waiter->endpoints = endpoints;
      // Posted while the exchange still waits and before any close, so its event loop is
      // there.
      asio::post(waiter->executor, [waiter] {
        if (waiter->timer != nullptr) waiter->timer->cancel();
      });
    }
  }

  const LookUp lookUp_;
  std::mutex mutex_;
  // The exchanges waiting for each lookup that runs, by host and port; guarded by mutex_, as
  // is closed_.
  std::map<std::string, std::vector<std::shared_ptr<LookupWaiter>>> inFlight_;
  bool closed_ = false;
};

std::error_code lookUpSystem(const std::string& host, const std::string& port,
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

std::shared_ptr<Lookups> makeLookups(LookUp lookUp) { return std::make_shared<Lookups>(lookUp); }

void close(Lookups& lookups) { lookups.close(); }

asio::awaitable<std::error_code> resolve(Lookups& lookups, std::string_view address,
                                         Clock::time_point deadline, std::error_code timeout,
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
  lookups.join(host, port, waiter);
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

namespace {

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

}  // namespace

asio::awaitable<std::error_code> connectOnce(PeerTimings& timings, const tcp::endpoint& endpoint,
                                             Clock::time_point deadline, std::error_code timeout,
                                             std::optional<PeerSocket>& socket,
                                             Clock::duration& raceDelay) {
  const int fd = socket->fd.get();
  if (fd < 0) co_return lastError();
  // Before connecting, so that the connection has them from its first segment.
  base::setConnectionOptions(fd);
  raceDelay = timings.delay(endpoint);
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
    if (!*made) timings.record(endpoint, Clock::now() - started);
    co_return *made;
  }
  if (left <= raceDelay) co_return timeout;
  auto racing = raceConnect(fd, started, endpoint, raceDelay, deadline);
  RacedConnection raced = co_await std::move(racing);
  if (raced.timedOut) co_return timeout;
  if (raced.error) co_return raced.error;
  timings.record(endpoint, raced.took);
  if (raced.socket) {
    auto executor = co_await asio::this_coro::executor;
    socket.emplace(executor, std::move(raced.socket));
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> connect(PeerTimings& timings,
                                         const std::vector<tcp::endpoint>& endpoints,
                                         Clock::time_point deadline, std::error_code timeout,
                                         std::optional<PeerSocket>& socket, Connected& made) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code error = std::make_error_code(std::errc::host_unreachable);
  for (const tcp::endpoint& endpoint : endpoints) {
    socket.emplace(executor, endpoint.protocol().family());
    auto attempt = connectOnce(timings, endpoint, deadline, timeout, socket, made.raceDelay);
    error = co_await std::move(attempt);
    made.endpoint = endpoint;
    if (!error) co_return error;
    socket.reset();
    if (error == timeout) co_return error;
  }
  co_return error;
}

}  // namespace query::detail
