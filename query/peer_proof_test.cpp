// The peer proof: signing, checking against the keys and the drift, and the repeats each
// form of a request may have.
#include "query/peer_proof.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace query {
namespace {

// Request lines are signed at a chosen time and handed to a ProofChecker, whose verdict is
// compared with the expected one. Both clocks are passed in, so the wall time is kNow plus an
// offset and no test has to wait for a proof to age. A checker remembers the requests it accepts:
// table cases therefore get a checker each, while a sequence about repeats runs through a single
// one in order.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');

// Without `accepted` the signing key alone can verify a proof, so one made with kKeyB is forged to
// a checker holding kKeyA; naming kKeyB as accepted makes the same proof valid.
std::shared_ptr<const PeerKeys> keys(const std::string& signing,
                                     const std::optional<std::string>& accepted = {}) {
  auto out = std::make_shared<PeerKeys>(PeerKeys{base::MacKey(signing), std::nullopt});
  if (accepted) out->accepted = base::MacKey(*accepted);
  return out;
}

// The proof depends on nothing but key, line and time, so equal arguments give an identical
// request even though each call builds a new signer.
std::string signedBy(const std::string& key, std::string_view line, std::int64_t at = kNow) {
  return ProofSigner(keys(key)).sign(line, at);
}

TEST(PeerProof, SignedLineIsTheLineWithOneMoreField) {
  const std::string line = "query 127.0.0.1:8001:7 127.0.0.1:8001 3 song.mp3";
  const std::string out = signedBy(kKeyA, line);
  ASSERT_TRUE(out.starts_with(line + " proof:1800000000:"));
  // The field adds 50 bytes: a space, "proof:", ten digits of time, a colon, and the 16 tag bytes
  // as 32 hex digits.
  EXPECT_EQ(out.size(), line.size() + 1 + 6 + 10 + 1 + 32);
  // A line the proof would take past one read of a request goes unsigned.
  const std::string longLine = "query id s 1 " + std::string(1000, 'f');
  // The line is 1013 bytes long; the space and the proof would bring it to 1063.
  EXPECT_EQ(signedBy(kKeyA, longLine), longLine);
}

TEST(PeerProof, VerdictsByKeyTimeAndShape) {
  const std::string line = "query 127.0.0.1:8001:7 127.0.0.1:8001 3 song.mp3";
  const std::string good = signedBy(kKeyA, line);
  // Only the last hex digit changes, and to another valid one, so the proof keeps its shape and
  // has to be refused by comparing tags.
  std::string flipped = good;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string otherLine = good;
  // The first " 3 " is the hop limit; the proof stays as signed, so this shows that the tag covers
  // the fields before it.
  otherLine.replace(otherLine.find(" 3 "), 3, " 4 ");
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::string> accepted;
    ProofVerdict verdict;
  };
  // The last four rows use the checker's default drift and sit on both sides of its edge: exactly
  // 30 s away still passes, 31 s does not, in either direction.
  const std::vector<Case> cases = {
      {"unsigned", line, {}, ProofVerdict::none},
      {"signed", good, {}, ProofVerdict::valid},
      {"signed, trailing newline", good + "\r\n", {}, ProofVerdict::valid},
      {"by the accepted key", signedBy(kKeyB, line), kKeyB, ProofVerdict::valid},
      {"by a key not held", signedBy(kKeyB, line), {}, ProofVerdict::forged},
      {"tag changed", flipped, {}, ProofVerdict::forged},
      {"line changed", otherLine, {}, ProofVerdict::forged},
      {"tag short", line + " proof:1800000000:abcd", {}, ProofVerdict::forged},
      {"tag upper case",
       line + " proof:1800000000:" + std::string(32, 'A'),
       {},
       ProofVerdict::forged},
      {"no time", line + " proof::" + std::string(32, 'a'), {}, ProofVerdict::forged},
      {"30 s late", signedBy(kKeyA, line, kNow - 30), {}, ProofVerdict::valid},
      {"31 s late", signedBy(kKeyA, line, kNow - 31), {}, ProofVerdict::expired},
      {"30 s early", signedBy(kKeyA, line, kNow + 30), {}, ProofVerdict::valid},
      {"31 s early", signedBy(kKeyA, line, kNow + 31), {}, ProofVerdict::expired},
  };
  for (const Case& c : cases) {
    // `good` appears in two rows, so a shared checker would call the second one replayed; a fresh
    // one also lets the count be exactly 1.
    ProofChecker checker(keys(kKeyA, c.accepted));
    const ProofCheck check = checker.check(c.request, "test", kNow, ProofChecker::Clock::now());
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    EXPECT_EQ(checker.count(c.verdict), 1u) << c.name;
  }
}

