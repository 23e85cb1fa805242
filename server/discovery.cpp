// Peers found by name. Each look-up (getaddrinfo) runs on a thread of its own, waited for at
// most kDiscoveryLookupLimit: getaddrinfo cannot be interrupted, so a thread that answers
// later finds nobody waiting and ends. The rest runs on the loop that handles the signals,
// so a reload and a look-up never meet.
#include "server/discovery.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/limits.hpp"
#include "base/log.hpp"
#include "server/server_metrics.hpp"

namespace server {
namespace {

// Turns the addresses behind one name into a short list of peers and passes it on whenever it
// changes. The run coroutine loops between lookUp and a timed wait; lookUp fetches the addresses
// on a helper thread, picks from them with choosePeers and gives the result to PeerSet, which
// merges it with the configured peers for the flooding, the summaries and the guard. The coroutine
// and the helper thread share only a Lookup, whose mutex guards its fields, including the pointer
// to the timer that ends the wait. A failed look-up leaves the earlier peers in use.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// "10.0.0.5:8001", "[fd00::5]:8001": as a peer of the list and the sender's address compare.
std::string endpointText(const asio::ip::address& address, const std::string& port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

// The address of an AF_INET or AF_INET6 socket address; nothing for another family.
std::optional<asio::ip::address> addressOf(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

// An IPv4-mapped IPv6 address as the IPv4 one, so that the two forms are one member.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The addresses `name` has for `port`, as getaddrinfo finds them: its status, 0 when it
// found some.
int lookUpAddresses(const std::string& name, const std::string& port,
                    std::vector<asio::ip::address>& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &list);
  if (status != 0) return status;
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (std::optional<asio::ip::address> address = addressOf(entry->ai_addr)) {
      found.push_back(*address);
    }
  }
  return 0;
}

}  // namespace

PeerDiscovery::~PeerDiscovery() {
  // A look-up's thread that outlives the loop must not post into it.
  if (!current_) return;
  // The thread reads timer and posts under this mutex, so either its post is already made or it
  // will see null and make none.
  std::lock_guard lock(current_->mutex);
  current_->timer = nullptr;
}

DiscoveredPeers choosePeers(std::vector<asio::ip::address> resolved,
                            const std::vector<asio::ip::address>& own, const std::string& port,
                            std::size_t degree) {
  // Mapped forms are converted before sorting because IPv4 addresses sort ahead of IPv6 ones, and
  // std::unique drops only neighbours that are equal.
  for (auto& address : resolved) address = plain(address);
  std::sort(resolved.begin(), resolved.end());
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
  DiscoveredPeers chosen;
  chosen.members = resolved.size();
  const auto isOwn = [&](const asio::ip::address& address) {
    return std::any_of(own.begin(), own.end(),
                       [&](const asio::ip::address& mine) { return plain(mine) == address; });
  };
  const auto self = std::find_if(resolved.begin(), resolved.end(), isOwn);
  const auto count = static_cast<std::ptrdiff_t>(resolved.size());
  std::vector<std::ptrdiff_t> taken;
  // Skips a position once degree is reached, when it is already taken, or when it is this server's
  // own. With 8 members, step 4 forward and step 4 back land on the same member, which is taken
  // once.
  const auto take = [&](std::ptrdiff_t at) {
    if (taken.size() >= degree) return;
    if (std::find(taken.begin(), taken.end(), at) != taken.end()) return;
    if (self != resolved.end() && at == self - resolved.begin()) return;
    taken.push_back(at);
  };
  if (self == resolved.end()) {
    for (std::ptrdiff_t at = 0; at < count; ++at) take(at);
  } else {
    const std::ptrdiff_t here = self - resolved.begin();
    // Doubling steps give near neighbours first, then chords across the ring. With 5 members, here
    // 0 and degree 4, step 1 takes positions 1 and 4, and step 2 takes 2 and 3. A lone member gets
    // no peers, since step 1 is not below count 1.
    for (std::ptrdiff_t step = 1; step < count && taken.size() < degree; step *= 2) {
      take((here + step) % count);
      // The remainder of a negative number is negative in C++, so count is added back: (0 - 1) % 5
      // is -1, which becomes 4.
      take(((here - step) % count + count) % count);
    }
  }
  for (const std::ptrdiff_t at : taken) {
    chosen.peers.push_back(endpointText(resolved[static_cast<std::size_t>(at)], port));
  }
  return chosen;
}

PeerSet::PeerSet(query::Flooding& flooding, Guard* guard, std::vector<std::string> configured,
                 query::ForwardingMode mode, query::Summaries* summaries)
    : flooding_(flooding),
      guard_(guard),
      summaries_(summaries),
      configured_(std::move(configured)),
      mode_(mode) {}

void PeerSet::setConfigured(std::vector<std::string> peers, query::ForwardingMode mode) {
  configured_ = std::move(peers);
  mode_ = mode;
  apply();
}

void PeerSet::setDiscovered(std::vector<std::string> peers) {
  // A periodic look-up that chooses the same peers stops here and leaves the flooding undisturbed.
  // The comparison includes order, which choosePeers keeps stable for the same members.
  if (peers == discovered_) return;
  discovered_ = std::move(peers);
  apply();
}

void PeerSet::apply() {
  std::vector<std::string> all = configured_;
  std::vector<std::string> found;
  // With A and B configured and B and C discovered, all becomes A, B, C and found is only C.
  // discovered_ still holds B, so B returns as a found peer if the configuration later drops it.
  // Matching is by text.
  for (const std::string& peer : discovered_) {
    if (std::find(all.begin(), all.end(), peer) != all.end()) continue;
    found.push_back(peer);
  }
  all.insert(all.end(), found.begin(), found.end());
  // The summaries read the list before it is moved into the flooding. The count passed there says
  // how many entries at the tail were found by name.
  if (summaries_ != nullptr) summaries_->setPeers(all);
  flooding_.reconfigure(std::move(all), mode_, found.size());
  if (guard_ != nullptr) guard_->setDiscoveredPeers(found);
}

PeerDiscovery::PeerDiscovery(std::optional<Discovery> settings, std::string ownPort, PeerSet& peers)
    : settings_(std::move(settings)), ownPort_(std::move(ownPort)), peers_(peers) {
  if (settings_) metrics::discoveryOn.store(true, std::memory_order_relaxed);
}

void PeerDiscovery::reconfigure(std::optional<Discovery> settings) {
  if (settings == settings_) return;
  settings_ = std::move(settings);
  // New settings are only stored here; the peers found earlier stay until a look-up with the new
  // settings succeeds.
  if (settings_) {
    metrics::discoveryOn.store(true, std::memory_order_relaxed);
    return;
  }
  // No name to look up any more: nothing found by it.
  failing_ = false;
  last_ = {};
  // Adding the negated value brings the gauge to zero.
  metrics::discoveryMembers.add(-metrics::discoveryMembers.value());
  metrics::discoveryPeers.add(-metrics::discoveryPeers.value());
  peers_.setDiscovered({});
}

void PeerDiscovery::lookUpNow() {
  // Cancelling completes the wait early and run goes round again. While a look-up is running wake_
  // is null and the call does nothing.
  if (wake_ != nullptr) wake_->cancel();
}

asio::awaitable<void> PeerDiscovery::run(const StopSignal& stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  // A stop is noticed only between rounds, so one requested during the wait takes effect when the
  // timer ends or lookUpNow() cancels it.
  while (!stop.requested()) {
    std::chrono::seconds every = base::kDiscoveryIdleWait;
    if (settings_) {
      // A copy, because lookUp keeps a reference across its suspension and reconfigure() may
      // replace settings_ meanwhile.
      const Discovery settings = *settings_;
      auto looking = lookUp(settings);
      co_await std::move(looking);
      every = std::chrono::seconds(settings.every);
    }
    wake.expires_after(every);
    wake_ = &wake;
    auto waiting = wake.async_wait(kAsTuple);
    co_await std::move(waiting);
    // The timer lives in this coroutine's frame, so the pointer is kept only for the duration of
    // the wait.
    wake_ = nullptr;
  }
}

asio::awaitable<void> PeerDiscovery::lookUp(const Discovery& settings) {
  auto executor = co_await asio::this_coro::executor;
  const std::string port = settings.port.empty() ? ownPort_ : settings.port;
  auto lookup = std::make_shared<Lookup>();
  asio::steady_timer timer(executor);
  timer.expires_after(base::kDiscoveryLookupLimit);
  lookup->timer = &timer;
  current_ = lookup;
  try {
    // Everything is captured by value or shared ownership, since the thread may outlive this
    // coroutine and its locals.
    std::thread([lookup, executor, name = settings.name, port] {
      std::vector<asio::ip::address> found;
      const int status = lookUpAddresses(name, port, found);
      // Locked only after getaddrinfo has returned, so the loop never waits on this mutex for the
      // length of a look-up.
      std::lock_guard lock(lookup->mutex);
      lookup->done = true;
      lookup->status = status;
      lookup->addresses = std::move(found);
      if (lookup->timer == nullptr) return;  // the wait is over, or the loop is gone
      // The timer is not safe to touch from this thread, so the cancel runs on the loop. It checks
      // the pointer again because the wait may have expired between the post and the handler.
      asio::post(executor, [lookup] {
        std::lock_guard held(lookup->mutex);
        if (lookup->timer != nullptr) lookup->timer->cancel();
      });
    }).detach();
  } catch (const std::system_error&) {
    lookup->timer = nullptr;
    failed(settings, "no thread for the look-up");
    co_return;
  }
  // Nothing suspends between starting the thread and this wait, so a loop run by one thread cannot
  // handle the posted cancel before the wait begins.
  auto waiting = timer.async_wait(kAsTuple);
  co_await std::move(waiting);
  bool done = false;
  int status = 0;
  std::vector<asio::ip::address> addresses;
  {
    std::lock_guard lock(lookup->mutex);
    lookup->timer = nullptr;
    // done decides the outcome, not how the wait ended: an answer stored just as the time limit
    // expires is still used.
    done = lookup->done;
    status = lookup->status;
    addresses = std::move(lookup->addresses);
  }
  current_.reset();
  if (!done) {
    failed(settings, "no answer in " + std::to_string(base::kDiscoveryLookupLimit.count()) + " s");
    co_return;
  }
  const bool error = status != 0;
  if (error || addresses.empty()) {
    failed(settings, error ? std::string(::gai_strerror(status)) : "no address");
    co_return;
  }
  // Members on another port than this server's are other servers, whatever their address.
  const std::vector<asio::ip::address> own =
      port == ownPort_ ? ownAddresses() : std::vector<asio::ip::address>{};
  DiscoveredPeers chosen =
      choosePeers(std::move(addresses), own, port, static_cast<std::size_t>(settings.degree));
  if (failing_) {
    base::printErr({"discover ", settings.name, ": resolves again, ",
                    std::to_string(chosen.members), " members\n"});
    failing_ = false;
  }
  // The gauge moves by the difference: from 5 members to 3 it adds -2.
  metrics::discoveryMembers.add(static_cast<std::int64_t>(chosen.members) -
                                metrics::discoveryMembers.value());
  metrics::discoveryPeers.add(static_cast<std::int64_t>(chosen.peers.size()) -
                              metrics::discoveryPeers.value());
  // Copied before the peers are moved out below, because failed() reports the size of this list.
  last_ = chosen;
  peers_.setDiscovered(std::move(chosen.peers));
}

void PeerDiscovery::failed(const Discovery& settings, const std::string& why) {
  // Each failure is counted, but only the first in a row is printed; failing_ stays set until a
  // look-up succeeds or the settings are removed.
  metrics::discoveryFailures.add();
  if (failing_) return;
  failing_ = true;
  base::printErr({"discover ", settings.name, ": ", why, "; keeping the ",
                  std::to_string(last_.peers.size()), " peers found before\n"});
}

std::vector<asio::ip::address> ownAddresses() {
  std::vector<asio::ip::address> own;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return own;
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Interfaces with no address, or with one of another family such as a link-layer address,
    // yield nothing and are skipped.
    if (std::optional<asio::ip::address> address = addressOf(entry->ifa_addr)) {
      own.push_back(*address);
    }
  }
  return own;
}

}  // namespace server
