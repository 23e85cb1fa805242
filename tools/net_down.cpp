// p2p-net down: stops the servers that up started, and no other process (SIGTERM, then
// SIGKILL for those that stay), and removes the lab. What still runs stays recorded, so that
// down can be tried again.
#include <signal.h>

#include "tools/net.hpp"
#include "tools/process.hpp"

namespace tools::net {

int runDown(const fs::path& dir) {
  auto recorded = readRecords(dir);
  if (!recorded.error.empty()) {
    printErr(recorded.error);
    return kExitFailed;
  }
  if (!recorded.records) {
    bool clean = removeLab(dir);
    printOut("no network recorded in " + dir.string() + "; nothing to stop\n");
    return clean ? 0 : kExitFailed;
  }
  std::vector<ServerRecord> signalled;
  std::vector<ServerRecord> failed;
  std::string report;
  for (const auto& r : *recorded.records) {
    const std::string name =
        "server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) + ")";
    if (!isRunning(r, dir)) {
      report += name + " was not running\n";
    } else if (::kill(r.pid, SIGTERM) != 0) {
      printErr("cannot stop " + name + ": " + errnoText());
      failed.push_back(r);
    } else {
      // A frozen server gets SIGTERM only once it runs again.
      ::kill(r.pid, SIGCONT);
      report += "stopped " + name + "\n";
      signalled.push_back(r);
    }
  }
  auto stubborn = waitStopped(signalled, dir, kStopTimeout);
  for (const auto& r : stubborn) ::kill(r.pid, SIGKILL);
  stubborn = waitStopped(stubborn, dir, kKillTimeout);
  for (const auto& r : stubborn) {
    printErr("server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) +
             ") still runs after SIGKILL");
  }
  failed.insert(failed.end(), stubborn.begin(), stubborn.end());
  printOut(report);
  if (!failed.empty()) {
    // Keep the record of what still runs, so that down can be tried again.
    std::string lines;
    for (const auto& r : failed) lines += recordLine(r);
    if (auto error = writeText(pidsPath(dir), lines)) printErr(*error);
    return kExitFailed;
  }
  std::error_code ignored;
  fs::remove(pidsPath(dir), ignored);
  return removeLab(dir) ? 0 : kExitFailed;
}

}  // namespace tools::net
