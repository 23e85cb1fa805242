// --backup PATH: the configuration's store, copied by the store itself, and one line saying
// what came of it.
#include "server/backup.hpp"

#include <string>

#include "base/log.hpp"
#include "index/store.hpp"
#include "server/config.hpp"

namespace server {

// Goes from configuration to store name to copy, and the first step that fails prints its reason
// and returns 1.
int backupStore(const Invocation& invocation) {
  const std::string& configPath = invocation.configPath;
  const std::string& to = invocation.backupPath;
  // Not loadConfig, which would also write the decoded configuration to the process log.
  const ConfigResult config = readConfig(configPath);
  if (!config) {
    base::printErr({configFailureText(configPath, config), "\n"});
    return 1;
  }
  if (!config->Store) {
    base::printErr({"Unable to back up to ", to, ": ", configPath, " names no store\n"});
    return 1;
  }
  // Used as the file spells it, so "index.db" in etc/p2p.json means ./index.db, not etc/index.db.
  const std::string& from = *config->Store;
  const base::Result<nodes::StoreCounts> copied = nodes::Store::backup(from, to);
  if (!copied) {
    base::printErr(
        {"Unable to back up ", from, " to ", to, ": ", copied.failure().message(), "\n"});
    return 1;
  }
  // Nouns stay plural even for one ("1 nodes, 1 files"); the end-to-end tests match this text
  // exactly.
  base::printOut({"Backed up ", from, " to ", to, ": ", std::to_string(copied->nodes), " nodes, ",
                  std::to_string(copied->files), " files\n"});
  return 0;
}

}  // namespace server
