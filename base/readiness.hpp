// Waiting for a socket that the caller drives with plain non-blocking system calls: the
// socket joins the event loop only when a call would block, and every wait is bounded.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/descriptor_base.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#include <asio/posix/stream_descriptor.hpp>
#else
#include <asio/detail/reactor.hpp>
#endif

#include "base/result.hpp"

namespace base {

enum class WaitResult { ready, timedOut };

// Whether the far end of the connected socket `fd` is gone: the connection was reset or
// has failed. A far end that only closed its sending side (as a client does after its
// request) is still there. Never blocks.
bool connectionBroken(int fd);

// The socket joins the event loop once, at its first wait, for reading and writing alike,
// and is told of changes only: a wait costs no system call of its own besides the loop's.
// A wait must follow a call that found the socket not ready, or be the socket's first (the
// loop then looks at the socket as it joins); the event loop runs on one thread.
class Readiness {
 public:
  using WaitType = asio::posix::descriptor_base::wait_type;

  // Waits on `fd`, which stays the caller's: it is never closed here. The caller closes it
  // right after this object ends when `closesAfter` (the close then takes it out of the
  // event loop); otherwise it leaves the event loop here.
  Readiness(asio::any_io_executor executor, int fd, bool closesAfter = true);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness();

  // Whether the socket has joined the event loop: a wait before any call since then could
  // miss a change the loop has already been told of.
  bool joined() const;

  // Waits until the socket is ready for `type`, at most `limit`: `ready` or `timedOut`.
  // Fails at "wait" when the event loop could not watch the socket.
  asio::awaitable<Result<WaitResult>> wait(WaitType type,
                                           std::chrono::steady_clock::duration limit);

  // Waits until the socket is ready for `type`, however long that takes.
  asio::awaitable<Result<void>> waitReady(WaitType type);

  // After a non-blocking call on the socket failed with `failure` (its errno): `ready` when
  // the call may be made again, because it was interrupted or because it would have blocked
  // and the socket became ready within `limit`; otherwise `timedOut`. Fails with the call's
  // error (step empty), or with why the wait failed.
  asio::awaitable<Result<WaitResult>> retryAfter(int failure, WaitType type,
                                                 std::chrono::steady_clock::duration limit);

  // The wait itself, as an asynchronous operation of the event loop (for the .cpp).
  struct Watch;

 private:
  std::error_code join();

  asio::any_io_executor executor_;
  int fd_;
  bool closesAfter_;
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
  std::optional<asio::posix::stream_descriptor> descriptor_;  // joined on first wait
#else
  asio::detail::reactor* reactor_ = nullptr;  // once joined
  asio::detail::reactor::per_descriptor_data state_ = nullptr;
#endif
  std::optional<asio::steady_timer> timer_;
};

}  // namespace base
