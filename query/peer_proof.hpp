// Proof that a forwarded query comes from a server of this network: a shared key (peer_key)
// signs the whole request line, its twin or resend mark included, with the time it was sent.
// The proof is one more field at the end of the line, "proof:SECONDS:TAG" (the Unix time in
// seconds, and the first 16 bytes of the HMAC-SHA256 in lowercase hex), where a server of an
// older build, or one that reads only the five fields of a query and its mark, ignores it.
//
// A checker takes a proof made with its signing key or with the one other key it accepts
// (during a rotation), whose time is within the drift it allows of its own clock, and which
// is no repeat beyond what the twin and resend forms allow: per original line, one plain copy,
// one resend and one twin pair. The signer and the checker are thread-safe.
#pragma once

// Asio's query() before the namespace query opens (see query/query_request.hpp).
#include <array>
#include <asio/query.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ageing_table.hpp"
#include "base/limits.hpp"
#include "base/mac.hpp"

namespace query {

inline constexpr std::string_view kProofPrefix = "proof:";
inline constexpr std::size_t kProofTagBytes = 16;

// The keys of a network, as this server holds them: the one it signs with, and one more it
// accepts while a new key is rolled out.
struct PeerKeys {
  base::MacKey signing;
  std::optional<base::MacKey> accepted;
};

// The keys in the files at `signingPath` and, when given, `acceptedPath`
// (base::readSecretFile): the failure names the file.
[[nodiscard]] base::Result<std::shared_ptr<const PeerKeys>> readPeerKeys(
    const std::string& signingPath, const std::optional<std::string>& acceptedPath);

// The proof field of `line` sent at `unixSeconds` under `key`.
std::string proofField(const base::MacKey& key, std::string_view line, std::int64_t unixSeconds);

class ProofSigner {
 public:
  explicit ProofSigner(std::shared_ptr<const PeerKeys> keys) : keys_(std::move(keys)) {}

  // `line`, a space and its proof made now (or at `unixSeconds`): the line as it goes to a
  // peer. A line whose proof would take it past the bytes a server reads of a request goes
  // without one, as it is.
  std::string sign(std::string_view line) const;
  std::string sign(std::string_view line, std::int64_t unixSeconds) const;

  std::uint64_t signedCount() const noexcept { return signed_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const PeerKeys> keys_;
  mutable std::atomic<std::uint64_t> signed_{0};
};

// What a request's proof is worth, in the order the metrics page lists them.
enum class ProofVerdict : unsigned { none, valid, forged, expired, replayed, count };
std::string_view proofVerdictName(ProofVerdict verdict) noexcept;  // "none", "valid", ...

struct ProofCheck {
  ProofVerdict verdict = ProofVerdict::none;
  std::int64_t aheadSeconds = 0;  // the proof's time less this server's clock (for expired)
  bool refused() const noexcept {
    return verdict != ProofVerdict::none && verdict != ProofVerdict::valid;
  }
};

class ProofChecker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProofChecker(std::shared_ptr<const PeerKeys> keys,
                        std::chrono::seconds drift = base::kPeerProofDrift,
                        std::size_t capacity = base::kPeerProofCapacity);
  ProofChecker(const ProofChecker&) = delete;
  ProofChecker& operator=(const ProofChecker&) = delete;

  // Judges the query request `request` as it was read, at `unixSeconds` on the wall clock
  // (`now` on the monotonic one): none when its last field is no proof, forged when the proof
  // is malformed or matches neither key, expired when its time is more than the drift away,
  // replayed when it repeats a request this checker took beyond what its form allows; else
  // valid, and the request is remembered. Each verdict is counted; a refusal is written on
  // standard error, as coming `from`, at most once per verdict in base::kRefusalReportInterval.
  ProofCheck check(std::string_view request, std::string_view from);
  ProofCheck check(std::string_view request, std::string_view from, std::int64_t unixSeconds,
                   Clock::time_point now);

  std::uint64_t count(ProofVerdict verdict) const noexcept {
    return counts_[static_cast<unsigned>(verdict)].load(std::memory_order_relaxed);
  }

 private:
  // The forms of one original line taken so far.
  struct Taken {
    std::uint8_t plain = 0;
    std::uint8_t resends = 0;
    std::uint8_t twins = 0;
  };
  ProofCheck judge(std::string_view request, std::int64_t unixSeconds, Clock::time_point now);
  void report(const ProofCheck& check, std::string_view from, Clock::time_point now);

  std::shared_ptr<const PeerKeys> keys_;
  const std::chrono::seconds drift_;
  std::mutex mu_;
  base::AgeingTable<Taken> taken_;  // by the tag of the original line; guarded by mu_
  static constexpr auto kVerdicts = static_cast<unsigned>(ProofVerdict::count);
  std::atomic<std::uint64_t> counts_[kVerdicts] = {};
  std::atomic<Clock::rep> reportAfter_[kVerdicts] = {};
};

// The proofs counted by `checker` and the queries signed by `signer`, in the Prometheus text
// format.
std::string proofExposition(const ProofChecker& checker, const ProofSigner& signer);

}  // namespace query
