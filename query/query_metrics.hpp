// Query flooding's metrics: floods started, forwarded and answered empty, the size of the
// table of seen ids, and the exchanges with each peer by outcome.
#pragma once

#include <cstddef>

#include "base/metrics.hpp"

namespace query::metrics {

extern base::metrics::Counter floodsStarted;        // queries given a new message id
extern base::metrics::Counter floodsForwarded;      // forwarded queries sent to a peer
extern base::metrics::Counter floodsAnsweredEmpty;  // answered empty: their id had been seen
extern base::metrics::Gauge seenIds;                // ids in the table of seen messages

// Connections to a peer raced by new attempts (see query/race.hpp): the connections raced,
// the attempts started to race them, and the races an attempt after the first won.
extern base::metrics::Counter peerConnectsRaced;
extern base::metrics::Counter peerConnectAttemptsRaced;
extern base::metrics::Counter peerConnectRacesWon;

// Forwarded requests a peer had not acknowledged in time, resent on a new connection (see
// query/resend.hpp), and the exchanges whose reply the resend brought.
extern base::metrics::Counter peerRequestsResent;
extern base::metrics::Counter peerResendsTaken;

// Resends of a forwarded query received here (see query/resend.hpp): those
// whose original had come first, and those served in its place.
extern base::metrics::Counter resendsAnsweredFirst;
extern base::metrics::Counter resendsServed;
extern base::metrics::Counter peerTwinExchanges;
extern base::metrics::Counter twinsAnsweredAgain;

// The outcome of one exchange with a peer: a column of peerExchanges.
enum class PeerOutcome : std::size_t {
  ok,
  refused,
  connectTimeout,
  idleTimeout,
  tooLarge,
  resolutionFailed,
  otherError,   // reset, malformed address, any other failure
  budgetSpent,  // the flood's own time ran out before the peer replied
};

// Exchanges with each configured peer (a row, in the order of the configuration) by outcome.
// A flood counts on the rows named when it started (see Flooding::reconfigure).
extern base::metrics::CounterTable peerExchanges;

}  // namespace query::metrics
