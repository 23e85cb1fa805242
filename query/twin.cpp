#include "query/twin.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace query {

void TwinReply::fill(std::string reply) {
  std::unique_lock lock(mutex_);
  if (reply_ || abandoned_) return;
  reply_ = std::move(reply);
  wakeLocked(lock);
}

void TwinReply::abandon() {
  std::unique_lock lock(mutex_);
  if (reply_ || abandoned_) return;
  abandoned_ = true;
  wakeLocked(lock);
}

void TwinReply::wakeLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<asio::steady_timer>> waits;
  waits.swap(waits_);
  lock.unlock();
  // A wait still listed has not ended, so its event loop is running it.
  for (auto& timer : waits) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

asio::awaitable<std::optional<std::string>> TwinReply::wait(Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  {
    std::lock_guard lock(mutex_);
    if (reply_) co_return *reply_;
    if (abandoned_) co_return std::nullopt;
    waits_.push_back(timer);
  }
  // A fill from now on cancels the timer from this event loop, after this wait has begun.
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  // A wait that ends at its deadline is never touched again.
  std::erase(waits_, timer);
  if (reply_) co_return *reply_;
  co_return std::nullopt;
}

TwinTable::Joined TwinTable::join(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  entries_.expire(now);
  if (auto* reply = entries_.find(key)) return {*reply, false};
  auto reply = std::make_shared<TwinReply>();
  // The entry just made is the newest, so it is never the one dropped for the bytes.
  entries_.insert(key, reply, key.size() + base::kMessageIdOverheadBytes, now);
  return {std::move(reply), true};
}

void TwinTable::filled(std::string_view key, std::size_t replyBytes) {
  std::lock_guard lock(mutex_);
  entries_.addBytes(key, replyBytes);
}

std::size_t TwinTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace query
