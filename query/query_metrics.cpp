// Query flooding's metrics, named as the metrics page shows them.
#include "query/query_metrics.hpp"

#include <string_view>

namespace query::metrics {
namespace {

// By PeerOutcome.
constexpr std::string_view kOutcomes[] = {"ok",           "refused",     "connect_timeout",
                                          "idle_timeout", "too_large",   "resolution_failed",
                                          "other_error",  "budget_spent"};

}  // namespace

// These definitions stay outside the unnamed namespace: inside it they would have internal
// linkage, and the header's extern declarations would name other objects.
base::metrics::Counter floodsStarted("p2p_floods_started_total",
                                     "Queries given a new message id here.");
base::metrics::Counter floodsForwarded("p2p_floods_forwarded_total",
                                       "Queries forwarded to a peer.");
base::metrics::Counter floodsAnsweredEmpty(
    "p2p_floods_answered_empty_total",
    "Queries answered empty because their message id had been seen.");
base::metrics::Gauge seenIds("p2p_seen_ids", "Message ids in the table of seen queries.");
// raceConnect adds one per call, before it knows whether the first socket can be watched, so a
// race that ends at once for that reason counts too.
base::metrics::Counter peerConnectsRaced(
    "p2p_peer_connects_raced_total",
    "Connections to a peer not made within the race delay, raced by new attempts.");
// Added before the new socket is opened, so an attempt that fails at once counts; the first
// attempt does not. With a limit of 3 attempts, one race adds at most 2.
base::metrics::Counter peerConnectAttemptsRaced(
    "p2p_peer_connect_attempts_raced_total",
    "Connection attempts started to race a connection to a peer not made in time.");
// Added in finish only when a later attempt's socket is handed over, so at most once a race. The
// races not counted here are not all failures: the first attempt may have connected after all.
base::metrics::Counter peerConnectRacesWon(
    "p2p_peer_connect_races_won_total",
    "Raced connections to a peer made by an attempt after the first.");
base::metrics::Counter peerRequestsResent(
    "p2p_peer_requests_resent_total",
    "Forwarded requests a peer had not acknowledged in time, resent on a new connection.");
base::metrics::Counter peerResendsTaken(
    "p2p_peer_resends_taken_total",
    "Exchanges with a peer whose reply came on the connection of a resent request.");
base::metrics::Counter resendsAnsweredFirst(
    "p2p_resends_answered_first_total",
    "Resent queries answered that their original had come first.");
base::metrics::Counter resendsServed("p2p_resends_served_total",
                                     "Resent queries served in place of their original.");
base::metrics::Counter peerTwinExchanges(
    "p2p_peer_twin_exchanges_total",
    "Exchanges with a peer asked on two connections at once after a lost segment.");
base::metrics::Counter twinsAnsweredAgain(
    "p2p_twins_answered_again_total",
    "Twin queries answered with the reply their twin was served.");
// The labels are matched to PeerOutcome by position, so both lists must change together:
// budgetSpent is 7 and its label is the eighth, and a value inserted in only one would shift the
// labels after it.
base::metrics::CounterTable peerExchanges("p2p_peer_exchanges_total",
                                          "Exchanges with each peer, by outcome.", "peer",
                                          "outcome", kOutcomes);

}  // namespace query::metrics
