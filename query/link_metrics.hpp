// The metrics of peer links (query/peer_links.hpp), on the metrics page only of a server that
// keeps links.
#pragma once

#include <string>

#include "base/metrics.hpp"

namespace query::metrics {

extern base::metrics::Gauge linksOpen;            // links open now, this server's own
extern base::metrics::Gauge linkQueriesInFlight;  // forwarded queries waiting on a link
extern base::metrics::Counter linkQueries;        // forwarded queries sent on a link
extern base::metrics::Counter linkResends;        // of those, resent on a connection of their own
extern base::metrics::Counter linkReconnects;     // links opened again after one had ended
extern base::metrics::Counter linksDead;          // links ended for hearing nothing in time
extern base::metrics::Counter linksRefused;       // offers a peer refused or left unanswered
extern base::metrics::Gauge linksServed;          // links peers keep to this server, open now
extern base::metrics::Counter linkQueriesServed;  // queries received on a link

// The metrics above, in the page's text format.
void appendLinkMetrics(std::string& out);

}  // namespace query::metrics
