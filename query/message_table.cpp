// The seen ids: entering renews an id where admitting raises its hops in place, a peer's copy
// takes over an id only others entered, and the gauge of seen ids follows every id added and
// dropped.
#include "query/message_table.hpp"

#include <algorithm>

#include "query/query_metrics.hpp"

namespace query {

void MessageTable::Gauge::added(std::string_view, const Seen&) const noexcept {
  metrics::seenIds.add(1);
}

void MessageTable::Gauge::dropped(std::string_view, const Seen&) const noexcept {
  metrics::seenIds.add(-1);
}

bool MessageTable::seen(std::string_view id, Entrant by) const {
  const Seen* seen = ids_.find(id);
  return seen != nullptr && (by == Entrant::other || seen->byPeer);
}

void MessageTable::enter(std::string_view id, Entrant by, Clock::time_point now) {
  ids_.expire(now);
  // Renewed: the same record moves to the end of the order, its hops kept.
  if (Seen* seen = ids_.renew(id, now)) {
    seen->byPeer = seen->byPeer || by == Entrant::peer;
    return;
  }
  ids_.insert(id, Seen{0, by == Entrant::peer}, cost(id), now);
}

MessageTable::Admission MessageTable::admit(std::string_view id, std::int64_t ttl, Entrant by,
                                            Clock::time_point now) {
  ttl = std::max<std::int64_t>(ttl, 0);
  if (Seen* seen = ids_.find(id)) {
    if (by == Entrant::peer && !seen->byPeer) {
      // Taken over: a peer's first copy, renewed as if it had been inserted now.
      *seen = Seen{ttl, true};
      ids_.renew(id, now);
      return Admission::first;
    }
    if (seen->hops >= ttl) return Admission::seen;
    seen->hops = ttl;  // raised where it stands: its age stays that of its first copy
    return Admission::moreHops;
  }
  ids_.expire(now);
  ids_.insert(id, Seen{ttl, by == Entrant::peer}, cost(id), now);
  return Admission::first;
}

}  // namespace query
