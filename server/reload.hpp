// Reading the configuration again while the server runs (SIGHUP). The peers and the way
// they are asked change for the floods that start afterwards; what the server was started
// with otherwise (its name, its port, its listeners, its store, its protections) needs a
// restart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/flooding.hpp"
#include "server/config.hpp"

namespace server {

// The keys whose values differ between the two configurations, among those the key table
// marks OnReload::needsRestart, as their logged JSON shows them (a key the JSON leaves out
// has no value): in the table's order, the protections after the others.
std::vector<std::string_view> keysNeedingRestart(const Configuracion& running,
                                                 const Configuracion& read);

class Reloader {
 public:
  // `started` is the configuration the server started with; `floods` is told the changes,
  // and so are `summaries` (when summaries route) of a change of peers.
  Reloader(std::string path, Configuracion started, query::Flooding& floods,
           query::Summaries* summaries = nullptr);

  // Reads the file again. When it decodes: writes one line on standard error for each
  // changed key that needs a restart, which is not applied, gives the floods that start from
  // now on its peers and forwarding, then logs "Decoded Configuration:" and the JSON as
  // start-up does. When it does not decode: writes why on standard error and changes
  // nothing.
  void reload();

 private:
  std::string configPath;
  Configuracion running;  // what the server runs with now
  query::Flooding& flooding;
  query::Summaries* summaries;
};

}  // namespace server
