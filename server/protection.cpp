// The guard's checks come before the change they protect, and the places a registration
// needs are taken before the table is touched and given back when it did not enter the
// node, so that a bound holds exactly however many requests race for the last place.
#include "server/protection.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "text/address.hpp"
#include "text/request_log.hpp"

namespace server {
namespace {

// By Refusal: the label of its metric and its reply (none for a flood over its rate).
struct RefusalText {
  std::string_view name;
  std::string_view reply;
};
// Rows stand in the order of Refusal, whose value is the index into this table: a new reason needs
// its row at the same position.
constexpr RefusalText kRefusalTexts[] = {
    {"owner", "refused: not the node's address"},
    {"nodes", "refused: node table full"},
    {"files_per_node", "refused: too many files for node"},
    {"nodes_per_address", "refused: too many nodes for address"},
    {"request_rate", "refused: too many requests"},
    {"flood_rate", {}},
    {"nodes_per_prefix", "refused: too many nodes for prefix"},
    {"request_rate_per_prefix", "refused: too many requests"},
    {"flood_rate_per_prefix", {}},
    {"flood_rate_total", {}},
    {"bad_port", "refused: bad port"},
    {"bad_address", "refused: bad address"},
};
// This catches a missing or surplus row, but not two rows in the wrong order.
static_assert(std::size(kRefusalTexts) == static_cast<std::size_t>(Refusal::count));

}  // namespace

// A value past the last reason, Refusal::count included, gives "other" instead of reading beyond
// the table.
std::string_view refusalName(Refusal reason) noexcept {
  const auto i = static_cast<std::size_t>(reason);
  return i < std::size(kRefusalTexts) ? kRefusalTexts[i].name : "other";
}

std::string_view refusalReply(Refusal reason) noexcept {
  const auto i = static_cast<std::size_t>(reason);
  return i < std::size(kRefusalTexts) ? kRefusalTexts[i].reply : std::string_view();
}

// Refills for the time since the last call, then spends one token if a whole one is there. With a
// rate of 4, four calls at the same instant pass and the fifth fails; 0.25 s later one token is
// back. A rate of 0 refuses every call. The fields are plain, so callers hold the lock that guards
// the bucket.
bool TokenBucket::take(std::uint64_t rate, Clock::time_point now) noexcept {
  const double capacity = static_cast<double>(rate);
  if (tokens_ < 0) {
    tokens_ = capacity;
  } else {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    if (seconds > 0) tokens_ = std::min(capacity, tokens_ + seconds * capacity);
  }
  // The clock only moves forward here: a caller that read its time earlier but got the lock later
  // adds nothing, and cannot make the same stretch of time count twice.
  last_ = std::max(last_, now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::size_t AddressTable::Hash::operator()(const text::IpAddress& a) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
}

text::IpAddress prefixOf(const text::IpAddress& address, unsigned v4Bits, unsigned v6Bits) {
  // An IPv4 address is the last 32 of the 128 bits of its mapped form.
  const unsigned bits = std::min(128u, address.isV4() ? 96 + std::min(v4Bits, 32u) : v6Bits);
  text::IpAddress out = address;
  for (unsigned i = 0; i < out.bytes.size(); ++i) {
    const unsigned kept = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
    out.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> kept);
  }
  return out;
}

bool validPort(std::string_view port) noexcept {
  // Five digits at most keep the sum below 100000, so it cannot overflow. Refusing a leading zero
  // also refuses "0" itself.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool validHostName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    // Without a further dot, find gives npos, which is cut to the end of the name, so the last
    // label is checked like the others. A name ending in a dot leaves an empty last label and is
    // refused.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') return false;
    }
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

// The capacity is divided evenly and rounded down: 1000 gives 62 in each of the 16 stripes, 992 in
// all. The minimum of one keeps find() from asking an empty list for its last entry.
AddressTable::AddressTable(std::size_t capacity)
    : perStripe_(std::max<std::size_t>(1, capacity / kStripes)) {}

AddressTable::Stripe& AddressTable::stripeOf(const text::IpAddress& address) noexcept {
  // The hash's low bits pick the stripe, the map inside uses all of them.
  return stripes_[Hash{}(address) % kStripes];
}

// Needs the stripe's lock, and the reference it returns is good only while that is held, since a
// later call may reuse the entry for another address.
AddressState& AddressTable::find(Stripe& stripe, const text::IpAddress& address) {
  if (auto it = stripe.at.find(address); it != stripe.at.end()) {
    // Splicing moves the list node without copying it, so the iterators kept in the map stay
    // valid.
    stripe.order.splice(stripe.order.begin(), stripe.order, it->second);
    return it->second->second;
  }
  if (stripe.order.size() >= perStripe_) {
    // Reuse the least recently seen entry's memory for the new address.
    stripe.at.erase(stripe.order.back().first);
    stripe.order.splice(stripe.order.begin(), stripe.order, std::prev(stripe.order.end()));
    stripe.order.front() = {address, AddressState{}};
  } else {
    stripe.order.emplace_front(address, AddressState{});
    size_.fetch_add(1, std::memory_order_relaxed);
  }
  stripe.at.emplace(address, stripe.order.begin());
  return stripe.order.front().second;
}

namespace {

// The addresses `host` names: itself when it is one, else what the resolver gives.
void addAddressesOf(std::string_view host, std::vector<text::IpAddress>& out) {
  if (const std::optional<text::IpAddress> address = text::parseIp(host)) {
    out.push_back(*address);
    return;
  }
  addrinfo hints{};
  // Asking for one socket type keeps the resolver from listing the same address once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  // A name that does not resolve adds no address and is not reported to the caller. The lookup
  // blocks until the resolver answers.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto address = text::ipOf(a->ai_addr, a->ai_addrlen)) out.push_back(*address);
  }
}

}  // namespace

