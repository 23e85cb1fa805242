// Readiness: the descriptor's wait and a timer race in one parallel group, so whichever
// finishes first cancels the other and nothing outlives the wait.
#include "base/readiness.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace base {

bool connectionBroken(int fd) {
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) <= 0) return false;
  if ((watched.revents & (POLLERR | POLLHUP)) != 0) return true;
  if ((watched.revents & POLLIN) == 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

Readiness::~Readiness() {
  if (descriptor_) descriptor_->release();  // leave the event loop, keep the socket open
}

asio::awaitable<Result<WaitResult>> Readiness::wait(WaitType type,
                                                    std::chrono::steady_clock::duration limit) {
  if (!descriptor_) {
    std::error_code error;
    descriptor_.emplace(executor_);
    descriptor_->assign(fd_, error);
    if (error) {
      descriptor_.reset();
      co_return fail(error, "wait");
    }
  }
  if (!timer_) timer_.emplace(executor_);
  timer_->expires_after(limit);
  auto group = asio::experimental::make_parallel_group(
      descriptor_->async_wait(type, asio::experimental::deferred),
      timer_->async_wait(asio::experimental::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, waitError, timerError] = co_await std::move(waiting);
  if (order[0] == 1) co_return WaitResult::timedOut;
  if (waitError) co_return fail(waitError, "wait");
  co_return WaitResult::ready;
}

asio::awaitable<Result<WaitResult>> Readiness::retryAfter(
    int failure, WaitType type, std::chrono::steady_clock::duration limit) {
  if (failure == EINTR) co_return WaitResult::ready;
  if (failure != EAGAIN && failure != EWOULDBLOCK) co_return failErrno(failure);
  auto waiting = wait(type, limit);
  co_return co_await std::move(waiting);
}

}  // namespace base