TEST(PeerProof, ExpiredSaysHowFarTheClocksAreApart) {
  ProofChecker checker(keys(kKeyA));
  const std::string line = "query id s 1 f";
  const auto now = ProofChecker::Clock::now();
  // The sign gives the direction: a proof made 95 s ago yields -95, one dated 40 s ahead yields
  // 40.
  EXPECT_EQ(checker.check(signedBy(kKeyA, line, kNow - 95), "t", kNow, now).aheadSeconds, -95);
  EXPECT_EQ(checker.check(signedBy(kKeyA, line, kNow + 40), "t", kNow, now).aheadSeconds, 40);
}

TEST(PeerProof, RepeatsAsTheFormsAllow) {
  const std::string original = "query 127.0.0.1:8001:9 127.0.0.1:8001 2 a.txt";
  // Each sequence is checked on a fresh checker: the verdict of each request in turn.
  struct Step {
    std::string line;
    std::int64_t at;
    ProofVerdict verdict;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto valid = ProofVerdict::valid;
  const auto replayed = ProofVerdict::replayed;
  // "made again later" has a new time and so a new tag, yet is replayed: repeats are matched on
  // the original line, not on the proof. A resend or twin is also taken when no plain copy came
  // before it.
  const std::vector<Case> cases = {
      {"an original once", {{original, kNow, valid}, {original, kNow, replayed}}},
      {"made again later", {{original, kNow, valid}, {original, kNow + 5, replayed}}},
      {"original, resend, twins",
       {{original, kNow, valid},
        {original + " resend", kNow, valid},
        {original + " twin", kNow, valid},
        {original + " twin", kNow, valid}}},
      {"a second resend",
       {{original + " resend", kNow, valid}, {original + " resend", kNow + 1, replayed}}},
      {"a third twin",
       {{original + " twin", kNow, valid},
        {original + " twin", kNow, valid},
        {original + " twin", kNow, replayed}}},
      {"another hop limit is another original",
       {{original, kNow, valid}, {"query 127.0.0.1:8001:9 127.0.0.1:8001 3 a.txt", kNow, valid}}},
  };
  for (const Case& c : cases) {
    ProofChecker checker(keys(kKeyA));
    const auto now = ProofChecker::Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The request is signed at the step's time but checked at kNow, so an offset of 5 s stays
      // within the drift and only the repeat can cause a refusal.
      const std::string request = signedBy(kKeyA, step.line, step.at);
      EXPECT_EQ(checker.check(request, "t", kNow, now).verdict, step.verdict)
          << c.name << ", request " << i;
    }
  }
}

TEST(PeerProof, ARepeatIsForgottenOnlyOnceItsProofHasExpired) {
  // The drift is given explicitly because the offsets of 30 and 61 s below are chosen around it.
  ProofChecker checker(keys(kKeyA), std::chrono::seconds(30));
  const std::string request = signedBy(kKeyA, "query id s 1 f", kNow);
  const auto start = ProofChecker::Clock::now();
  EXPECT_EQ(checker.check(request, "t", kNow, start).verdict, ProofVerdict::valid);
  // Up to the end of the drift the repeat is remembered; past it the proof itself is too old.
  EXPECT_EQ(checker.check(request, "t", kNow + 30, start + std::chrono::seconds(30)).verdict,
            ProofVerdict::replayed);
  // Both clocks must move by the same amount: the wall clock ages the proof, the monotonic one
  // ages the checker's memory of it.
  EXPECT_EQ(checker.check(request, "t", kNow + 61, start + std::chrono::seconds(61)).verdict,
            ProofVerdict::expired);
}

}  // namespace
}  // namespace query
