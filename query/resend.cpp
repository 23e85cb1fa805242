// The choice between the two connections of a resent exchange.
#include "query/resend.hpp"

namespace query {
namespace {

enum class Answer { pending, first, served, plain };

// What the resend's peer said in its first line, as far as it has come.
Answer answerOf(const ResendLeg& resend) {
  for (std::string_view tag : {kResendFirstReply, kResendServedLead}) {
    if (resend.bytes.starts_with(tag))
      return tag == kResendFirstReply ? Answer::first : Answer::served;
  }
  const bool partOfTag =
      kResendFirstReply.starts_with(resend.bytes) || kResendServedLead.starts_with(resend.bytes);
  return partOfTag && !resend.ended && !resend.failed ? Answer::pending : Answer::plain;
}

}  // namespace

bool saysResends(std::string_view reply) {
  return reply.starts_with(kResendFirstReply) || reply.starts_with(kResendServedLead) ||
         reply == kResendTakenReply;
}

ResendPick pickResend(const ResendLeg& given, const ResendLeg& resend, bool peerKnowsResends) {
  // An original the resend took the place of brings nothing.
  const bool taken = given.ended && given.bytes == kResendTakenReply;
  const ResendLeg original = taken ? ResendLeg{{}, false, true} : given;
  if (original.ended && (!original.bytes.empty() || peerKnowsResends)) {
    return ResendPick::original;
  }
  const ResendPick onTheOriginal = original.failed ? ResendPick::failed : ResendPick::original;
  if (resend.failed) return onTheOriginal;
  switch (answerOf(resend)) {
    case Answer::first:
      return onTheOriginal;
    case Answer::served:
      return resend.ended ? ResendPick::resend : ResendPick::wait;
    case Answer::plain:
      if (!resend.ended) return ResendPick::wait;
      // An empty answer from a peer that does not know resends may be a copy's.
      return !resend.bytes.empty() || original.failed ? ResendPick::resendWhole : onTheOriginal;
    case Answer::pending:
      break;
  }
  return ResendPick::wait;
}

}  // namespace query
