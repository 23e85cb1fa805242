// The seen ids: entering renews an id where admitting raises its hops in place, and the
// gauge of seen ids follows every id added and dropped.
#include "query/message_table.hpp"

#include <algorithm>

#include "query/query_metrics.hpp"

namespace query {

void MessageTable::Gauge::added(std::string_view, std::int64_t) const noexcept {
  metrics::seenIds.add(1);
}

void MessageTable::Gauge::dropped(std::string_view, std::int64_t) const noexcept {
  metrics::seenIds.add(-1);
}

void MessageTable::enter(std::string_view id, Clock::time_point now) {
  ids_.expire(now);
  // Renewed: the same record moves to the end of the order, its hops kept.
  if (ids_.renew(id, now) != nullptr) return;
  ids_.insert(id, 0, cost(id), now);
}

MessageTable::Admission MessageTable::admit(std::string_view id, std::int64_t ttl,
                                            Clock::time_point now) {
  ttl = std::max<std::int64_t>(ttl, 0);
  if (std::int64_t* hops = ids_.find(id)) {
    if (*hops >= ttl) return Admission::seen;
    *hops = ttl;  // raised where it stands: its age stays that of its first copy
    return Admission::moreHops;
  }
  ids_.expire(now);
  ids_.insert(id, ttl, cost(id), now);
  return Admission::first;
}

}  // namespace query
