// The connection table: two intrusive lists, so that entering and leaving cost no allocation.
#include "server/connections.hpp"

#include <sys/socket.h>

#include "base/socket_options.hpp"
#include "server/descriptors.hpp"

namespace server {

void ConnectionTable::List::push(Member* m) {
  m->prev_ = tail;
  m->next_ = nullptr;
  (tail ? tail->next_ : head) = m;
  tail = m;
  ++size;
}

void ConnectionTable::List::remove(Member* m) {
  (m->prev_ ? m->prev_->next_ : head) = m->next_;
  (m->next_ ? m->next_->prev_ : tail) = m->prev_;
  m->prev_ = m->next_ = nullptr;
  --size;
}

void ConnectionTable::move(Member& m, Member::State to) {
  std::lock_guard lock(mutex_);
  if (m.state_ == to || m.state_ == Member::State::gone) return;
  if (m.state_ == Member::State::closing) {
    if (to != Member::State::gone) return;  // it ends as soon as its task sees the close
    --closing_;
  } else {
    listOf(m.state_).remove(&m);
  }
  m.state_ = to;
  if (to != Member::State::gone) listOf(to).push(&m);
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::oldestWaiting() const {
  std::lock_guard lock(mutex_);
  if (waiting_.head == nullptr) return std::nullopt;
  return waiting_.head->since_;
}

bool ConnectionTable::closeOldestWaiting() {
  std::lock_guard lock(mutex_);
  Member* oldest = waiting_.head;
  if (oldest == nullptr) return false;
  waiting_.remove(oldest);
  oldest->state_ = Member::State::closing;
  ++closing_;
  oldest->closedIdle_.store(true, std::memory_order_release);
  // Its task, waiting to read, wakes to the end of the stream. The lock keeps the member,
  // and so its socket, open meanwhile.
  ::shutdown(oldest->fd_, SHUT_RDWR);
  return true;
}

namespace {

ConnectionTable::Progress progressOf(std::atomic<ConnectionTable::Clock::rep>& at,
                                     std::atomic<std::uint64_t>& moved) {
  using Clock = ConnectionTable::Clock;
  return {Clock::time_point(Clock::duration(at.load(std::memory_order_relaxed))),
          moved.load(std::memory_order_relaxed)};
}

}  // namespace

ConnectionTable::Member* ConnectionTable::slowest(bool queuedOnly) const {
  Member* found = nullptr;
  Progress least{};
  for (Member* m = serving_.head; m != nullptr; m = m->next_) {
    if (queuedOnly && m->queued_.load(std::memory_order_relaxed) == 0) continue;
    const Progress p = progressOf(m->movedAt_, m->moved_);
    if (found == nullptr || p < least) {
      found = m;
      least = p;
    }
  }
  return found;
}

void ConnectionTable::shed(Member* m, Member::Shed why) {
  serving_.remove(m);
  m->state_ = Member::State::closing;
  ++closing_;
  m->shed_.store(why, std::memory_order_release);
  // Its task, waiting to write, wakes to a broken pipe; the close resets the connection and
  // drops what the socket still holds. The lock keeps its socket open meanwhile.
  base::resetOnClose(m->fd_);
  ::shutdown(m->fd_, SHUT_RDWR);
}

std::optional<ConnectionTable::Progress> ConnectionTable::slowestServing() const {
  std::lock_guard lock(mutex_);
  Member* m = slowest(false);
  if (m == nullptr) return std::nullopt;
  return progressOf(m->movedAt_, m->moved_);
}

bool ConnectionTable::shedSlowestServing() {
  std::lock_guard lock(mutex_);
  Member* m = slowest(false);
  if (m == nullptr) return false;
  shed(m, Member::Shed::forDescriptors);
  return true;
}

std::optional<ConnectionTable::Progress> ConnectionTable::slowestQueued() const {
  std::lock_guard lock(mutex_);
  Member* m = slowest(true);
  if (m == nullptr) return std::nullopt;
  return progressOf(m->movedAt_, m->moved_);
}

std::optional<std::uint64_t> ConnectionTable::resetSlowestQueued() {
  std::lock_guard lock(mutex_);
  Member* m = slowest(true);
  if (m == nullptr) return std::nullopt;
  shed(m, Member::Shed::forReplyBytes);
  // Its bytes count as gone at once, so that the next excess resets no more than it needs.
  return m->queued_.exchange(0, std::memory_order_relaxed);
}

std::size_t ConnectionTable::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

ConnectionTable::Member::Member(ConnectionTable* table, int fd) : table_(table), fd_(fd) {
  if (table_ == nullptr) return;
  std::lock_guard lock(table_->mutex_);
  table_->waiting_.push(this);
}

ConnectionTable::Member::~Member() { finished(); }

void ConnectionTable::Member::serving() {
  if (table_ != nullptr) table_->move(*this, State::serving);
}

void ConnectionTable::Member::took(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  moved_.fetch_add(bytes, std::memory_order_relaxed);
  movedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool ConnectionTable::Member::countsQueued() const noexcept {
  return table_ != nullptr && table_->replies_ != nullptr;
}

void ConnectionTable::Member::queued(std::size_t bytes) {
  if (!countsQueued()) return;
  if (shed()) bytes = 0;  // its reset took its bytes off the total
  const std::uint64_t before = queued_.exchange(bytes, std::memory_order_relaxed);
  table_->replies_->queuedChanged(static_cast<std::int64_t>(bytes) -
                                  static_cast<std::int64_t>(before));
}

void ConnectionTable::Member::finished() {
  if (table_ == nullptr || left_) return;
  queued(0);  // what the socket still holds is no longer counted
  table_->move(*this, State::gone);
  left_ = true;
}

std::size_t ConnectionTable::resetServing() {
  std::lock_guard lock(mutex_);
  // The lock keeps each member, and so its socket, open while its option is set.
  for (Member* m = serving_.head; m != nullptr; m = m->next_) base::resetOnClose(m->fd_);
  return serving_.size;
}

std::size_t ConnectionTable::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size;
}

std::size_t ConnectionTable::serving() const {
  std::lock_guard lock(mutex_);
  return serving_.size;
}

}  // namespace server
