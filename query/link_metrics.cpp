// Peer links' metrics, named as the metrics page shows them.
#include "query/link_metrics.hpp"

namespace query::metrics {

// Counts links from the end that offered them; linksServed counts them from the end that accepted.
base::metrics::Gauge linksOpen("p2p_peer_links_open",
                               "Links this server keeps to its peers, open now.");
base::metrics::Gauge linkQueriesInFlight("p2p_peer_link_queries_in_flight",
                                         "Forwarded queries sent on a link and not answered yet.");
base::metrics::Counter linkQueries("p2p_peer_link_queries_total",
                                   "Forwarded queries sent on a link.");
// A query resent was already counted in linkQueries, so adding the two would count it twice.
base::metrics::Counter linkResends(
    "p2p_peer_link_resends_total",
    "Queries sent on a link that the peer had not acknowledged in time, resent on a connection.");
// The first link to a peer does not count: a linked peer killed once and started again gives 1.
base::metrics::Counter linkReconnects("p2p_peer_link_reconnects_total",
                                      "Links opened again after an earlier one to the peer ended.");
base::metrics::Counter linksDead("p2p_peer_links_dead_total",
                                 "Links ended because nothing came on them within the idle limit.");
base::metrics::Counter linksRefused("p2p_peer_link_offers_refused_total",
                                    "Link offers a peer refused or did not answer in time.");
base::metrics::Gauge linksServed("p2p_peer_links_served",
                                 "Links peers keep to this server, open now.");
base::metrics::Counter linkQueriesServed("p2p_peer_link_queries_served_total",
                                         "Queries received on a link.");

// The order of these lines is the order of the text. A metric gets into it only through its own
// line, so a new one needs that line besides its definition above and its declaration in the
// header.
void appendLinkMetrics(std::string& out) {
  linksOpen.appendTo(out);
  linkQueriesInFlight.appendTo(out);
  linkQueries.appendTo(out);
  linkResends.appendTo(out);
  linkReconnects.appendTo(out);
  linksDead.appendTo(out);
  linksRefused.appendTo(out);
  linksServed.appendTo(out);
  linkQueriesServed.appendTo(out);
}

}  // namespace query::metrics
