// Query flooding: the "query" command. A server answers from its own node index, forwards
// the query to its peers while the hop limit allows, and remembers the message ids it has
// seen so that one flood is answered at most once here.
//
// Locks: `msg_mu` guards the message table and the id counter. It is never held together
// with the node index's locks, nor while a peer is asked.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"
#include "base/spin_mutex.hpp"
#include "index/nodes.hpp"
#include "query/communication.hpp"

namespace query {

// The message ids seen (only whether an id is there is ever asked, so no sender is kept). An id
// is kept at least `lifetime` after it was entered, and the table holds at most `capacity`
// ids, the oldest dropped first; the cost of dropping is spread over the insertions.
class MessageTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MessageTable(std::size_t capacity = base::kMessageIdCapacity,
                        Clock::duration lifetime = base::kMessageIdLifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  bool contains(std::string_view id) const { return ids_.find(id) != ids_.end(); }
  void enter(std::string_view id, Clock::time_point now = Clock::now());
  std::size_t size() const { return ids_.size(); }

 private:
  struct Record {  // one entering of an id, in the order they happened
    const std::string* id;
    std::uint64_t serial;
    Clock::time_point entered;
  };
  void dropOldest();

  std::size_t capacity_;
  Clock::duration lifetime_;
  nodes::TextMap<std::uint64_t> ids_;  // the serial of each id's latest entering
  std::deque<Record> order_;
  std::uint64_t serial_ = 0;
};

// Where this server stands in the network: what it needs of the configuration.
struct Neighbourhood {
  std::string self;                // Hostname ":" Port, as ids and forwarded senders carry it
  std::vector<std::string> peers;  // the servers queries are forwarded to, in this order
};

class Flooding {
 public:
  // New ids count up from `firstId`, so a restarted server never repeats the ids of an
  // earlier run.
  Flooding(Neighbourhood neighbourhood, nodes::NodeTable& nodeTable, std::uint64_t firstId,
           base::ExchangeLimits limits = {});

  // The local answer followed by the replies of the peers asked, in the order of Peers;
  // empty when the flood has been here before. Peers that fail add nothing.
  asio::awaitable<std::string> queryBroadcast(std::string_view message_id,
                                              std::string_view sender_id, std::string_view ttl,
                                              std::string_view filename);

  struct Routing {
    std::string real_msg_id;  // the new id when message_id was "0", else message_id
    std::string real_sender;
  };
  // Gives a new id to a flood that asks for one, and enters the id into the table.
  Routing processBroadcastInfo(std::string_view message_id, std::string_view sender_id);

  // Sends one forwarded query to `peer`: its reply bytes, or an error.
  asio::awaitable<ExchangeResult> broadcastQuery(std::string_view peer, std::string_view message_id,
                                                 std::int64_t ttl, std::string_view filename);

 private:
  const Neighbourhood neighbourhood;
  nodes::NodeTable& nodeTable;
  base::ExchangeLimits limits;

  base::SpinMutex msg_mu;
  MessageTable msgMap;      // guarded by msg_mu
  std::uint64_t currentid;  // guarded by msg_mu
};

// A first id unique to this run: the start time in microseconds since the epoch.
std::uint64_t runUniqueFirstId();

}  // namespace query
