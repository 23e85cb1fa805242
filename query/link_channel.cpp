// A link's connection: plain non-blocking sends first, Asio's writes for the rest.
#include "query/link_channel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/socket_options.hpp"

namespace query {

namespace {
// Awaited operations hand back their error as a value instead of throwing, so a closed socket or
// cancelled timer just continues the loop below.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

LinkChannel::LinkChannel(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), wake_(socket_.get_executor()) {
  // The timer never runs out by itself; cancelling it is the signal that wakes runWriter.
  wake_.expires_at(std::chrono::steady_clock::time_point::max());
  // A link carries a frame or two at a time: a segment lost twice in a row is sent again
  // after the same time-out, not after a doubled one.
  base::setSocketOption(fd(), IPPROTO_TCP, TCP_THIN_LINEAR_TIMEOUTS, 1);
  sent_ = bytesAcknowledged(fd());
  retransmits_ = retransmits(fd());
}

void LinkChannel::send(FrameKind kind, std::uint32_t number, std::string_view payload) {
  if (closed_) return;
  const std::size_t before = waiting_.size();
  appendFrame(waiting_, kind, number, payload);
  // Counted when queued, not when the socket takes it: a 20-byte frame raises the total by 20 even
  // if it still waits whole.
  sent_ += waiting_.size() - before;
  // Sending now would put this frame ahead of older bytes. The second test covers a writer that
  // has been woken but has not run yet.
  if (writing_ || before > 0) return;  // the writer has bytes before these
  const ssize_t n = ::send(fd(), waiting_.data(), waiting_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) waiting_.erase(0, static_cast<std::size_t>(n));
  // A full socket or an interrupted call is no failure: the bytes stay in waiting_ for the writer.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    close(true);
    return;
  }
  if (!waiting_.empty()) wake_.cancel();
}

asio::awaitable<void> LinkChannel::runWriter() {
  while (!closed_) {
    if (waiting_.empty()) {
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      // Nothing suspends between the test for an empty waiting_ and this wait, so on the one event
      // loop no wake-up is lost. How the wait ended does not matter; the loop tests the state
      // again.
      auto sleeping = wake_.async_wait(kAsTuple);
      co_await std::move(sleeping);
      continue;
    }
    std::string writing;
    // The write needs its bytes to stay in place until it completes, while send may append to
    // waiting_ meanwhile. With waiting_ now empty, writing_ alone keeps send from overtaking.
    writing.swap(waiting_);
    writing_ = true;
    auto writes = asio::async_write(socket_, asio::buffer(writing), kAsTuple);
    auto [error, written] = co_await std::move(writes);
    writing_ = false;
    if (error) close(true);
  }
}

asio::awaitable<std::error_code> LinkChannel::readSome(FrameReader& reader) {
  if (closed_) co_return asio::error::operation_aborted;
  auto reading = socket_.async_read_some(asio::buffer(readBuffer_), kAsTuple);
  auto [error, read] = co_await std::move(reading);
  if (read > 0) {
    reader.feed(std::string_view(readBuffer_, read));
    // The kernel clears it after each acknowledgement.
    if (quickAck_) base::setSocketOption(fd(), IPPROTO_TCP, TCP_QUICKACK, 1);
  }
  // Bytes that came are reported as success; an ended link shows at a read that brings none.
  co_return read > 0 ? std::error_code{} : error;
}

void LinkChannel::acknowledgeAtOnce(bool on) {
  if (on && !closed_) base::setSocketOption(fd(), IPPROTO_TCP, TCP_QUICKACK, 1);
  quickAck_ = on;
}

// The constructor takes the first count, so segments sent again before the channel existed are not
// reported.
bool LinkChannel::retransmitted() {
  const std::uint32_t now = retransmits(fd());
  const bool more = now > retransmits_;
  retransmits_ = now;
  return more;
}

void LinkChannel::close(bool reset) {
  if (closed_) return;
  closed_ = true;
  // Must come before the close, while the descriptor is still valid. As later calls return early,
  // the first caller decides between a reset and an ordinary close.
  if (reset) base::resetOnClose(fd());
  std::error_code ignored;
  socket_.close(ignored);
  wake_.cancel();
}

}  // namespace query