std::optional<ProtectionSettings> protectionSettings(
    const std::optional<Owners>& owners, const std::optional<std::vector<std::string>>& trusted,
    const std::optional<Limits>& limits, const std::vector<std::string>& peers) {
  // Peers alone do not bring a guard into being; they only matter to protections that are set.
  if (!owners && !trusted && !limits) return std::nullopt;
  ProtectionSettings settings;
  settings.owners = owners;
  for (const std::string& range : trusted.value_or(std::vector<std::string>{})) {
    // The configuration reader let only ranges through.
    if (auto parsed = text::parseIpRange(range)) settings.trusted.push_back(*parsed);
  }
  settings.limits = limits.value_or(Limits{});
  settings.forwards = !peers.empty();
  for (const std::string& peer : peers) {
    if (const auto split = text::splitHostPort(peer)) addAddressesOf(split->host, settings.peers);
  }
  return settings;
}

// The tables take their capacity from settings_, not from the parameter, which has been moved from
// by then. This relies on settings_ being declared before them in the class.
Guard::Guard(ProtectionSettings settings)
    : settings_(std::move(settings)),
      addresses_(settings_.addressCapacity),
      prefixes_(settings_.addressCapacity) {}

bool Guard::trusted(const Address& address) const {
  if (!address) return false;
  return std::any_of(settings_.trusted.begin(), settings_.trusted.end(),
                     [&](const text::IpRange& range) { return range.contains(*address); });
}

// A client of unknown address matches no peer. The configured list is fixed after the start, while
// the discovered one is replaced as a whole by setDiscoveredPeers().
bool Guard::knownPeer(const Address& address) const {
  if (!address) return false;
  const auto has = [&](const std::vector<text::IpAddress>& peers) {
    return std::find(peers.begin(), peers.end(), *address) != peers.end();
  };
  return has(settings_.peers) || has(*discoveredPeers_.load());
}

void Guard::setDiscoveredPeers(const std::vector<std::string>& peers) {
  std::vector<text::IpAddress> addresses;
  for (const std::string& peer : peers) {
    const auto split = text::splitHostPort(peer);
    if (!split) continue;
    // Only literal addresses count here: unlike the configured peers, a name is skipped and not
    // looked up.
    if (const std::optional<text::IpAddress> address = text::parseIp(split->host)) {
      addresses.push_back(*address);
    }
  }
  // The list is complete before it is published, so readers see either the old peers or the new
  // ones and never a partly filled list. An empty argument clears the discovered peers.
  discoveredPeers_.store(
      std::make_shared<const std::vector<text::IpAddress>>(std::move(addresses)));
}

