// The connection table: two intrusive lists, so that entering and leaving cost no allocation.
#include "server/connections.hpp"

#include <sys/socket.h>

namespace server {

void resetOnClose(int fd) {
  const linger immediate{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
}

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
  listOf(m.state_).remove(&m);
  m.state_ = to;
  if (to != Member::State::gone) listOf(to).push(&m);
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

void ConnectionTable::Member::finished() {
  if (table_ != nullptr) table_->move(*this, State::gone);
}

std::size_t ConnectionTable::resetServing() {
  std::lock_guard lock(mutex_);
  // The lock keeps each member, and so its socket, open while its option is set.
  for (Member* m = serving_.head; m != nullptr; m = m->next_) resetOnClose(m->fd_);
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
