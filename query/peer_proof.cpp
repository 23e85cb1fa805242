// Signing and checking forwarded queries. The tag covers a version line, the time and the
// request line, so that a proof is good for one line at one time only; its repeats are told
// apart by the tag of the line without its mark, so a request made again at another time is
// still a repeat.
#include "query/peer_proof.hpp"

#include <charconv>
#include <cstdlib>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "query/resend.hpp"
#include "query/twin.hpp"
#include "text/fields.hpp"

namespace query {
namespace {

// The two leads differ within their common length, so a proof's tag and a repeat's tag never cover
// the same bytes under one key.
constexpr std::string_view kTagged = "peer proof 1\n";
constexpr std::string_view kRepeatTagged = "peer proof repeat 1\n";
constexpr char kHex[] = "0123456789abcdef";

// Cuts white space from the end only; the result still points into the caller's buffer and is
// empty when the text is all space.
std::string_view trimmedEnd(std::string_view text) {
  while (!text.empty() && text::isAsciiSpace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Where the last field of `text` (which ends in no space) starts.
std::size_t lastFieldAt(std::string_view text) {
  // Walks back to the nearest space; with a single field or empty text it ends at 0, so the
  // caller's substr stays in range.
  std::size_t at = text.size();
  while (at > 0 && !text::isAsciiSpace(static_cast<unsigned char>(text[at - 1]))) --at;
  return at;
}

// Time 1700 and line "a b" are tagged as "peer proof 1\n1700\na b". The newline after the digits
// fixes where the time ends, so no other pair of time and line gives the same message.
base::MacTag tagOf(const base::MacKey& key, std::string_view line, std::int64_t unixSeconds) {
  std::string message(kTagged);
  message.append(std::to_string(unixSeconds)).append("\n").append(line);
  return key.tag(message);
}

// Capitals are refused with -1, as proofField writes lower case only.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A proof field read: its time and tag.
struct Proof {
  std::int64_t seconds = 0;
  std::array<unsigned char, kProofTagBytes> tag{};
};

// The field must already start with kProofPrefix, which judge checks before calling; the prefix is
// removed here unseen.
std::optional<Proof> parseProof(std::string_view field) {
  field.remove_prefix(kProofPrefix.size());
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Proof proof;
  const std::string_view digits = field.substr(0, colon);
  // from_chars reports a number too large through ec, stops early at a stray character ("12x"
  // leaves end short of the digits' end), and takes a minus sign, hence the three tests.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), proof.seconds);
  if (ec != std::errc() || end != digits.data() + digits.size() || proof.seconds < 0) {
    return std::nullopt;
  }
  const std::string_view hex = field.substr(colon + 1);
  // The exact length keeps both indexes of the loop below in range and refuses anything after the
  // tag.
  if (hex.size() != 2 * kProofTagBytes) return std::nullopt;
  for (std::size_t i = 0; i < kProofTagBytes; ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    proof.tag[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return proof;
}

// The form of a signed line: its sixth field, when it is a mark of its flood's id.
enum class Form { plain, resend, twin };
// The view points into the line given to shapeOf and must not outlive it.
struct Shape {
  Form form = Form::plain;
  std::string_view original;  // the line without its mark
};

// A mark counts only as the sixth field of a line whose second field is not "0"; any other line is
// plain and is its own original.
Shape shapeOf(std::string_view line) {
  std::array<std::string_view, 7> fields;
  const std::size_t count = text::splitFields(line, fields);
  Shape shape{Form::plain, line};
  if (count < 6 || fields[1] == "0") return shape;
  if (fields[5] == kResendMark) {
    shape.form = Form::resend;
  } else if (fields[5] == kTwinMark) {
    shape.form = Form::twin;
  } else {
    return shape;
  }
  // The sixth field is a view into the line, so the pointer difference is its offset; the mark and
  // what follows it go, then the space before it.
  shape.original =
      trimmedEnd(line.substr(0, static_cast<std::size_t>(fields[5].data() - line.data())));
  return shape;
}

// Wall-clock time, since it is compared with times written by other servers.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Indexed by the value of ProofVerdict, so the order must be the enumerators' own; the assertion
// below catches a missing name but not a swapped one.
constexpr std::string_view kVerdictNames[] = {"none", "valid", "forged", "expired", "replayed"};
static_assert(std::size(kVerdictNames) == static_cast<std::size_t>(ProofVerdict::count));

}  // namespace

std::string_view proofVerdictName(ProofVerdict verdict) noexcept {
  const auto i = static_cast<std::size_t>(verdict);
  return i < std::size(kVerdictNames) ? kVerdictNames[i] : "other";
}

// The signing key is required and the accepted one optional, but a path given for the latter must
// be readable too: either failure is returned with its path in front, and no keys.
base::Result<std::shared_ptr<const PeerKeys>> readPeerKeys(
    const std::string& signingPath, const std::optional<std::string>& acceptedPath) {
  const auto read = [](const std::string& path) {
    return base::readSecretFile(path, base::kPeerKeyMinBytes, base::kPeerKeyMaxBytes);
  };
  const auto named = [](const std::string& path, const base::Failure& failure) {
    base::Failure out = failure;
    out.reason = path + ": " + failure.message();
    return out;
  };
  base::Result<base::MacKey> signing = read(signingPath);
  if (!signing) return named(signingPath, signing.failure());
  auto keys = std::make_shared<PeerKeys>(PeerKeys{std::move(*signing), std::nullopt});
  if (acceptedPath) {
    base::Result<base::MacKey> accepted = read(*acceptedPath);
    if (!accepted) return named(*acceptedPath, accepted.failure());
    keys->accepted = std::move(*accepted);
  }
  return std::shared_ptr<const PeerKeys>(std::move(keys));
}

// The writing side of parseProof: prefix, decimal seconds, a colon, then two hex digits for each
// of the tag's first kProofTagBytes bytes. A byte of 163 is written "a3" and read back as 10 * 16
// + 3.
std::string proofField(const base::MacKey& key, std::string_view line, std::int64_t unixSeconds) {
  const base::MacTag tag = tagOf(key, line, unixSeconds);
  std::string field(kProofPrefix);
  field.append(std::to_string(unixSeconds)).append(":");
  for (std::size_t i = 0; i < kProofTagBytes; ++i) {
    field.push_back(kHex[tag[i] >> 4]);
    field.push_back(kHex[tag[i] & 15]);
  }
  return field;
}

std::string ProofSigner::sign(std::string_view line) const { return sign(line, unixNow()); }

// The line must not end in white space: judge trims what stands before the proof, so a tag made
// over a trailing space or newline would match no key there.
std::string ProofSigner::sign(std::string_view line, std::int64_t unixSeconds) const {
  std::string out(line);
  const std::string field = proofField(keys_->signing, line, unixSeconds);
  // Past the one read of a request the proof would be cut off: the line goes unsigned.
  if (out.size() + 1 + field.size() > base::kReadBufferSize) return out;
  out.append(" ").append(field);
  // Counts signed lines only, not those returned unsigned above; relaxed order is enough as no
  // other data depends on it.
  signed_.fetch_add(1, std::memory_order_relaxed);
  return out;
}

ProofChecker::ProofChecker(std::shared_ptr<const PeerKeys> keys, std::chrono::seconds drift,
                           std::size_t capacity)
    : keys_(std::move(keys)),
      drift_(drift),
      // A proof is taken up to `drift` ahead of this clock and until `drift` behind it.
      taken_(capacity, 2 * drift + std::chrono::seconds(1),
             capacity * (kProofTagBytes + sizeof(Taken) + 160)) {}

ProofCheck ProofChecker::check(std::string_view request, std::string_view from) {
  return check(request, from, unixNow(), Clock::now());
}

// Every request is counted under its verdict, one without a proof included; only refusals go on to
// report.
ProofCheck ProofChecker::check(std::string_view request, std::string_view from,
                               std::int64_t unixSeconds, Clock::time_point now) {
  const ProofCheck result = judge(request, unixSeconds, now);
  counts_[static_cast<unsigned>(result.verdict)].fetch_add(1, std::memory_order_relaxed);
  if (result.refused()) report(result, from, now);
  return result;
}

// The verdict starts as none, becomes forged once a proof field is seen, and improves only as
// tests pass. The tag is tested before the time, so expired and replayed are said only of requests
// signed with a known key.
ProofCheck ProofChecker::judge(std::string_view request, std::int64_t unixSeconds,
                               Clock::time_point now) {
  const std::string_view text = trimmedEnd(request);
  const std::size_t at = lastFieldAt(text);
  const std::string_view field = text.substr(at);
  ProofCheck result;
  if (!field.starts_with(kProofPrefix)) return result;
  result.verdict = ProofVerdict::forged;
  const std::optional<Proof> proof = parseProof(field);
  if (!proof) return result;
  const std::string_view line = trimmedEnd(text.substr(0, at));
  const base::MacKey* matched = nullptr;
  for (const base::MacKey* key : {&keys_->signing, keys_->accepted ? &*keys_->accepted : nullptr}) {
    if (key == nullptr) continue;
    // The tag is made with the time the proof claims, so changing that time breaks the match.
    const base::MacTag tag = tagOf(*key, line, proof->seconds);
    if (base::sameTag(tag.data(), proof->tag.data(), kProofTagBytes)) {
      matched = key;
      break;
    }
  }
  if (matched == nullptr) return result;
  // Positive when the signer's clock is ahead. With a drift of 30, a proof of 1000 is still taken
  // at 1030 (-30) and expired at 1031 (-31).
  result.aheadSeconds = proof->seconds - unixSeconds;
  if (result.aheadSeconds > drift_.count() || -result.aheadSeconds > drift_.count()) {
    result.verdict = ProofVerdict::expired;
    return result;
  }
  // A repeat is judged by the line without its mark, under the key that made it.
  const Shape shape = shapeOf(line);
  std::string message(kRepeatTagged);
  message.append(shape.original);
  const base::MacTag repeatTag = matched->tag(message);
  const std::string_view key(reinterpret_cast<const char*>(repeatTag.data()), kProofTagBytes);
  // Held from the look-up to the increment, so that two threads bringing the same request cannot
  // both find it new. The tags are computed before it, outside the lock.
  std::lock_guard lock(mu_);
  // Old entries go first, so that one past its time is not found below and taken for a repeat.
  taken_.expire(now);
  Taken* taken = taken_.find(key);
  if (taken == nullptr) {
    taken_.insert(key, Taken{}, kProofTagBytes + sizeof(Taken) + 160, now);
    taken = taken_.find(key);
  }
  // Each form has its own count in the one entry: after a plain request its resend is still valid,
  // while a second plain one is replayed.
  std::uint8_t& count = shape.form == Form::resend ? taken->resends
                        : shape.form == Form::twin ? taken->twins
                                                   : taken->plain;
  const std::uint8_t allowed = shape.form == Form::twin ? 2 : 1;
  if (count >= allowed) {
    result.verdict = ProofVerdict::replayed;
    return result;
  }
  // Reached only below the limit, so refused repeats leave the count as it is and it cannot wrap.
  ++count;
  result.verdict = ProofVerdict::valid;
  return result;
}

// Prints at most one line per verdict in each kRefusalReportInterval, so a flood of refusals does
// not flood the log; each verdict has its own timer, so one kind does not silence another.
void ProofChecker::report(const ProofCheck& check, std::string_view from, Clock::time_point now) {
  const auto index = static_cast<unsigned>(check.verdict);
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep after = reportAfter_[index].load(std::memory_order_relaxed);
  if (at < after) return;
  const Clock::rep next =
      at + std::chrono::duration_cast<Clock::duration>(base::kRefusalReportInterval).count();
  // Threads that read the same old time race here and one wins; the text is built only after that,
  // so the others pay nothing for it.
  if (!reportAfter_[index].compare_exchange_strong(after, next)) return;  // another reports
  std::string why;
  switch (check.verdict) {
    case ProofVerdict::expired: {
      const std::int64_t apart = check.aheadSeconds < 0 ? -check.aheadSeconds : check.aheadSeconds;
      why.append("signed ").append(std::to_string(apart)).append(" s ");
      why.append(check.aheadSeconds < 0 ? "behind" : "ahead of");
      why.append(" this server's clock, past the ").append(std::to_string(drift_.count()));
      why.append(" s of drift allowed (is a clock out of step?)");
      break;
    }
    case ProofVerdict::replayed:
      why = "a repeat of a signed request already taken";
      break;
    // Forged lands here, for a proof that could not be parsed as well as for one whose tag matched
    // no key.
    default:
      why = "the proof matches no key of this server";
      break;
  }
  // The 10 s is literal text, not derived from kRefusalReportInterval, so a change of the interval
  // needs one here too.
  base::printErr({"peer proof (", proofVerdictName(check.verdict), ") from ", from, ": ", why,
                  "; refused, more of these in the next 10 s are only counted\n"});
}

std::string proofExposition(const ProofChecker& checker, const ProofSigner& signer) {
  std::string out;
  base::metrics::appendHeader(out, "p2p_peer_proofs_total", "counter",
                              "Query requests by what their peer proof is worth.");
  // Running to ProofVerdict::count gives each verdict a series even at zero. The counters are read
  // one by one while checks may go on, so they are not a snapshot of one moment.
  for (unsigned i = 0; i < static_cast<unsigned>(ProofVerdict::count); ++i) {
    const auto verdict = static_cast<ProofVerdict>(i);
    out.append("p2p_peer_proofs_total{verdict=\"").append(proofVerdictName(verdict)).append("\"} ");
    out.append(std::to_string(checker.count(verdict))).append("\n");
  }
  base::metrics::appendSingle(out, "p2p_peer_requests_signed_total", "counter",
                              "Forwarded queries sent with a peer proof.",
                              static_cast<std::int64_t>(signer.signedCount()));
  return out;
}

}  // namespace query