bool Guard::exemptFromRates(const Client& client) const {
  return trusted(client.address) || isPeer(client);
}

bool Guard::isPeer(const Client& client) const {
  const PeerRule rule = settings_.peerRule;
  // Under PeerRule::address a signature counts for nothing, under signedOnly the address counts
  // for nothing, and under signedOrAddress a request without a valid proof still falls through to
  // its address.
  if (rule != PeerRule::address && client.signedByPeer) return true;
  if (rule == PeerRule::signedOnly) return false;
  return knownPeer(client.address);
}

bool Guard::mayChange(const Address& client, std::string_view nodeIp) const {
  if (!settings_.owners) return true;
  // A node registered under a host name parses to no address, so with ownership on only a trusted
  // client may change it. A client of unknown address never equals an owner.
  const std::optional<text::IpAddress> owner = text::parseIp(nodeIp);
  if (owner && client == owner) return true;
  return trusted(client);
}

std::optional<Refusal> Guard::requestRefusal(const Client& client, Clock::time_point now) {
  const Limits& l = settings_.limits;
  if (!client.address || exemptFromRates(client)) return std::nullopt;
  if (l.request_rate && !addresses_.visit(*client.address, [&](AddressState& state) {
        return state.requests.take(*l.request_rate, now);
      })) {
    return Refusal::requestRate;
  }
  // The address's token is already spent here, so a request refused for its prefix still uses up
  // some of its own address's rate.
  if (l.request_rate_per_prefix && !prefixes_.visit(prefix(*client.address), [&](AddressState& s) {
        return s.requests.take(*l.request_rate_per_prefix, now);
      })) {
    return Refusal::requestRatePerPrefix;
  }
  return std::nullopt;
}

std::optional<Refusal> Guard::floodRefusal(const Client& client, Clock::time_point now) {
  const Limits& l = settings_.limits;
  if (!settings_.forwards || exemptFromRates(client)) return std::nullopt;
  // A client of unknown address has no bucket of its own, but its floods still draw on the
  // server's total below.
  if (client.address) {
    if (l.flood_rate && !addresses_.visit(*client.address, [&](AddressState& state) {
          return state.floods.take(*l.flood_rate, now);
        })) {
      return Refusal::floodRate;
    }
    if (l.flood_rate_per_prefix && !prefixes_.visit(prefix(*client.address), [&](AddressState& s) {
          return s.floods.take(*l.flood_rate_per_prefix, now);
        })) {
      return Refusal::floodRatePerPrefix;
    }
  }
  // The total comes last so that a client past its own or its prefix's rate takes nothing from the
  // budget all clients share.
  if (l.flood_rate_total) {
    std::lock_guard lock(totalMu_);
    if (!floodsTotal_.take(*l.flood_rate_total, now)) return Refusal::floodRateTotal;
  }
  return std::nullopt;
}

text::IpAddress Guard::prefix(const text::IpAddress& address) const {
  const Limits& l = settings_.limits;
  return prefixOf(address, static_cast<unsigned>(l.prefix_v4.value_or(24)),
                  static_cast<unsigned>(l.prefix_v6.value_or(64)));
}

// Empty means the node counts toward the table's bound only, as for a trusted client. The answer
// depends only on the client and the constant settings, so reserveNode() and judge() get the same
// one for the same change.
Guard::Address Guard::countedFor(const Address& client) const {
  const Limits& l = settings_.limits;
  if ((!l.nodes_per_address && !l.nodes_per_prefix) || !client || trusted(client)) {
    return std::nullopt;
  }
  return client;
}

