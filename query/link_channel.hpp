// The two directions of one peer link's connection, on the event loop that owns it: frames
// written as they are made (what the socket does not take at once is written by the link's
// writer task, in order), and bytes read into a FrameReader. Both ends of a link use it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "query/link_frame.hpp"

namespace query {

class LinkChannel {
 public:
  explicit LinkChannel(asio::ip::tcp::socket socket);
  LinkChannel(const LinkChannel&) = delete;
  LinkChannel& operator=(const LinkChannel&) = delete;

  int fd() { return socket_.native_handle(); }
  bool closed() const { return closed_; }
  // The bytes handed to the connection, the last frame's included, as the kernel counts the
  // bytes acknowledged (acknowledged(), below): what the connection carried before it became
  // a channel (the offer) counts as acknowledged.
  std::uint64_t bytesSent() const { return sent_; }

  // Whether the kernel has sent a segment of this connection again since the last call.
  bool retransmitted();

  // Whether what comes is acknowledged at once rather than with the next frame sent (the
  // kernel's delayed acknowledgement): while a link loses segments, its sender's round trip is
  // then the network's, and it learns early that a frame did not arrive. Set now, it also
  // acknowledges at once what came last.
  void acknowledgeAtOnce(bool on);

  // Writes the frame, at once when the socket takes it, else after what waits before it.
  // Does nothing once the channel is closed.
  void send(FrameKind kind, std::uint32_t number, std::string_view payload);

  // Writes what send could not, until the channel closes (a failed write closes it).
  asio::awaitable<void> runWriter();

  // Reads what has come into `reader`: the error or end of stream when the link has ended.
  asio::awaitable<std::error_code> readSome(FrameReader& reader);

  // Closes the connection (a reset when `reset`) and wakes the writer; closed for good.
  void close(bool reset = false);

 private:
  asio::ip::tcp::socket socket_;
  asio::steady_timer wake_;
  std::string waiting_;   // frames not yet handed to the socket
  bool writing_ = false;  // the writer has handed bytes to the socket and waits for them
  bool closed_ = false;
  bool quickAck_ = false;
  std::uint64_t sent_ = 0;
  std::uint32_t retransmits_ = 0;  // as last seen by retransmitted()
  char readBuffer_[16 * 1024];
};

// Whether the peer has acknowledged the first `bytes` bytes sent on the TCP socket `fd`;
// true when that cannot be told.
bool acknowledged(int fd, std::uint64_t bytes);

// The bytes the peer has acknowledged on the TCP socket `fd`, as the kernel counts them; 0
// when that cannot be told.
std::uint64_t bytesAcknowledged(int fd);

// The TCP socket `fd`'s smoothed round trip plus four times its deviation, as the kernel keeps
// them; zero when they cannot be told.
std::chrono::microseconds retransmitDelay(int fd);

// The time after which a frame the peer of the TCP socket `fd` has not acknowledged is taken
// for lost: the smoothed round trip plus four times its deviation, or plus `margin` when that
// is more; zero when they cannot be told. (The peer acknowledges each read at once.)
std::chrono::microseconds lossDelay(int fd, std::chrono::microseconds margin);

// The segments the kernel has sent again on the TCP socket `fd` in all; 0 when that cannot
// be told.
std::uint32_t retransmits(int fd);

}  // namespace query
