// Peers found by name ("discover"): the servers of a network are the addresses one DNS name
// resolves to (a headless Service's, or a container network's alias), and each server takes a
// few of them as peers. Every server orders the members the same way and takes the ones at
// fixed steps round the ring, so that the servers agree on one graph, which stays connected
// as members come and go. The choice is a pure function; PeerDiscovery is the shell that
// looks the name up and hands the result to the PeerSet, which merges it with the
// configured peers for the flooding and the protections.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "query/flooding.hpp"
#include "query/summaries.hpp"
#include "server/config.hpp"
#include "server/protection.hpp"
#include "server/stop.hpp"
#include "text/ip.hpp"

namespace server {

// The members of the network and the peers this server takes among them.
struct DiscoveredPeers {
  std::size_t members = 0;         // distinct addresses the name gave, this server's included
  std::vector<std::string> peers;  // "10.0.0.5:8001", "[fd00::5]:8001", in the order asked
};

// The peers of a server among `resolved` (the name's addresses, in any order, repeats
// allowed), each on `port`. The members are ordered by address; a member whose address is
// one of `own` is this server and is never a peer. From its place on the ring the server
// takes the members at steps +1, -1, +2, -2, +4, -4, ... until it has `degree` distinct ones
// or none is left, so that two servers that see the same members build one graph, whose +1
// steps alone join every member to every other. A server that is not among the members
// takes the first `degree` of them.
DiscoveredPeers choosePeers(std::vector<asio::ip::address> resolved,
                            const std::vector<asio::ip::address>& own, const std::string& port,
                            std::size_t degree);

// The peers the floods go to: those the configuration names ("peers") first, then those
// found by name that it does not name, given whole to the flooding each time either part
// changes, and the addresses of the ones found by name to the guard, for which they are peers
// as the configured ones are. Not thread-safe: used from the loop that handles the signals.
class PeerSet {
 public:
  // `summaries`, when summaries route, are given and taken from the same peers.
  PeerSet(query::Flooding& flooding, Guard* guard, std::vector<std::string> configured,
          query::ForwardingMode mode, query::Summaries* summaries = nullptr);

  void setConfigured(std::vector<std::string> peers, query::ForwardingMode mode);
  void setDiscovered(std::vector<std::string> peers);

 private:
  void apply();

  query::Flooding& flooding_;
  Guard* guard_;
  query::Summaries* summaries_;
  std::vector<std::string> configured_;
  std::vector<std::string> discovered_;
  query::ForwardingMode mode_;
};

// Looks the name up at start, every `every` seconds and when lookUpNow() is called, and
// gives the PeerSet the peers it chooses. A look-up that fails (or finds no address) keeps the
// peers found last and writes one line on standard error, and one more once the name resolves
// again. Counts the members, the peers and the failures (server/server_metrics.hpp).
class PeerDiscovery {
 public:
  // `ownPort` is the port this server listens on, the members' port when the settings name
  // none.
  PeerDiscovery(std::optional<Discovery> settings, std::string ownPort, PeerSet& peers);
  ~PeerDiscovery();
  PeerDiscovery(const PeerDiscovery&) = delete;
  PeerDiscovery& operator=(const PeerDiscovery&) = delete;

  // Runs until `stop` is requested; on the loop that calls reconfigure() and lookUpNow().
  asio::awaitable<void> run(const StopSignal& stop);

  // Takes new settings (a reload): nothing found by name when there are none.
  void reconfigure(std::optional<Discovery> settings);
  // Ends the wait for the next look-up.
  void lookUpNow();

 private:
  asio::awaitable<void> lookUp(const Discovery& settings);
  void failed(const Discovery& settings, const std::string& why);

  // One look-up, shared with the thread that runs it, which may outlive the wait.
  struct Lookup {
    std::mutex mutex;
    asio::steady_timer* timer = nullptr;       // guarded by mutex: the wait to end; null once over
    bool done = false;                         // guarded by mutex
    int status = 0;                            // guarded by mutex: getaddrinfo's
    std::vector<asio::ip::address> addresses;  // guarded by mutex
  };

  std::optional<Discovery> settings_;
  std::shared_ptr<Lookup> current_;  // the look-up being waited for
  std::string ownPort_;
  PeerSet& peers_;
  asio::steady_timer* wake_ = nullptr;  // the run loop's timer while it waits
  bool failing_ = false;                // the last look-up failed, and said so
  DiscoveredPeers last_;
};

// The addresses of this machine's interfaces (getifaddrs); empty when they cannot be read.
std::vector<asio::ip::address> ownAddresses();

}  // namespace server
