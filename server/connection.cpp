// A connection is served with plain non-blocking system calls; it joins the event loop only
// when the socket is not ready (the request has not arrived yet, or the reply does not fit
// the send buffer), and only then does a time limit run. On a short connection the request
// is usually there when the connection is accepted, so the common path costs one recv, one
// send and the close.
#include "server/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/readiness.hpp"
#include "base/recycled_buffer.hpp"
#include "base/result.hpp"
#include "base/socket_options.hpp"
#include "server/link_serve.hpp"
#include "server/server_metrics.hpp"
#include "text/address.hpp"
#include "text/duration.hpp"
#include "text/ip.hpp"

namespace server {
namespace {

using base::Readiness;
using base::WaitResult;
using Clock = std::chrono::steady_clock;
using WaitType = Readiness::WaitType;

// The failures of a connection's own: the client closed before sending anything, or the
// time limit of a read or a write ran out.
enum class IoError { closedEarly = 1, timedOut };
constexpr std::string_view kIoMessages[] = {"EOF", "i/o timeout"};

std::error_code make_error_code(IoError e) {
  static const base::ErrorCategory<IoError> category("connection", kIoMessages, "i/o error");
  return base::makeErrorCode(e, category);
}

// What follows "Error reading:" for a connection closed while it waited for its request.
constexpr std::string_view kClosedIdle = "closed while idle, for lack of descriptors";
// What follows "Error writing:" for a connection reset while it was served: for lack of
// descriptors, or as the slowest reader past the bound on reply bytes queued for clients.
constexpr std::string_view kShed = "reset while served, for lack of descriptors";
constexpr std::string_view kReplyBytes = "reset as the slowest reader, past client_reply_bytes";

bool timedOut(const base::Failure& failure) {
  return failure.error == make_error_code(IoError::timedOut);
}

// Reads the request: one read that delivers bytes, waiting at most `limit` for it. Returns
// the number of bytes. A failure's message is the text that follows "Error reading:".
asio::awaitable<base::Result<std::size_t>> readRequest(int fd, Readiness& readiness,
                                                       std::span<char> buffer,
                                                       Clock::duration limit) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) co_return static_cast<std::size_t>(n);
    if (n == 0) co_return base::fail(make_error_code(IoError::closedEarly), "read");
    auto waiting = readiness.retryAfter(errno, WaitType::wait_read, limit);
    const base::Result<WaitResult> ready = co_await std::move(waiting);
    if (!ready) co_return ready.failure();
    if (*ready == WaitResult::timedOut) {
      co_return base::fail(make_error_code(IoError::timedOut), "read", "read timeout");
    }
  }
}

// The reply as the pieces it is written in: the blocks of a listing, or its text followed by
// a query's shared local answer and the peers' replies (each empty when there is none).
class ReplyPieces {
 public:
  explicit ReplyPieces(const CommandResult& result)
      : texts_{result.output,
               result.shared != nullptr ? std::string_view(*result.shared) : std::string_view(),
               result.tail},
        listing_(result.listing.get()) {}
  std::size_t count() const { return listing_ != nullptr ? listing_->blocks.size() : kTexts; }
  std::string_view at(std::size_t i) const {
    return listing_ != nullptr ? std::string_view(*listing_->blocks[i]) : texts_[i];
  }

 private:
  static constexpr std::size_t kTexts = 3;
  std::string_view texts_[kTexts];
  const nodes::Listing* listing_;
};

// At most this many pieces go to one call.
constexpr std::size_t kPiecesPerWrite = 64;

