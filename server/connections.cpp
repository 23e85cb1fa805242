// The connection table: two intrusive lists, so that entering and leaving cost no allocation.
#include "server/connections.hpp"

#include <sys/socket.h>

#include "base/socket_options.hpp"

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

ConnectionTable::Member* ConnectionTable::slowest() const {
  Member* found = nullptr;
  Progress least{Clock::time_point::max(), 0};
  for (Member* m = serving_.head; m != nullptr; m = m->next_) {
    const Progress p{
        Clock::time_point(Clock::duration(m->movedAt_.load(std::memory_order_relaxed))),
        m->moved_.load(std::memory_order_relaxed)};
    if (found == nullptr || p < least) {
      found = m;
      least = p;
    }
  }
  return found;
}

std::optional<ConnectionTable::Progress> ConnectionTable::slowestServing() const {
  std::lock_guard lock(mutex_);
  const Member* m = slowest();
  if (m == nullptr) return std::nullopt;
  return Progress{Clock::time_point(Clock::duration(m->movedAt_.load(std::memory_order_relaxed))),
                  m->moved_.load(std::memory_order_relaxed)};
}

bool ConnectionTable::shedSlowestServing() {
  std::lock_guard lock(mutex_);
  Member* m = slowest();
  if (m == nullptr) return false;
  serving_.remove(m);
  m->state_ = Member::State::closing;
  ++closing_;
  m->shed_.store(true, std::memory_order_release);
  // Its task, waiting to write, wakes to a broken pipe; the close resets the connection and
  // drops what the socket still holds. The lock keeps its socket open meanwhile.
  base::resetOnClose(m->fd_);
  ::shutdown(m->fd_, SHUT_RDWR);
  return true;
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

void ConnectionTable::Member::finished() {
  if (table_ == nullptr || left_) return;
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