namespace {

std::uint64_t countOf(
    const std::unordered_map<text::IpAddress, std::uint64_t, AddressTable::Hash>& counts,
    const text::IpAddress& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// One place given back; the entry goes with the last.
void release(std::unordered_map<text::IpAddress, std::uint64_t, AddressTable::Hash>& counts,
             const text::IpAddress& key) {
  const auto it = counts.find(key);
  // A key without an entry is left alone, so a count cannot wrap below zero.
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

// Checks no bound, so restore() may bring the counts above a limit that was lowered; reserveNode()
// then refuses new nodes until enough are removed.
void Guard::countNode(const Address& countedFor) {
  ++nodes_;
  if (!countedFor) return;
  if (settings_.limits.nodes_per_address) ++nodesByAddress_[*countedFor];
  if (settings_.limits.nodes_per_prefix) ++nodesByPrefix_[prefix(*countedFor)];
}

std::optional<Refusal> Guard::reserveNode(const Address& client) {
  const Limits& l = settings_.limits;
  const Address address = countedFor(client);
  // One lock spans the checks and the counting, so two requests cannot both take the last place.
  // All bounds are checked before anything is counted, so a refusal leaves nothing to undo. With a
  // bound of 2, a count of 2 refuses the third node.
  std::lock_guard lock(countsMu_);
  if (address) {
    if (l.nodes_per_address && countOf(nodesByAddress_, *address) >= *l.nodes_per_address) {
      return Refusal::nodesPerAddress;
    }
    if (l.nodes_per_prefix && countOf(nodesByPrefix_, prefix(*address)) >= *l.nodes_per_prefix) {
      return Refusal::nodesPerPrefix;
    }
  }
  if (l.nodes && nodes_ >= *l.nodes) return Refusal::nodes;
  countNode(address);
  return std::nullopt;
}

void Guard::releaseNode(const Address& countedFor) {
  std::lock_guard lock(countsMu_);
  if (nodes_ > 0) --nodes_;
  if (!countedFor) return;
  if (settings_.limits.nodes_per_address) release(nodesByAddress_, *countedFor);
  if (settings_.limits.nodes_per_prefix) release(nodesByPrefix_, prefix(*countedFor));
}

std::uint64_t Guard::nodesCountedFor(const text::IpAddress& address) const {
  std::lock_guard lock(countsMu_);
  return countOf(nodesByAddress_, address);
}

std::uint64_t Guard::nodesCountedForPrefix(const text::IpAddress& address) const {
  std::lock_guard lock(countsMu_);
  return countOf(nodesByPrefix_, prefix(address));
}

std::optional<Refusal> Guard::badField(const nodes::Change& change) const {
  // The address is checked before the port, so a registration with both wrong is refused as
  // bad_address.
  if (!text::parseIp(change.ip) && !(trusted(change.client) && validHostName(change.ip))) {
    return Refusal::badAddress;
  }
  if (!validPort(change.port)) return Refusal::badPort;
  return std::nullopt;
}

std::size_t Guard::filesPerNode() const noexcept {
  const std::optional<std::uint64_t> bound = settings_.limits.files_per_node;
  return bound ? static_cast<std::size_t>(*bound) : std::numeric_limits<std::size_t>::max();
}

// An empty result lets the change through. Reserving is the last step that can refuse a
// registration, so the earlier refusals hold no place that would need giving back.
std::optional<unsigned> Guard::judge(nodes::Change& change,
                                     const std::optional<nodes::NodeFacts>& node) {
  using Kind = nodes::Change::Kind;
  const auto refusal = [](Refusal reason) { return static_cast<unsigned>(reason); };
  if (change.kind == Kind::registerNode) {
    if (!mayChange(change.client, change.ip)) return refusal(Refusal::owner);
    if (const std::optional<Refusal> bad = badField(change)) return refusal(*bad);
    // A node that is there already takes no new place: it is registered as before.
    if (node) return std::nullopt;
    if (const std::optional<Refusal> bound = reserveNode(change.client)) return refusal(*bound);
    // Kept with the change so that settle() releases the same counts that were raised, even though
    // it sees neither the lookup nor the client's standing again.
    change.countedFor = countedFor(change.client);
    change.holdsPlace = true;
    return std::nullopt;
  }
  // A change naming a node that is not there has no owner to check and is not refused here.
  if (node && !mayChange(change.client, node->ip)) return refusal(Refusal::owner);
  if (change.kind == Kind::add) change.maxFiles = filesPerNode();
  return std::nullopt;
}

void Guard::settle(const nodes::Change& change, bool entered, const nodes::Node* removed) {
  if (change.holdsPlace && !entered) releaseNode(change.countedFor);
  // The place freed is that of the address the node was registered from, not of the client
  // removing it, which may be a different, trusted one.
  if (removed != nullptr) releaseNode(removed->registeredFrom);
}

void Guard::restore(const nodes::NodeTable& table) {
  // Held for the whole walk, because countNode() expects its caller to have the lock.
  std::lock_guard lock(countsMu_);
  table.forEachNode([this](const nodes::Node& node) { countNode(node.registeredFrom); });
}

std::optional<std::uint64_t> RefusalLog::admit(Refusal reason, Clock::time_point now,
                                               Clock::duration interval) noexcept {
  const auto i = static_cast<std::size_t>(reason);
  const Clock::rep at = now.time_since_epoch().count();
  // With an interval of 60, an entry at 100 silences the reason until 160: refusals at 120 and 150
  // are counted, and the one at 160 is logged and returns 2. With an interval of 0 the end equals
  // the start, so each refusal at the same or a later time is logged.
  if (at < quietUntil_[i]) {
    // The count stops at its largest value instead of wrapping to a small, misleading one.
    if (leftOut_[i] < std::numeric_limits<std::uint32_t>::max()) ++leftOut_[i];
    return std::nullopt;
  }
  const std::uint64_t leftOut = leftOut_[i];
  leftOut_[i] = 0;
  quietUntil_[i] = at + interval.count();
  return leftOut;
}

void Guard::refuse(Refusal reason, const Client& client, std::string_view what,
                   Clock::time_point now) {
  const auto index = static_cast<unsigned>(reason);
  refused_[index].fetch_add(1, std::memory_order_relaxed);
  const std::string_view name = refusalName(reason);
  std::optional<std::uint64_t> leftOut;
  if (client.address) {
    // This makes an entry for the address even when no rate is set. If the table later drops it,
    // the count of entries left out goes with it. Only the decision is made under the lock; the
    // formatting and printing happen after it is released.
    leftOut = addresses_.visit(*client.address, [&](AddressState& state) {
      return state.refusalLog.admit(reason, now, settings_.refusalLogInterval);
    });
  } else {
    // All clients without a known address share this one log, so one of them can silence the
    // entries of another for the same reason.
    std::lock_guard lock(unaddressedMu_);
    leftOut = unaddressed_.admit(reason, now, settings_.refusalLogInterval);
  }
  if (leftOut) {
    std::string request;
    text::appendFieldForLog(request, what, base::kLoggedRequestBytes);
    std::string count;
    if (*leftOut > 0) {
      count.append("(").append(std::to_string(*leftOut));
      count.append(" more from this address not logged since the last)");
    }
    if (count.empty()) {
      base::processLog().print({"Refused", name, "from", client.text, request});
    } else {
      base::processLog().print({"Refused", name, "from", client.text, request, count});
    }
  }

  const std::int64_t nowNs = now.time_since_epoch().count();
  // This limit is per reason across all clients, apart from the per-address one above. Of several
  // threads that read the same expired time, only the one whose exchange succeeds writes the line;
  // the others find the value changed and return.
  std::int64_t after = reportAfter_[index].load(std::memory_order_relaxed);
  const std::int64_t next =
      nowNs + std::chrono::duration_cast<Clock::duration>(base::kRefusalReportInterval).count();
  if (nowNs < after) return;
  if (!reportAfter_[index].compare_exchange_strong(after, next)) return;  // another reports
  base::printErr({"refused (", name, "): ", what, " from ", client.text,
                  "; more of these in the next 10 s are only counted\n"});
}

std::uint64_t Guard::refusals(Refusal reason) const noexcept {
  return refused_[static_cast<unsigned>(reason)].load(std::memory_order_relaxed);
}

std::string Guard::exposition() const {
  std::string out;
  base::metrics::appendHeader(out, "p2p_refusals_total", "counter",
                              "Requests refused by a protection, by reason.");
  // Every reason gets a line, also at 0, so a series exists before its first refusal. The counters
  // are read one by one while requests go on, so they are not a snapshot of a single moment.
  for (unsigned i = 0; i < static_cast<unsigned>(Refusal::count); ++i) {
    const auto reason = static_cast<Refusal>(i);
    out.append("p2p_refusals_total{reason=\"").append(refusalName(reason)).append("\"} ");
    out.append(std::to_string(refusals(reason))).append("\n");
  }
  base::metrics::appendSingle(out, "p2p_client_addresses", "gauge",
                              "Client addresses held by the per-address bounds.",
                              static_cast<std::int64_t>(addressesHeld()));
  return out;
}

}  // namespace server