// The bytes the socket `fd` still holds for the client, sent or not, that the client has not
// acknowledged; -1 when it cannot be told.
int queuedBytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Sends the pieces of `reply` from byte `offset` of piece `index` on, at most
// kPiecesPerWrite of them, in one call. Returns what sendmsg returned, or nothing when no
// byte is left to send. The pieces' list is built here rather than in the writing task, so
// that the task's frame stays small enough for the event loop to reuse.
std::optional<ssize_t> sendPieces(int fd, const ReplyPieces& reply, std::size_t index,
                                  std::size_t offset) {
  iovec parts[kPiecesPerWrite];
  std::size_t used = 0;
  for (std::size_t k = index, from = offset; k < reply.count() && used < kPiecesPerWrite;
       ++k, from = 0) {
    const std::string_view piece = reply.at(k).substr(from);
    if (!piece.empty()) parts[used++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  if (used == 0) return std::nullopt;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = used;
  // The close follows the reply at once: MSG_MORE holds back a last segment that is not
  // full until then, so that it leaves with the connection's end (FIN) in one packet instead
  // of two, which saves both ends a segment's work and the client a wake-up. Nagle's
  // algorithm stays off: a full segment still goes at once, and the close (or the shutdown
  // before a drain) pushes the rest.
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
}

// Writes the whole reply, giving up once the client has taken no byte for `limit`. A send
// that queues bytes is progress, and so is a fall of the bytes queued while the socket stays
// full: a large send buffer becomes writable again only once much of it has drained, which
// for a slow but steady reader can take longer than the limit. A failure's message is the
// text that follows "Error writing:".
asio::awaitable<base::Result<void>> writeReply(int fd, Readiness& readiness,
                                               const ReplyPieces& reply, Clock::duration limit,
                                               ConnectionTable::Member& member) {
  std::size_t index = 0;   // the piece being written
  std::size_t offset = 0;  // how much of it is written
  // When the client last took bytes; nothing when the call just made did (or none was made
  // yet), which the clock is read for only if a wait follows: a reply sent whole by its
  // first call never reads it.
  std::optional<Clock::time_point> progressed;
  int queued = -1;  // as last seen while waiting; -1 after a send
  for (;;) {
    const std::optional<ssize_t> n = sendPieces(fd, reply, index, offset);
    if (!n) co_return base::Result<void>();
    if (*n >= 0) {
      member.took(static_cast<std::size_t>(*n));
      if (member.countsQueued()) {
        const int held = queuedBytes(fd);
        if (held >= 0) member.queued(static_cast<std::size_t>(held));
      }
      for (auto sent = static_cast<std::size_t>(*n); index < reply.count();) {
        const std::size_t left = reply.at(index).size() - offset;
        if (sent < left) {
          offset += sent;
          break;
        }
        sent -= left;
        ++index;
        offset = 0;
      }
      progressed.reset();
      queued = -1;
      continue;
    }
    const int failure = errno;
    const auto now = Clock::now();
    if (!progressed) progressed = now;
    if (queued >= 0) {
      const int left = queuedBytes(fd);
      if (left < queued) progressed = now;
      if (left >= 0 && left < queued) member.took(static_cast<std::size_t>(queued - left));
      if (left >= 0) member.queued(static_cast<std::size_t>(left));
      queued = left;
    } else {
      queued = queuedBytes(fd);
    }
    const auto quiet = now - *progressed;
    if (quiet >= limit) {
      co_return base::fail(make_error_code(IoError::timedOut), "write", "write timeout");
    }
    const Clock::duration wait =
        std::min<Clock::duration>(limit - quiet, base::kWriteProgressCheck);
    auto waiting = readiness.retryAfter(failure, WaitType::wait_write, wait);
    const base::Result<WaitResult> ready = co_await std::move(waiting);
    if (!ready) co_return ready.failure();
  }
}

// The client's address as the log shows it, after its "Client connected:" entry.
std::string connected(const PeerAddress& peer) {
  std::string clientAddr =
      text::addressText(reinterpret_cast<const sockaddr*>(&peer.storage), peer.length);
  base::processLog().entry({"Client connected: ", clientAddr, "\n"});
  return clientAddr;
}

}  // namespace

Client clientOf(const Services& services, const PeerAddress& peer, std::string_view clientAddr) {
  if (services.guard == nullptr) return Client{std::nullopt, clientAddr};
  return Client{text::ipOf(reinterpret_cast<const sockaddr*>(&peer.storage), peer.length),
                clientAddr};
}

namespace {

void reportReadFailure(const base::Failure& failure, bool closedIdle) {
  // Closed while it waited, for a newer connection's descriptor: said as such.
  const std::string reason = closedIdle ? std::string(kClosedIdle) : failure.message();
  base::processLog().print({"Error reading:", reason});
  (timedOut(failure) ? metrics::readTimeouts : metrics::readErrors).add();
}

void reportWriteFailure(int fd, const base::Failure& failure, ConnectionTable::Member::Shed shed) {
  // The reply is cut: the client must not take what it got for the whole of it.
  base::resetOnClose(fd);
  using Shed = ConnectionTable::Member::Shed;
  const std::string reason = shed == Shed::forDescriptors  ? std::string(kShed)
                             : shed == Shed::forReplyBytes ? std::string(kReplyBytes)
                                                           : failure.message();
  base::processLog().print({"Error writing:", reason});
  (timedOut(failure) ? metrics::writeTimeouts : metrics::writeErrors).add();
}

}  // namespace

void recordServed(const CommandResult& result, Clock::duration took) {
  const auto served = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  metrics::observeLatency(result.command, served);
  if (result.queryOrigin) metrics::observeQueryLatency(*result.queryOrigin, served);
}

void logSummary(std::size_t bytes, std::string_view clientAddr, Clock::duration took,
                std::string_view extra_logs) {
  char count[24];
  auto [end, ec] = std::to_chars(count, count + sizeof count, bytes);
  std::string duration;
  text::appendDuration(duration, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  base::processLog().entry({"Bytes: ", std::string_view(count, end), " Client: ", clientAddr,
                            " Transfer_Time: ", duration, " ", extra_logs, "\n"});
}

namespace {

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
  while (discarded < base::kDrainBytes) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      discarded += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return;
    const int failure = errno;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    auto waiting = readiness.retryAfter(failure, WaitType::wait_read, left);
    const base::Result<WaitResult> ready = co_await std::move(waiting);
    if (!ready || *ready != WaitResult::ready) co_return;
  }
}

// A request read whole, and from whom: what the reply to it is made from.
struct Request {
  int fd;
  std::span<const char> bytes;
  const PeerAddress& peer;
  std::string_view clientAddr;
};

// Makes the reply to `request`, writes it and logs the summary entry. Returns whether the
// reply was written whole; a failure is logged and counted here. Apart from the reading
// task, so that neither frame grows too large for the event loop to reuse.
asio::awaitable<bool> serveRequest(const Request& request, Services& services, Readiness& readiness,
                                   Clock::duration writeTimeout, ConnectionTable::Member& member) {
  member.serving();
  const auto requestRead = Clock::now();
  const query::Querier querier{requestRead, request.fd};
  const Client client = clientOf(services, request.peer, request.clientAddr);
  auto dispatching = process_comand(static_cast<std::int64_t>(request.bytes.size()), request.bytes,
                                    services, querier, client);
  CommandResult result = co_await std::move(dispatching);
  metrics::countRequest(result.command);

  const auto started = Clock::now();
  const ReplyPieces pieces(result);
  auto writing = writeReply(request.fd, readiness, pieces, writeTimeout, member);
  const base::Result<void> wrote = co_await std::move(writing);
  const auto written = Clock::now();
  result.held = {};  // the peers' bytes are the client's now
  if (!wrote) {
    reportWriteFailure(request.fd, wrote.failure(), member.shedFor());
    co_return false;
  }
  recordServed(result, written - requestRead);

  member.finished();
  // A refused request has no summary: its Refused entry, logged or counted, stands for it.
  if (!result.extra_logs.empty()) {
    logSummary(result.replySize(), request.clientAddr, written - started, result.extra_logs);
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> handleConnection(base::UniqueFd conn, PeerAddress peer, Services& services,
                                       base::ConnectionLimits limits, ConnectionTable* table,
                                       [[maybe_unused]] DescriptorGuard::Admission admission) {
  // Coroutine frames keep every local that lives across a wait: what is done between two
  // waits is done in plain functions, and the read buffer lives outside, so that this frame
  // (and serveRequest's) stays small enough for the event loop to reuse.
  const int fd = conn.get();
  ConnectionTable::Member member(table, fd);
  const std::string clientAddr = connected(peer);

  auto executor = co_await asio::this_coro::executor;
  // A server that keeps links may hand the socket over to a link, which must find it out of
  // the event loop.
  std::optional<Readiness> readiness(std::in_place, executor, fd, !services.keepsLinks);

  base::RecycledBuffer<base::kReadBufferSize> recycled;
  const std::span<char, base::kReadBufferSize> buffer = recycled.bytes();
  auto reading = readRequest(fd, *readiness, buffer, limits.readTimeout);
  const base::Result<std::size_t> read = co_await std::move(reading);
  if (!read) {
    reportReadFailure(read.failure(), member.closedIdle());
    co_return;
  }
  member.took(*read);
  if (services.keepsLinks && acceptsLink(services, peer, clientAddr, buffer.first(*read))) {
    readiness.reset();
    member.finished();  // a kept link is no connection waiting or being served
    auto linking =
        serveLink(std::move(conn), peer, clientAddr, buffer.first(*read), services, limits);
    co_await std::move(linking);
    co_return;
  }
  const Request request{fd, buffer.first(*read), peer, clientAddr};
  auto serving = serveRequest(request, services, *readiness, limits.writeTimeout, member);
  const bool served = co_await std::move(serving);

  // Input left unread would make the close reset the connection, which can destroy the
  // reply before the client reads it: end our side first and let the client finish.
  if (served && (request.bytes.size() == buffer.size() || inputPending(fd))) {
    ::shutdown(fd, SHUT_WR);
    auto draining = drainInput(fd, *readiness, limits.drainTimeout);
    co_await std::move(draining);
  }
}

}  // namespace server
