// Reading the configuration again while the server runs (SIGHUP). The peers, the way
// they are asked and the name that finds peers ("discover", looked up again at once) change
// for the floods that start afterwards; what the server was started
// with otherwise (its name, its port, its listeners, its store, its protections) needs a
// restart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/config.hpp"
#include "server/discovery.hpp"

namespace server {

// The keys whose values differ between the two configurations, among those the key table
// marks OnReload::needsRestart, as their logged JSON shows them (a key the JSON leaves out
// has no value): in the table's order, the protections after the others.
std::vector<std::string_view> keysNeedingRestart(const Configuracion& running,
                                                 const Configuracion& read);

class Reloader {
 public:
  // `started` is the configuration the server started with; `peers` and `discovery` are
  // told the changes.
  Reloader(std::string path, Configuracion started, PeerSet& peers, PeerDiscovery& discovery);

  // Reads the file again. When it decodes: writes one line on standard error for each
  // changed key that needs a restart, which is not applied, gives the floods that start from
  // now on its peers and forwarding and the discovery its settings, then logs "Decoded
  // Configuration:" and the JSON as start-up does. When it does not decode: writes why on
  // standard error and changes nothing. Either way the name of "discover" is looked up
  // again.
  void reload();

 private:
  std::string configPath;
  Configuracion running;  // what the server runs with now
  PeerSet& peerSet;
  PeerDiscovery& discovery;
};

}  // namespace server
