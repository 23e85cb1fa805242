// Resending a forwarded query whose request the network may have lost. The kernel resends a
// lost segment of data after about three round trips and then after twice as long each time,
// and a flood waits for its slowest exchange. So a request the peer has not acknowledged
// within the peer's race delay is sent again on a new connection, with " resend" after it,
// and the first connection stays open. A peer that knows resends answers one with a first
// line that says which connection carries the reply: "resend: first\n" when the original
// reached it first (the reply comes on the original's connection), "resend: served\n"
// followed by the reply when the resend was the first to reach it. A peer that does not know
// resends takes one for another copy of the query: it answers it empty when it has seen the
// message id, which says nothing of the original, and in full otherwise.
#pragma once

#include <string_view>

namespace query {

// A resend is the forwarded query with this word as its sixth field. The reply to one opens
// with one of the two lines below: the first alone when the original came first (its
// connection carries the answer), the second followed by the answer when the resend was
// served in its place.
inline constexpr std::string_view kResendMark = "resend";
inline constexpr std::string_view kResendFirstReply = "resend: first\n";
inline constexpr std::string_view kResendServedLead = "resend: served\n";
// The reply to an original that reached the peer after its resend had been served: a copy,
// whose answer the resend's connection carries.
inline constexpr std::string_view kResendTakenReply = "resend: taken\n";

// What is known so far of one connection of a resent exchange.
struct ResendLeg {
  std::string_view bytes;  // the reply read so far
  bool ended = false;      // the peer closed it: the reply is whole
  bool failed = false;     // it failed, or is no longer read
};

enum class ResendPick {
  wait,         // nothing can be told yet: read on
  original,     // the original's reply is the exchange's (once it ends): drop the resend
  resend,       // the resend's reply after its first line is the exchange's: drop the original
  resendWhole,  // the resend's reply whole (its peer does not know resends): drop the original
  failed,       // neither connection can bring the reply
};

// Which connection's reply the exchange takes, from what both have brought. A reply that is
// not empty is always a whole answer (a copy is answered empty), so it is taken as soon as
// it ends. An empty one is the answer when the peer is known to answer resends
// (`peerKnowsResends`: such a peer says kResendTakenReply on the original's connection when
// the resend took its place), when the resend's peer says so, or when the resend cannot tell.
ResendPick pickResend(const ResendLeg& original, const ResendLeg& resend, bool peerKnowsResends);

// Whether `reply`, read so far on either connection, begins with one of the lines by which a
// peer answers resends, which tells that the peer knows them.
bool saysResends(std::string_view reply);

}  // namespace query
