// The opt-in protections at work: who may change a node, the bounds on the node table and
// on each client address, and the refusals with their counts. Each is off unless the
// configuration names it; a server whose configuration names none has no Guard at all.
//
// The rates per address and per prefix (token buckets) live in tables of at most a fixed
// number of addresses (prefixes), split in stripes of their own lock, the least recently
// seen of a stripe dropped first, so that a spray of source addresses cannot grow them; one
// that was dropped starts afresh with full buckets. The nodes counted for each address and
// each prefix are taken from the node table instead: a count is kept exactly while the table
// holds a node counted for it, so none is ever dropped, and there are never more of them than
// nodes in the table.
//
// A prefix is the address's first prefix_v4 bits (24 unless set) for IPv4, its first
// prefix_v6 bits (64) for IPv6.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/limits.hpp"
#include "base/spin_mutex.hpp"
#include "base/swapped.hpp"
#include "index/change.hpp"
#include "index/nodes.hpp"
#include "server/protection_config.hpp"
#include "text/ip.hpp"

namespace server {

// Who sent a request, as the protections judge it and the log names it.
struct Client {
  std::optional<text::IpAddress> address;  // nothing when not known
  std::string_view text;                   // "127.0.0.1:5000", as "Client connected:" has it
  bool signedByPeer = false;               // a query whose peer proof holds (query/peer_proof.hpp)
};

// What makes a request a peer's for the rates and the seen ids: its source address being one
// of the peer list's (without a peer key), its proof (with one), or either (with one, while
// it is rolled out: peer_key_transition).
enum class PeerRule { address, signedOnly, signedOrAddress };

// Why a request was refused: the label of its metric, its reply, and the order in which the
// metrics page lists them.
enum class Refusal : unsigned {
  owner,
  nodes,
  filesPerNode,
  nodesPerAddress,
  requestRate,
  floodRate,
  nodesPerPrefix,
  requestRatePerPrefix,
  floodRatePerPrefix,
  floodRateTotal,
  badPort,
  badAddress,
  count,
};
std::string_view refusalName(Refusal reason) noexcept;  // "owner", "files_per_node", ...
// The reply to a refused request; empty for a flood over its rate, which is answered from
// the local index instead.
std::string_view refusalReply(Refusal reason) noexcept;

// A bucket of `rate` tokens a second holding at most `rate`, full at first.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes one token if there is one.
  bool take(std::uint64_t rate, Clock::time_point now) noexcept;

 private:
  double tokens_ = -1;  // below 0: never used, so full
  Clock::time_point last_{};
};

// What the log has said of one address's refusals: by reason, at most one entry in each
// interval, the refusals within it only counted.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a refusal for `reason` at `now` gets its entry, the last one for the reason being
  // `interval` old or older; if so, how many were left out since the last one (0 for the
  // first), and the next interval starts at `now`.
  std::optional<std::uint64_t> admit(Refusal reason, Clock::time_point now,
                                     Clock::duration interval) noexcept;

 private:
  static constexpr auto kReasons = static_cast<std::size_t>(Refusal::count);
  Clock::rep quietUntil_[kReasons] = {};  // the end of the last entry's interval
  std::uint32_t leftOut_[kReasons] = {};  // refusals within it, not logged
};

// What the table keeps of one client address (or prefix).
struct AddressState {
  TokenBucket requests;
  TokenBucket floods;
  RefusalLog refusalLog;
};

// The prefix of `address` with `v4Bits` leading bits for an IPv4 address, `v6Bits` for an
// IPv6 one, the bits past them cleared: 10.1.2.0 for 10.1.2.3 at 24.
text::IpAddress prefixOf(const text::IpAddress& address, unsigned v4Bits, unsigned v6Bits);

// Whether `port` is a register's port field as it should be: a number from 1 to 65535 in
// decimal digits, without a sign or leading zeros.
bool validPort(std::string_view port) noexcept;

// Whether `name` is a host name: dot-separated labels of letters, digits and hyphens, none
// empty or longer than 63 or starting or ending with a hyphen, 253 characters at most.
bool validHostName(std::string_view name) noexcept;

