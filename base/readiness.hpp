// Waiting for a socket that the caller drives with plain non-blocking system calls: the
// socket joins the event loop only when a call would block, and every wait is bounded.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "base/result.hpp"

namespace base {

enum class WaitResult { ready, timedOut };

// Whether the far end of the connected socket `fd` is gone: the connection was reset or
// has failed. A far end that only closed its sending side (as a client does after its
// request) is still there. Never blocks.
bool connectionBroken(int fd);

class Readiness {
 public:
  using WaitType = asio::posix::descriptor_base::wait_type;

  // Waits on `fd`, which stays the caller's: it is never closed here.
  Readiness(asio::any_io_executor executor, int fd) : executor_(std::move(executor)), fd_(fd) {}
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness();

  // Waits until the socket is ready for `type`, at most `limit`: `ready` or `timedOut`.
  // Fails at "wait" when the event loop could not watch the socket.
  asio::awaitable<Result<WaitResult>> wait(WaitType type,
                                           std::chrono::steady_clock::duration limit);

  // After a non-blocking call on the socket failed with `failure` (its errno): `ready` when
  // the call may be made again, because it was interrupted or because it would have blocked
  // and the socket became ready within `limit`; otherwise `timedOut`. Fails with the call's
  // error (step empty), or with why the wait failed.
  asio::awaitable<Result<WaitResult>> retryAfter(int failure, WaitType type,
                                                 std::chrono::steady_clock::duration limit);

 private:
  asio::any_io_executor executor_;
  int fd_;
  std::optional<asio::posix::stream_descriptor> descriptor_;  // registered on first wait
  std::optional<asio::steady_timer> timer_;
};

}  // namespace base
