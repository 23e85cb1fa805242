// A connection is served with plain non-blocking system calls; it joins the event loop only
// when the socket is not ready (the request has not arrived yet, or the reply does not fit
// the send buffer), and only then does a time limit run. On a short connection the request
// is usually there when the connection is accepted, so the common path costs one recv, one
// send and the close.
#include "server/connection.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>

#include "base/log.hpp"
#include "base/readiness.hpp"
#include "text/address.hpp"
#include "text/duration.hpp"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using WaitType = base::Readiness::WaitType;

std::error_code lastError() { return {errno, std::system_category()}; }

bool inputPending(int fd) {
  int available = 0;
  return ::ioctl(fd, FIONREAD, &available) == 0 && available > 0;
}

// Reads what the client still sends after the reply, up to a bound, so that the close does
// not reset the connection while the reply is still on its way.
asio::awaitable<void> drainInput(int fd, base::Readiness& readiness, Clock::duration limit) {
  thread_local char scratch[16 * 1024];
  const auto deadline = Clock::now() + limit;
  std::size_t discarded = 0;
  while (discarded < base::kDrainBytes) {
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
    auto waiting = readiness.wait(WaitType::wait_read, left, error);
    base::WaitResult ready = co_await std::move(waiting);
    if (ready != base::WaitResult::ready) co_return;
  }
}

}  // namespace

asio::awaitable<void> handleConnection(base::UniqueFd conn, PeerAddress peer, Services& services,
                                       base::ConnectionLimits limits) {
  const int fd = conn.get();
  const std::string clientAddr =
      text::addressText(reinterpret_cast<const sockaddr*>(&peer.storage), peer.length);
  base::processLog().entry({"Client connected: ", clientAddr, "\n"});

  auto executor = co_await asio::this_coro::executor;
  base::Readiness readiness(executor, fd);

  char buffer[base::kReadBufferSize];
  ssize_t bytesRead = 0;
  // End of stream counts as a failed read whose text is "EOF".
  bool endOfStream = false;
  base::WaitResult read = base::WaitResult::ready;
  std::error_code error;
  for (;;) {
    bytesRead = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (bytesRead > 0) break;
    if (bytesRead == 0) {
      endOfStream = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = lastError();
      read = base::WaitResult::failed;
      break;
    }
    auto waiting = readiness.wait(WaitType::wait_read, limits.readTimeout, error);
    read = co_await std::move(waiting);
    if (read != base::WaitResult::ready) break;
  }
  if (endOfStream || read != base::WaitResult::ready) {
    std::string reason = endOfStream                          ? "EOF"
                         : read == base::WaitResult::timedOut ? "read timeout"
                                                              : error.message();
    base::processLog().print({"Error reading:", reason});
    co_return;
  }

  auto dispatching = process_comand(bytesRead, std::span<const char>(buffer), services);
  CommandResult result = co_await std::move(dispatching);

  const auto started = Clock::now();
  std::size_t written = 0;
  base::WaitResult write = base::WaitResult::ready;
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
      write = base::WaitResult::failed;
      break;
    }
    // The deadline restarts after every bit of progress.
    auto waiting = readiness.wait(WaitType::wait_write, limits.writeTimeout, error);
    write = co_await std::move(waiting);
    if (write != base::WaitResult::ready) break;
  }
  const auto took = Clock::now() - started;
  if (write != base::WaitResult::ready) {
    base::processLog().print({"Error writing:", write == base::WaitResult::timedOut
                                                    ? "write timeout"
                                                    : error.message()});
    co_return;
  }

  char bytes[24];
  auto [end, ec] = std::to_chars(bytes, bytes + sizeof bytes, result.output.size());
  std::string duration;
  text::appendDuration(duration, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  base::processLog().entry({"Bytes: ", std::string_view(bytes, end), " Client: ", clientAddr,
                            " Transfer_Time: ", duration, " ", result.extra_logs, "\n"});

  // Input left unread would make the close reset the connection, which can destroy the
  // reply before the client reads it: end our side first and let the client finish.
  if (static_cast<std::size_t>(bytesRead) == sizeof buffer || inputPending(fd)) {
    ::shutdown(fd, SHUT_WR);
    auto draining = drainInput(fd, readiness, limits.drainTimeout);
    co_await std::move(draining);
  }
}

}  // namespace server