// At most `capacity` addresses, each stripe holding its share; every visit of an address
// makes it the most recently seen of its stripe.
class AddressTable {
 public:
  explicit AddressTable(std::size_t capacity = base::kClientAddressCapacity);

  // Calls `visit(state)` on the state of `address` (made, empty, when missing, after
  // dropping the least recently seen address of its stripe if the stripe is full) under the
  // stripe's lock, and returns what `visit` returns.
  template <typename Visit>
  auto visit(const text::IpAddress& address, Visit&& visit) {
    Stripe& stripe = stripeOf(address);
    std::lock_guard lock(stripe.mu);
    return visit(find(stripe, address));
  }

  // Addresses held now.
  std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }

 public:
  struct Hash {
    std::size_t operator()(const text::IpAddress& a) const noexcept;
  };

 private:
  using Order = std::list<std::pair<text::IpAddress, AddressState>>;  // most recent first
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    base::SpinMutex mu;
    Order order;                                                    // guarded by mu
    std::unordered_map<text::IpAddress, Order::iterator, Hash> at;  // guarded by mu
  };
  Stripe& stripeOf(const text::IpAddress& address) noexcept;
  AddressState& find(Stripe& stripe, const text::IpAddress& address);

  std::size_t perStripe_;
  std::atomic<std::size_t> size_{0};
  Stripe stripes_[kStripes];
};

// What the guard is told at start.
struct ProtectionSettings {
  std::optional<Owners> owners;
  std::vector<text::IpRange> trusted;
  Limits limits;
  std::vector<text::IpAddress> peers;  // the configured peers' addresses: no rate for them, and
                                       // their copies of a flood are a peer's (isPeer)
  bool forwards = false;               // whether there are peers to forward floods to
  PeerRule peerRule = PeerRule::address;
  std::size_t addressCapacity = base::kClientAddressCapacity;
  // At most one Refused entry per reason and address in this long (0: every one).
  std::chrono::steady_clock::duration refusalLogInterval = base::kRefusalLogInterval;
};

// The settings of `owners`, `trusted` and `limits` as the guard takes them, with the
// addresses of `peers` ("host:port" each; a name is looked up once, now): nothing when none
// of the three is set.
std::optional<ProtectionSettings> protectionSettings(
    const std::optional<Owners>& owners, const std::optional<std::vector<std::string>>& trusted,
    const std::optional<Limits>& limits, const std::vector<std::string>& peers);

// The protections of the node table judge every change of it, on the one write path
// (nodes::makeChange without a store, the store's writer with one): ownership, the bound
// on the table, on each address's nodes and on each node's files. The rates are judged
// when a request arrives.
class Guard final : public nodes::ChangeJudge {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Guard(ProtectionSettings settings);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Which rate a request from `client` is past: its address's request rate, else its
  // prefix's; nothing for a peer, a trusted address, or when no rate is set. A request
  // refused by its address's rate takes nothing from its prefix's.
  std::optional<Refusal> requestRefusal(const Client& client, Clock::time_point now = Clock::now());
  bool admitRequest(const Client& client, Clock::time_point now = Clock::now()) {
    return !requestRefusal(client, now);
  }

  // Which rate a flood `client` would start now (a query this server would forward) is
  // past: its address's flood rate, else its prefix's, else the server's flood_rate_total,
  // which counts every flood started on behalf of a client, under the server's id or one the
  // client chose. Nothing for a peer's copy, a trusted address, no rate set, or no peers.
  std::optional<Refusal> floodRefusal(const Client& client, Clock::time_point now = Clock::now());
  bool admitFlood(const Client& client, Clock::time_point now = Clock::now()) {
    return !floodRefusal(client, now);
  }

  // Whether `client` is a peer by the peer rule: has the address of a configured peer or of
  // one found by name, or sent a signed request, or either.
  bool isPeer(const Client& client) const;

  // Makes the addresses of `peers` ("ADDRESS:PORT" each, as found by name) peers beside the
  // configured ones, in place of those given before. Thread-safe.
  void setDiscoveredPeers(const std::vector<std::string>& peers);

