// A connection is served with plain non-blocking system calls; it joins the event loop only
// when the socket is not ready (the request has not arrived yet, or the reply does not fit
// the send buffer), and only then does a time limit run. On a short connection the request
// is usually there when the connection is accepted, so the common path costs one recv, one
// send and the close.
#include "server/connection.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "server/log.hpp"
#include "text/address.hpp"
#include "text/duration.hpp"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using WaitType = asio::posix::descriptor_base::wait_type;

enum class IoResult { ok, endOfStream, timedOut, failed };

// Waits for a socket to become ready, registering it with the event loop on first use.
class Readiness {
 public:
  Readiness(asio::any_io_executor executor, int fd) : executor_(std::move(executor)), fd_(fd) {}
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness() {
    if (descriptor_) descriptor_->release();  // the socket belongs to the connection
  }

  // Ready, timed out after `limit`, or failed with `error` set.
  asio::awaitable<IoResult> wait(WaitType type, Clock::duration limit, std::error_code& error) {
    using namespace asio::experimental::awaitable_operators;
    if (!descriptor_) descriptor_.emplace(executor_, fd_);
    asio::steady_timer timer(executor_, limit);
    auto ready = descriptor_->async_wait(type, asio::experimental::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto first = std::move(ready) || std::move(expired);
    auto outcome = co_await std::move(first);
    if (outcome.index() == 1) co_return IoResult::timedOut;
    error = std::get<0>(std::get<0>(outcome));
    co_return error ? IoResult::failed : IoResult::ok;
  }

 private:
  asio::any_io_executor executor_;
  int fd_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
};

std::error_code lastError() { return {errno, std::system_category()}; }

bool inputPending(int fd) {
  int available = 0;
  return ::ioctl(fd, FIONREAD, &available) == 0 && available > 0;
}

// Reads what the client still sends after the reply, up to a bound, so that the close does
// not reset the connection while the reply is still on its way.
asio::awaitable<void> drainInput(int fd, Readiness& readiness, Clock::duration limit) {
  thread_local char scratch[16 * 1024];
  const auto deadline = Clock::now() + limit;
  std::size_t discarded = 0;
  while (discarded < kDrainBytes) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      discarded += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (errno == EINTR) continue;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    std::error_code error;
    IoResult ready = co_await readiness.wait(WaitType::wait_read, left, error);
    if (ready != IoResult::ok) co_return;
  }
}

}  // namespace

asio::awaitable<void> handleConnection(UniqueFd conn, PeerAddress peer, Services& services,
                                       ConnectionLimits limits) {
  const int fd = conn.get();
  const std::string clientAddr =
      text::addressText(reinterpret_cast<const sockaddr*>(&peer.storage), peer.length);
  processLog().entry({"Client connected: ", clientAddr, "\n"});

  auto executor = co_await asio::this_coro::executor;
  Readiness readiness(executor, fd);

  char buffer[kReadBufferSize];
  ssize_t bytesRead = 0;
  IoResult read = IoResult::ok;
  std::error_code error;
  for (;;) {
    bytesRead = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (bytesRead > 0) break;
    if (bytesRead == 0) {
      read = IoResult::endOfStream;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = lastError();
      read = IoResult::failed;
      break;
    }
    read = co_await readiness.wait(WaitType::wait_read, limits.readTimeout, error);
    if (read != IoResult::ok) break;
  }
  if (read != IoResult::ok) {
    std::string reason = read == IoResult::endOfStream ? "EOF"
                         : read == IoResult::timedOut  ? "read timeout"
                                                       : error.message();
    processLog().print({"Error reading:", reason});
    co_return;
  }

  CommandResult result = co_await process_comand(bytesRead, std::span<const char>(buffer), services);

  const auto started = Clock::now();
  std::size_t written = 0;
  IoResult write = IoResult::ok;
  while (written < result.output.size()) {
    ssize_t n = ::send(fd, result.output.data() + written, result.output.size() - written,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = lastError();
      write = IoResult::failed;
      break;
    }
    // The deadline restarts after every bit of progress.
    write = co_await readiness.wait(WaitType::wait_write, limits.writeTimeout, error);
    if (write != IoResult::ok) break;
  }
  const auto took = Clock::now() - started;
  if (write != IoResult::ok) {
    processLog().print({"Error writing:", write == IoResult::timedOut ? "write timeout" : error.message()});
    co_return;
  }

  char bytes[24];
  auto [end, ec] = std::to_chars(bytes, bytes + sizeof bytes, result.output.size());
  std::string duration;
  text::appendDuration(duration, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  processLog().entry({"Bytes: ", std::string_view(bytes, end), " Client: ", clientAddr,
                      " Transfer_Time: ", duration, " ", result.extra_logs, "\n"});

  // Input left unread would make the close reset the connection, which can destroy the
  // reply before the client reads it: end our side first and let the client finish.
  if (static_cast<std::size_t>(bytesRead) == sizeof buffer || inputPending(fd)) {
    ::shutdown(fd, SHUT_WR);
    co_await drainInput(fd, readiness, limits.drainTimeout);
  }
}

}  // namespace server
