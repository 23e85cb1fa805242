// Connecting to a peer, for the exchanges of a PeerClient: the peer's address resolved (a
// host name looked up on a thread of its own, one lookup shared by the exchanges that want
// it), then a connection made, raced by new attempts when the network seems to have lost its
// request (query/race.hpp). Internal to query/: only the files of the exchanges include it.
#pragma once

#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/readiness.hpp"
#include "base/unique_fd.hpp"
#include "query/peer_timing.hpp"

namespace query::detail {

using Clock = std::chrono::steady_clock;

// A socket to a peer with its waits; the waits leave the event loop before the socket closes.
struct PeerSocket {
  PeerSocket(const asio::any_io_executor& executor, int family)
      : PeerSocket(executor, base::UniqueFd(::socket(
                                 family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))) {}
  PeerSocket(const asio::any_io_executor& executor, base::UniqueFd socket)
      : fd(std::move(socket)), readiness(executor, fd.get()) {}
  base::UniqueFd fd;
  base::Readiness readiness;
};

// The name lookups under way, each shared by the exchanges that want it while it runs. Made
// only by makeLookups: each lookup's thread holds on to the table, and may outlive every
// exchange and the client that made them. `lookUp` looks a host and port up, as getaddrinfo
// does (a test gives one of its own).
class Lookups;
using LookUp = std::error_code (*)(const std::string& host, const std::string& port,
                                   std::vector<asio::ip::tcp::endpoint>& endpoints);
std::error_code lookUpSystem(const std::string& host, const std::string& port,
                             std::vector<asio::ip::tcp::endpoint>& endpoints);
std::shared_ptr<Lookups> makeLookups(LookUp lookUp = lookUpSystem);

// Closes `lookups`: from its return, no lookup under way wakes or touches an exchange or its
// event loop, and no lookup starts (an exchange that asks waits until its deadline). The
// lookups' threads, which cannot be cancelled, end on their own. Once closed, stays closed.
void close(Lookups& lookups);

// The endpoints of `address`, without a lookup when host and port are numeric; gives up
// waiting for the lookup at `deadline` (`timeout` is the error then).
asio::awaitable<std::error_code> resolve(Lookups& lookups, std::string_view address,
                                         Clock::time_point deadline, std::error_code timeout,
                                         std::vector<asio::ip::tcp::endpoint>& endpoints);

// One attempt to connect `socket` to `endpoint` until `deadline`. A connection to a peer
// nearby is usually made before connect returns: it is looked at once before any wait. One
// not made within the endpoint's race delay (from `timings`, returned in `raceDelay`) is
// raced by new attempts (query/race.hpp), and `socket` becomes the one that wins. The time a
// connection took is learnt in `timings` for the next.
asio::awaitable<std::error_code> connectOnce(PeerTimings& timings,
                                             const asio::ip::tcp::endpoint& endpoint,
                                             Clock::time_point deadline, std::error_code timeout,
                                             std::optional<PeerSocket>& socket,
                                             Clock::duration& raceDelay);

// The peer an exchange is connected to, and the race delay its connection had.
struct Connected {
  asio::ip::tcp::endpoint endpoint;
  Clock::duration raceDelay{};
};

// Connects to the first endpoint that takes the connection, trying each in turn until
// `deadline`. Leaves `socket` empty and returns why when none does.
asio::awaitable<std::error_code> connect(PeerTimings& timings,
                                         const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                         Clock::time_point deadline, std::error_code timeout,
                                         std::optional<PeerSocket>& socket, Connected& made);

}  // namespace query::detail