  // A change from change.client, with its reason a Refusal: one of a node whose IP field is
  // not the client's address (unless trusted) when ownership is on, a registration whose
  // port is not a number from 1 to 65535 or whose IP is neither an address nor (from a
  // trusted address) a host name, and a registration of a new node past the table's bound,
  // its address's or its prefix's. A registration let through takes a place in each, which
  // settle() gives back when it entered no node; an "add" is held to the bound on files.
  std::optional<unsigned> judge(nodes::Change& change,
                                const std::optional<nodes::NodeFacts>& node) override;
  void settle(const nodes::Change& change, bool entered, const nodes::Node* removed) override;

  // Counts the nodes of a table loaded from the store as registered through the guard:
  // each takes a place in the table's bound and in the bounds of the address it was
  // registered from and of its prefix. Before any change.
  void restore(const nodes::NodeTable& table);

  // Counts the refusal, logs it in print style unless one of the same reason from the same
  // address was logged in the last refusalLogInterval (the next entry then says how many
  // were left out), and writes it on standard error unless one of the same reason was
  // written in the last kRefusalReportInterval. `what` is the request as the entry names it
  // ("register 10.0.0.2:7000"), cut at kLoggedRequestBytes of its text.
  void refuse(Refusal reason, const Client& client, std::string_view what,
              Clock::time_point now = Clock::now());

  std::uint64_t refusals(Refusal reason) const noexcept;
  std::size_t addressesHeld() const noexcept { return addresses_.size(); }
  // The nodes counted now for `address` and for the prefix of `address`, by the bounds that
  // are set (0 when a bound is not set).
  std::uint64_t nodesCountedFor(const text::IpAddress& address) const;
  std::uint64_t nodesCountedForPrefix(const text::IpAddress& address) const;

  // The refusal counters and the size of the address table, in the Prometheus text format.
  std::string exposition() const;

 private:
  using Address = std::optional<text::IpAddress>;
  bool trusted(const Address& address) const;
  bool exemptFromRates(const Client& client) const;
  // Whether `address` is a peer's: configured, or found by name. Every exemption of a peer
  // asks this one function.
  bool knownPeer(const Address& address) const;
  bool mayChange(const Address& client, std::string_view nodeIp) const;
  std::optional<Refusal> badField(const nodes::Change& change) const;
  // Takes a place in the table and one in the address's and the prefix's counts, or says
  // which bound it would pass; releaseNode gives them back.
  std::optional<Refusal> reserveNode(const Address& client);
  void releaseNode(const Address& countedFor);
  void countNode(const Address& countedFor);  // needs countsMu_
  // The address a node registered now by `client` is counted for, if any.
  Address countedFor(const Address& client) const;
  text::IpAddress prefix(const text::IpAddress& address) const;
  std::size_t filesPerNode() const noexcept;  // the largest size when no bound is set

  using Counts = std::unordered_map<text::IpAddress, std::uint64_t, AddressTable::Hash>;
  const ProtectionSettings settings_;
  base::Swapped<std::vector<text::IpAddress>> discoveredPeers_{
      std::make_shared<const std::vector<text::IpAddress>>()};
  AddressTable addresses_;
  AddressTable prefixes_;  // by prefixOf: the rates per prefix
  base::SpinMutex totalMu_;
  TokenBucket floodsTotal_;  // guarded by totalMu_
  // The places taken: in the table, by address and by prefix (only with their bounds set),
  // an entry erased when its count comes back to 0. Guarded by countsMu_.
  mutable base::SpinMutex countsMu_;
  std::uint64_t nodes_ = 0;
  Counts nodesByAddress_;
  Counts nodesByPrefix_;
  std::atomic<std::uint64_t> refused_[static_cast<unsigned>(Refusal::count)] = {};
  std::atomic<std::int64_t> reportAfter_[static_cast<unsigned>(Refusal::count)] = {};
  std::mutex unaddressedMu_;
  RefusalLog unaddressed_;  // for clients of no known address; guarded by unaddressedMu_
};

}  // namespace server
