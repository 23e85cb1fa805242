// The descriptor guard. Below the share of connections nothing is locked: a connection costs
// the guard one comparison, and one lookup in the table of addresses when a per-address
// bound is set or connections being served may be shed.
#include "server/descriptors.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "base/limits.hpp"
#include "server/server_metrics.hpp"

namespace server {
namespace {

// The address of `peer` without its port, as bytes: IPv4 as 4 bytes also when the listener
// reports it as an IPv4-mapped IPv6 address, IPv6 as 16.
std::string addressKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), 4);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto* bytes = reinterpret_cast<const char*>(&v6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, 16);
  }
  return {};
}

}  // namespace

std::size_t connectionShare(std::size_t limit, std::size_t fixed) {
  // Under a small limit the reserve shrinks to a quarter of it, so that connections still
  // get most of what is left.
  const std::size_t reserve =
      fixed + std::max(limit / 16, std::min(base::kDescriptorReserveMin, limit / 4));
  return limit > reserve ? limit - reserve : 1;
}

DescriptorGuard::DescriptorGuard(std::vector<ConnectionTable*> tables, std::size_t connectionLimit,
                                 std::optional<std::size_t> perAddress, bool shedServing,
                                 std::optional<std::uint64_t> replyBytes)
    : tables_(std::move(tables)),
      connectionLimit_(connectionLimit),
      perAddress_(perAddress),
      shedServing_(shedServing),
      replyBytes_(replyBytes) {
  if (replyBytes_) {
    for (ConnectionTable* table : tables_) table->boundReplies(this);
  }
}

void DescriptorGuard::queuedChanged(std::int64_t delta) {
  const std::int64_t total = queued_.fetch_add(delta, std::memory_order_relaxed) + delta;
  metrics::clientReplyBytes.add(delta);
  if (delta <= 0 || !replyBytes_ || total <= static_cast<std::int64_t>(*replyBytes_)) return;
  std::unique_lock lock(resetting_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another resets meanwhile
  std::int64_t excess = total - static_cast<std::int64_t>(*replyBytes_);
  while (excess > 0) {
    ConnectionTable* slowest = nullptr;
    std::optional<ConnectionTable::Progress> least;
    for (ConnectionTable* table : tables_) {
      const auto progress = table->slowestQueued();
      if (progress && (!least || *progress < *least)) {
        least = progress;
        slowest = table;
      }
    }
    if (slowest == nullptr) return;
    const std::optional<std::uint64_t> freed = slowest->resetSlowestQueued();
    if (!freed) continue;
    metrics::repliesReset.add();
    queued_.fetch_sub(static_cast<std::int64_t>(*freed), std::memory_order_relaxed);
    metrics::clientReplyBytes.add(-static_cast<std::int64_t>(*freed));
    excess -= static_cast<std::int64_t>(*freed);
  }
}

DescriptorGuard::Admission::Admission(Admission&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), key_(std::move(other.key_)) {}

DescriptorGuard::Admission& DescriptorGuard::Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    if (guard_ != nullptr) guard_->leave(key_);
    guard_ = std::exchange(other.guard_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

DescriptorGuard::Admission::~Admission() {
  if (guard_ != nullptr) guard_->leave(key_);
}

std::optional<DescriptorGuard::Admission> DescriptorGuard::admit(const sockaddr_storage& peer,
                                                                 std::int64_t open) {
  // The address's bound first: a connection refused for it closes no other.
  Admission admission;
  bool evenShareHeld = false;  // its address holds its even share of the limit already
  if (perAddress_ || shedServing_) {
    std::string key = addressKey(peer);
    std::lock_guard lock(mutex_);
    std::size_t& count = perAddressOpen_[key];
    if (perAddress_ && count >= *perAddress_) return std::nullopt;
    evenShareHeld = count > 0 && count * perAddressOpen_.size() >= connectionLimit_;
    ++count;
    admission = Admission(this, std::move(key));
  }
  if (static_cast<std::size_t>(std::max<std::int64_t>(open, 0)) > connectionLimit_ &&
      !makeRoom(open, !evenShareHeld)) {
    return std::nullopt;  // the admission, destroyed, gives its address's place back
  }
  return admission;
}

bool DescriptorGuard::relieve() { return closeOne(); }

bool DescriptorGuard::closeOne(bool mayShed) {
  if (!shedServing_ || !mayShed) return closeLongestIdle();
  return closeLongestIdle(ConnectionTable::Clock::now() - base::kIdleCloseGrace) || shedSlowest() ||
         closeLongestIdle();
}

bool DescriptorGuard::shedSlowest() {
  ConnectionTable* slowest = nullptr;
  std::optional<ConnectionTable::Progress> least;
  for (ConnectionTable* table : tables_) {
    const auto progress = table->slowestServing();
    if (progress && (!least || *progress < *least)) {
      least = progress;
      slowest = table;
    }
  }
  if (slowest == nullptr || !slowest->shedSlowestServing()) return false;
  metrics::servingShed.add();
  return true;
}

bool DescriptorGuard::makeRoom(std::int64_t open, bool mayShed) {
  // Connections already told to close still hold their descriptors until their tasks end:
  // they count as gone, so that a burst of accepts does not close more than it needs.
  std::int64_t closing = 0;
  for (ConnectionTable* table : tables_) closing += static_cast<std::int64_t>(table->closing());
  while (open - closing > static_cast<std::int64_t>(connectionLimit_)) {
    if (!closeOne(mayShed)) return false;
    ++closing;
  }
  return true;
}

bool DescriptorGuard::closeLongestIdle(ConnectionTable::Clock::time_point waitingSince) {
  ConnectionTable* oldest = nullptr;
  ConnectionTable::Clock::time_point since = ConnectionTable::Clock::time_point::max();
  for (ConnectionTable* table : tables_) {
    const auto waiting = table->oldestWaiting();
    if (waiting && *waiting < since) {
      since = *waiting;
      oldest = table;
    }
  }
  if (oldest == nullptr || since > waitingSince || !oldest->closeOldestWaiting()) return false;
  metrics::idleClosed.add();
  return true;
}

void DescriptorGuard::leave(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = perAddressOpen_.find(key);
  if (it != perAddressOpen_.end() && --it->second == 0) perAddressOpen_.erase(it);
}

}  // namespace server
