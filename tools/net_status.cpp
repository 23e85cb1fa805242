// p2p-net status: the recorded servers, whether each one runs, is frozen or stopped, its
// address, link and peers as its config.json names them, and a summary of its metrics
// page when it has one. Exits with 1 when a recorded server no longer runs.
#include <nlohmann/json.hpp>

#include "tools/metrics_page.hpp"
#include "tools/net.hpp"
#include "tools/process.hpp"

namespace tools::net {
namespace {

// The metrics address in a server's config.json, when it has one.
std::optional<std::string> metricsAddress(const fs::path& folder) {
  auto text = readText(folder / "config.json");
  if (!text) return std::nullopt;
  auto config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  auto it = config.find("metrics");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int runStatus(const fs::path& dir) {
  auto recorded = readRecords(dir);
  if (!recorded.error.empty()) {
    printErr(recorded.error);
    return kExitFailed;
  }
  if (!recorded.records) {
    printErr("no network recorded in " + dir.string());
    return kExitFailed;
  }
  auto lab = lab::loadState(dir);
  std::vector<std::vector<std::string>> rows;
  if (lab) {
    rows.push_back({"server", "address", "pid", "state", "link", "peers"});
  } else {
    rows.push_back({"server", "port", "pid", "state", "peers"});
  }
  int running = 0;
  for (const auto& r : *recorded.records) {
    bool alive = isRunning(r, dir);
    running += alive ? 1 : 0;
    auto config = configSummary(serverFolder(dir, r.index));
    std::string state = alive ? runState(r.pid) : "stopped";
    if (lab) {
      std::string link = r.index < lab->hosts
                             ? lab::describeLink(lab->links[static_cast<std::size_t>(r.index)])
                             : "?";
      rows.push_back({std::to_string(r.index), config.hostname + ":" + config.port,
                      std::to_string(r.pid), state, link, config.peers});
    } else {
      rows.push_back(
          {std::to_string(r.index), config.port, std::to_string(r.pid), state, config.peers});
      if (auto metrics = metricsAddress(serverFolder(dir, r.index))) {
        auto page = alive ? tools::fetchMetricsPage(*metrics, kMetricsTimeout) : std::nullopt;
        if (rows.front().size() == 5) rows.front().push_back("metrics");
        rows.back().push_back(page ? tools::summarizeMetrics(*page) : "unavailable");
      }
    }
  }
  for (auto& row : rows) row.resize(rows.front().size());
  const int count = static_cast<int>(recorded.records->size());
  printOut(std::to_string(running) + " of " + std::to_string(count) +
           (count == 1 ? " server" : " servers") + " running in " + dir.string() +
           (lab ? " (a host each, lab " + lab->prefix + ")" : "") + "\n" + formatTable(rows));
  return running == count ? 0 : kExitFailed;
}

}  // namespace tools::net
