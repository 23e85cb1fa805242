// raceConnect: each attempt's socket is watched by a wait of its own whose handler wakes
// the racing coroutine through one timer; the handlers share the attempts with it, so a
// wait ended after the race is over touches nothing gone. The first attempt's socket has
// joined the event loop already under its owner's watch, so it is watched here through a
// duplicate of its descriptor, which leaves the event loop and closes when the race ends.
#include "query/race.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/socket_options.hpp"
#include "query/query_metrics.hpp"

namespace query {
namespace {

struct Attempt {
  base::UniqueFd fd;
  std::optional<asio::posix::stream_descriptor> watch;
  RaceClock::time_point started;
  bool signalled = false;  // its socket became writable: connected or failed
};

// Lives as long as the race or the last of its waits' handlers; on one event loop only.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : wake(executor) {
    attempts.reserve(base::kPeerConnectAttempts);  // the waits hold on to their descriptors
  }
  asio::steady_timer wake;
  std::vector<Attempt> attempts;
  bool over = false;
};

// Watches attempt `i` until its socket is writable; false when the event loop cannot.
bool watch(const std::shared_ptr<Race>& race, std::size_t i) {
  Attempt& attempt = race->attempts[i];
  std::error_code error;
  attempt.watch.emplace(race->wake.get_executor());
  attempt.watch->assign(attempt.fd.get(), error);
  if (error) {
    attempt.watch.reset();
    return false;
  }
  attempt.watch->async_wait(asio::posix::descriptor_base::wait_write,
                            [race, i](const std::error_code& ended) {
                              if (ended == asio::error::operation_aborted) return;
                              race->attempts[i].signalled = true;
                              race->wake.cancel();
                            });
  return true;
}

// Starts an attempt to `endpoint`: the socket's pending error (0 once connected) when it
// completed or failed at once, EINPROGRESS while it goes on.
int start(Attempt& attempt, const asio::ip::tcp::endpoint& endpoint) {
  attempt.started = RaceClock::now();
  attempt.fd.reset(
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!attempt.fd) return errno;
  base::setConnectionOptions(attempt.fd.get());
  if (::connect(attempt.fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    return 0;
  }
  return errno;
}

int pendingError(int fd) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
  return pending;
}

// Ends the race: every wait leaves the event loop, every attempt but `winner` is reset.
void finish(Race& race, std::optional<std::size_t> winner, RacedConnection& result) {
  if (race.over) return;
  race.over = true;
  for (std::size_t i = 0; i < race.attempts.size(); ++i) {
    Attempt& attempt = race.attempts[i];
    if (attempt.watch) attempt.watch->release();
    if (winner == i) {
      result.took = RaceClock::now() - attempt.started;
      result.firstWon = i == 0;
      if (i > 0) result.socket = std::move(attempt.fd);
    }
    if (!attempt.fd) continue;
    // A loser's close resets its connection; the first attempt's, as its owner closes it.
    if (winner != i) base::resetOnClose(attempt.fd.get());
    attempt.fd.reset();
  }
  if (result.socket) metrics::peerConnectRacesWon.add();
}

}  // namespace

asio::awaitable<RacedConnection> raceConnect(int first, RaceClock::time_point started,
                                             const asio::ip::tcp::endpoint& endpoint,
                                             RaceClock::duration delay,
                                             RaceClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  RacedConnection result;
  // A race given up (its exchange cancelled) ends as one lost: no attempt goes on.
  struct Ends {
    Race& race;
    ~Ends() {
      RacedConnection none;
      finish(race, std::nullopt, none);
    }
  } ends{*race};
  race->attempts.push_back(
      {base::UniqueFd(::fcntl(first, F_DUPFD_CLOEXEC, 0)), std::nullopt, started, false});
  metrics::peerConnectsRaced.add();
  if (!race->attempts[0].fd || !watch(race, 0)) {
    result.error = std::make_error_code(std::errc::resource_unavailable_try_again);
    finish(*race, std::nullopt, result);
    co_return result;
  }
  auto nextStart = RaceClock::now();
  for (;;) {
    for (std::size_t i = 0; i < race->attempts.size(); ++i) {
      Attempt& attempt = race->attempts[i];
      if (!attempt.signalled) continue;
      attempt.signalled = false;
      const int pending = pendingError(attempt.fd.get());
      if (pending == 0) {
        finish(*race, i, result);
        co_return result;
      }
      result.error = {pending, std::system_category()};
      finish(*race, std::nullopt, result);
      co_return result;
    }
    const auto now = RaceClock::now();
    if (now >= deadline) {
      result.timedOut = true;
      finish(*race, std::nullopt, result);
      co_return result;
    }
    const bool more = race->attempts.size() < base::kPeerConnectAttempts;
    if (more && now >= nextStart) {
      nextStart = now + delay;
      race->attempts.emplace_back();
      metrics::peerConnectAttemptsRaced.add();
      const std::size_t i = race->attempts.size() - 1;
      const int begun = start(race->attempts[i], endpoint);
      if (begun == 0) {
        finish(*race, i, result);
        co_return result;
      }
      // A new attempt that cannot be made leaves the others to go on.
      if (begun != EINPROGRESS || !watch(race, i)) race->attempts[i].fd.reset();
      continue;
    }
    race->wake.expires_at(more ? std::min(nextStart, deadline) : deadline);
    auto waiting = race->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }
}

}  // namespace query
