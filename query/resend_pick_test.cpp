// Which connection of a resent exchange carries its reply.
#include <gtest/gtest.h>

#include <string>

#include "query/resend.hpp"

namespace {

using query::pickResend;
using query::ResendLeg;
using query::ResendPick;

// One state of the two connections and the pick it must give. The legs hold string views that own
// nothing, so a row needs bytes that outlive it, as string literals do; a temporary std::string
// would leave the view dangling.
struct Case {
  std::string what;
  ResendLeg original;
  ResendLeg resend;
  ResendPick pick;
};

TEST(ResendPick, TakesTheConnectionThatCarriesTheAnswer) {
  // Open with no bytes yet: an empty view is a prefix of both tags, so as the resend it reads as
  // pending and the pick is to wait.
  const ResendLeg pending;
  // Failed but not ended. As the original it turns the fallback pick into failed; as the resend it
  // returns that fallback before its bytes are looked at.
  const ResendLeg gone{"", false, true};
  // The bytes "resend" are a prefix of both tags, so they would mean waiting on an open
  // connection; once ended they can't grow into a tag, count as a plain answer and, not being
  // empty, give resendWhole. An empty ended resend takes the same path, but there the pick hangs
  // on whether the original failed.
  const Case cases[] = {
      {"nothing yet", pending, pending, ResendPick::wait},
      {"the original's lines, whole", {"a:1\n", true, false}, pending, ResendPick::original},
      {"the original's lines still coming", {"a:1\n", false, false}, pending, ResendPick::wait},
      // Empty may be a copy's answer: only the resend's peer can say it is the reply.
      {"the original answered empty", {"", true, false}, pending, ResendPick::wait},
      {"part of the resend's first line", pending, {"resend: ", false, false}, ResendPick::wait},
      {"the original got there first",
       pending,
       {"resend: first\n", false, false},
       ResendPick::original},
      {"the original got there first, and answered empty",
       {"", true, false},
       {"resend: first\n", true, false},
       ResendPick::original},
      {"the resend served, reply still coming",
       pending,
       {"resend: served\na:1\n", false, false},
       ResendPick::wait},
      {"the resend served, whole",
       {"", true, false},
       {"resend: served\na:1\n", true, false},
       ResendPick::resend},
      {"the resend served empty",
       {"", true, false},
       {"resend: served\n", true, false},
       ResendPick::resend},
      {"the resend served while the original failed",
       gone,
       {"resend: served\n", true, false},
       ResendPick::resend},
      {"a peer that does not know resends, in full",
       pending,
       {"b:2\n", true, false},
       ResendPick::resendWhole},
      {"such a peer's lines still coming", pending, {"b:2\n", false, false}, ResendPick::wait},
      {"such a peer's empty answer: perhaps a copy's",
       pending,
       {"", true, false},
       ResendPick::original},
      {"such a peer's empty answer, the original failed",
       gone,
       {"", true, false},
       ResendPick::resendWhole},
      {"an answer that began like the tag but is not it",
       pending,
       {"resend", true, false},
       ResendPick::resendWhole},
      {"the resend failed", pending, gone, ResendPick::original},
      {"both failed", gone, gone, ResendPick::failed},
      {"the original failed, the resend's peer says it got there first",
       gone,
       {"resend: first\n", false, false},
       ResendPick::failed},
  };
  for (const Case& c : cases) {
    // With false, an original that ended empty settles nothing by itself, and the resend's leg
    // decides.
    EXPECT_EQ(pickResend(c.original, c.resend, false), c.pick) << c.what;
  }
}

// A peer known to answer resends says when the resend took its original's place, so the
// original's empty reply is the answer as soon as it ends.
TEST(ResendPick, TrustsAnEmptyOriginalFromAPeerThatKnowsResends) {
  const ResendLeg pending;
  // A whole "resend: taken" line makes pickResend treat the original as failed with no bytes.
  // Otherwise that line, ended and not empty, would be picked as the reply itself.
  const Case cases[] = {
      {"the original answered empty", {"", true, false}, pending, ResendPick::original},
      {"the original not yet ended", {"", false, false}, pending, ResendPick::wait},
      {"the original says the resend took its place",
       {"resend: taken\n", true, false},
       pending,
       ResendPick::wait},
      {"... and the resend served",
       {"resend: taken\n", true, false},
       {"resend: served\na:1\n", true, false},
       ResendPick::resend},
      {"... and the resend failed",
       {"resend: taken\n", true, false},
       {"", false, true},
       ResendPick::failed},
      {"part of that line", {"resend: ta", false, false}, pending, ResendPick::wait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pickResend(c.original, c.resend, true), c.pick) << c.what;
  }
  // The line says so from a peer not yet known, too.
  EXPECT_EQ(pickResend({"resend: taken\n", true, false}, {"resend: served\n", true, false}, false),
            ResendPick::resend);
  // This line must match whole, while the other two need only open the reply, since more may
  // follow them.
  EXPECT_TRUE(query::saysResends("resend: taken\n"));
  EXPECT_TRUE(query::saysResends("resend: served\na:1\n"));
  EXPECT_FALSE(query::saysResends("a:1\n"));
  // A line cut short tells nothing yet, even where only one tag could still complete it.
  EXPECT_FALSE(query::saysResends("resend: ta"));
}

}  // namespace
