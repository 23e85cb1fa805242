// The keys are compared as the logged JSON shows them, so a key is compared by its name
// alone, whatever field of the configuration holds it.
#include "server/reload.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.hpp"
#include "server/config_keys.hpp"

namespace server {
namespace {

query::ForwardingMode forwardingMode(const Configuracion& config) {
  return config.Forwarding == Forwarding::parallel ? query::ForwardingMode::parallel
                                                   : query::ForwardingMode::sequential;
}

}  // namespace

std::vector<std::string_view> keysNeedingRestart(const Configuracion& running,
                                                 const Configuracion& read) {
  // encodeConfig writes well-formed JSON, so neither parse fails.
  const nlohmann::json before = nlohmann::json::parse(encodeConfig(running));
  const nlohmann::json after = nlohmann::json::parse(encodeConfig(read));
  std::vector<std::string_view> changed;
  for (const Group group : {Group::server, Group::protection}) {
    for (const ConfigKey& key : kConfigKeys) {
      if (key.group != group || key.onReload != OnReload::needsRestart) continue;
      const std::string name(key.name);
      const nlohmann::json none;
      if (before.value(name, none) != after.value(name, none)) changed.push_back(key.name);
    }
  }
  return changed;
}

Reloader::Reloader(std::string path, Configuracion started, query::Flooding& floods,
                   query::Summaries* peerSummaries)
    : configPath(std::move(path)),
      running(std::move(started)),
      flooding(floods),
      summaries(peerSummaries) {}

void Reloader::reload() {
  ConfigResult read = readConfig(configPath);
  if (!read) {
    base::printErr({configFailureText(configPath, read), "; keeping the running configuration\n"});
    return;
  }
  for (std::string_view key : keysNeedingRestart(running, *read)) {
    base::printErr({configPath, ": key \"", key, "\" needs a restart to change; not applied\n"});
  }
  running.Peers = read->Peers;
  running.Forwarding = read->Forwarding;
  flooding.reconfigure(running.Peers.value_or(std::vector<std::string>{}), forwardingMode(running));
  if (summaries != nullptr) summaries->setPeers(running.Peers.value_or(std::vector<std::string>{}));
  // Logged last, as start-up logs it: once the entry is there, the reload has taken effect.
  base::processLog().entry({"Decoded Configuration:"});
  base::processLog().entry({encodeConfig(*read)});
}

}  // namespace server
