// queryBroadcast and the message table. The test for a seen id and its entry are two
// separate holds of msg_mu, so two requests with the same id arriving together may both be
// answered in full; a flood that comes back along a cycle finds its id and ends there.
#include "query/flooding.hpp"

#include <charconv>
#include <utility>

#include "base/log.hpp"
#include "text/numbers.hpp"

namespace query {

void MessageTable::enter(std::string_view id, Clock::time_point now) {
  while (!order_.empty() && now - order_.front().entered >= lifetime_) dropOldest();
  const std::uint64_t serial = ++serial_;
  auto it = ids_.find(id);
  if (it == ids_.end()) {
    it = ids_.emplace(std::string(id), serial).first;
  } else {
    it->second = serial;
  }
  order_.push_back(Record{&it->first, serial, now});
  while (ids_.size() > capacity_) dropOldest();
}

void MessageTable::dropOldest() {
  // A record older than its id's latest entering is stale: the id stays. Element
  // addresses in the map survive rehashing, and an id outlives its stale records, which
  // come before its current one.
  Record record = order_.front();
  order_.pop_front();
  auto it = ids_.find(*record.id);
  if (it != ids_.end() && it->second == record.serial) ids_.erase(it);
}

Flooding::Flooding(Neighbourhood neighbourhood, nodes::NodeTable& nodeTable, std::uint64_t firstId,
                   base::ExchangeLimits limits)
    : neighbourhood(std::move(neighbourhood)),
      nodeTable(nodeTable),
      limits(limits),
      currentid(firstId) {}

Flooding::Routing Flooding::processBroadcastInfo(std::string_view message_id,
                                                 std::string_view sender_id) {
  Routing routing{std::string(message_id), std::string(sender_id)};
  std::lock_guard lock(msg_mu);
  if (message_id == "0") {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, currentid);
    routing.real_msg_id = neighbourhood.self + ":";
    routing.real_msg_id.append(digits, end);
    ++currentid;
  }
  msgMap.enter(routing.real_msg_id);
  return routing;
}

asio::awaitable<std::string> Flooding::queryBroadcast(std::string_view message_id,
                                                      std::string_view sender_id,
                                                      std::string_view ttl,
                                                      std::string_view filename) {
  base::Log& log = base::processLog();
  {
    std::lock_guard lock(msg_mu);
    log.entry({"Bloqueando mensages by ", message_id, " ", sender_id, "\n"});
    if (msgMap.contains(message_id)) co_return std::string();
  }
  log.entry({"Liberado mensages by ", message_id, " ", sender_id, "\n"});

  log.entry({"Bloqueando mensages by ", message_id, " ", sender_id, "\n"});
  Routing routing = processBroadcastInfo(message_id, sender_id);
  log.entry({"Liberado mensages by ", message_id, " ", sender_id, "\n"});

  std::string reply = nodeTable.queryself(filename);
  const std::int64_t ttl_value = text::parseNumberField(ttl);
  if (ttl_value > 0) {
    for (const std::string& peer : neighbourhood.peers) {
      if (peer == routing.real_sender) continue;
      auto asking = broadcastQuery(peer, routing.real_msg_id, ttl_value - 1, filename);
      ExchangeResult answer = co_await std::move(asking);
      if (!answer.error) reply += answer.reply;
    }
  }
  co_return reply;
}

asio::awaitable<ExchangeResult> Flooding::broadcastQuery(std::string_view peer,
                                                         std::string_view message_id,
                                                         std::int64_t ttl,
                                                         std::string_view filename) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ttl);
  std::string line = "query ";
  line.append(message_id).append(" ").append(neighbourhood.self);
  line.append(" ").append(digits, end).append(" ").append(filename);
  auto exchange = sendCommand(peer, line, limits);
  co_return co_await std::move(exchange);
}

std::uint64_t runUniqueFirstId() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace query
