// A peer played by the test; see fake_peer.hpp.
#include "testing/fake_peer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "testing/support.hpp"

namespace testing_support {
namespace {

// How long the peer waits for a request, and for the other end to take a reply.
constexpr std::chrono::milliseconds kRequestLimit = 5s;
constexpr std::chrono::milliseconds kReplyLimit = 30s;
// After a whole query line, how long it waits for stray bytes that would follow it.
constexpr std::chrono::milliseconds kStrayBytesWait = 50ms;

// Counts runs of non-blank characters, so a field counts from its first byte: "a b c d e" and "a b
// c d exyz" both give 5, whether or not the last field is complete.
std::size_t fieldCount(std::string_view text) {
  std::size_t count = 0;
  bool inField = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !inField) ++count;
    inField = !space;
  }
  return count;
}

}  // namespace

// Port 0 lets the system pick a free one. The thread starts last because run() reads the listener;
// if listening fails there is no thread, which the destructor allows for.
FakePeer::FakePeer(Handler handler) : handler_(std::move(handler)) {
  listener_ = listenOnLoopback(0, 64);
  if (!listener_) {
    ADD_FAILURE() << "the fake peer cannot listen";
    return;
  }
  port_ = boundPort(listener_.get());
  thread_ = std::thread([this] { run(); });
}

FakePeer::FakePeer(Answer answer)
    : FakePeer([answer = std::move(answer)](const std::string&) { return answer; }) {}

// The flag changes under the mutex so that a waiter cannot miss it between testing its condition
// and going to sleep. The join comes before the members the thread uses are destroyed.
FakePeer::~FakePeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakePeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// On timeout this returns what has arrived, which may be fewer than `count`.
std::vector<std::string> FakePeer::waitForRequests(std::size_t count,
                                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

// The flag stays set, so a later silent answer ends at once.
void FakePeer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool FakePeer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// True when the whole pause passed, false when the peer is stopping.
bool FakePeer::pauseFor(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, pause, [&] { return stopping_; });
}

void FakePeer::run() {
  while (!stopping()) {
    pollfd p{listener_.get(), POLLIN, 0};
    // The short timeout bounds how long a stop goes unnoticed while no one connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::string request = readRequest(conn.get());
    Answer answer = handler_(request);
    {
      // Recorded before the answer goes out, so a test that has its reply already finds the
      // request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();
    act(conn.get(), answer);
  }
}

// The bytes received until the sender stops: a server does not half-close after its query,
// so a whole query line followed by a short quiet spell, or the request limit, ends it.
std::string FakePeer::readRequest(int fd) {
  std::string request;
  auto deadline = Clock::now() + kRequestLimit;
  char buffer[4096];
  while (!stopping()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, std::min(remainingMs(deadline), 100)) <= 0) {
      if (Clock::now() >= deadline) break;
      continue;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    // Taking the minimum means later bytes cannot push the deadline back once the fifth field has
    // begun.
    if (fieldCount(request) >= 5) deadline = std::min(deadline, Clock::now() + kStrayBytesWait);
  }
  return request;
}

void FakePeer::act(int fd, const Answer& answer) {
  const std::string_view reply = answer.reply;
  // With 10 bytes and a piece of 4, the writes are 4, 4 and 2 bytes with two pauses between them.
  // An empty reply skips the loop, so the zero step does no harm.
  const std::size_t piece = answer.piece == 0 ? reply.size() : answer.piece;
  for (std::size_t at = 0; at < reply.size(); at += piece) {
    if (at > 0 && !pauseFor(answer.pause)) return;
    if (!writeAll(fd, reply.substr(at, piece))) return;  // the other end has gone
  }
  switch (answer.end) {
    case Answer::End::close:
      break;
    case Answer::End::reset:
      // The pause gives the other end time to read the reply, since a reset can discard unread
      // bytes.
      if (pauseFor(answer.pause)) resetOnClose(fd);
      break;
    case Answer::End::silence: {
      // Waiting here keeps the connection open and holds up the next one, as a single thread
      // serves them in turn.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 60s, [&] { return released_ || stopping_; });
      break;
    }
  }
}

bool FakePeer::writeAll(int fd, std::string_view bytes) {
  // The limit applies to each piece, not to the whole reply.
  const auto deadline = Clock::now() + kReplyLimit;
  while (!bytes.empty()) {
    if (stopping() || Clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Without MSG_NOSIGNAL a closed connection would raise SIGPIPE and end the test process;
    // without MSG_DONTWAIT a large send could block past the deadline.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace testing_support
