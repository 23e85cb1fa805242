// p2p-net trace: one flood through the network, read back from each server's logfile.txt
// and output.txt (tools/trace.hpp), printed as a table and, with --picture, drawn by
// Graphviz's dot as PNG and SVG.
#include <map>

#include "tools/net.hpp"
#include "tools/process.hpp"
#include "tools/trace.hpp"

namespace tools::net {

int runTrace(const NetOptions& o, const fs::path& dir) {
  auto recorded = readRecords(dir);
  if (!recorded.error.empty()) {
    printErr(recorded.error);
    return kExitFailed;
  }
  if (!recorded.records || recorded.records->empty()) {
    printErr("no network recorded in " + dir.string());
    return kExitFailed;
  }
  // By index: the last record of a server started again is the one that counts.
  std::map<int, ServerRecord> byIndex;
  for (const ServerRecord& r : *recorded.records) byIndex[r.index] = r;
  std::vector<trace::ServerLog> servers(static_cast<std::size_t>(byIndex.rbegin()->first + 1));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const fs::path folder = serverFolder(dir, static_cast<int>(i));
    const ConfigSummary config = configSummary(folder);
    trace::ServerLog& server = servers[i];
    server.self = config.hostname + ":" + config.port;
    server.log = readText(folder / "logfile.txt").value_or("");
    server.errors = readText(folder / "output.txt").value_or("");
    auto it = byIndex.find(static_cast<int>(i));
    server.state =
        it != byIndex.end() && isRunning(it->second, dir) ? runState(it->second.pid) : "stopped";
  }
  const std::optional<std::string> id = o.floodId ? o.floodId : trace::lastFloodId(servers);
  if (!id) {
    printErr("no flood forwarded in the logs of " + dir.string());
    return kExitFailed;
  }
  const trace::Flood flood = trace::traceFlood(servers, *id);
  if (flood.hops.empty()) {
    printErr("flood " + *id + " was forwarded by none of the servers of " + dir.string());
    return kExitFailed;
  }
  printOut(trace::textTable(flood, servers));
  if (!o.picture) return 0;

  const std::string dot = *o.picture + ".dot";
  if (auto error = writeText(dot, trace::dotGraph(flood, servers))) {
    printErr("cannot write " + dot + ": " + *error);
    return kExitFailed;
  }
  for (const char* format : {"png", "svg"}) {
    const std::string out = *o.picture + "." + format;
    const CommandRun run = runCommand({"dot", std::string("-T") + format, "-o", out, dot});
    if (run.status != 0) {
      printErr("dot -T" + std::string(format) + " failed (Graphviz's dot is needed for " +
               "pictures): " + run.output);
      return kExitFailed;
    }
  }
  printOut("wrote " + dot + ", " + *o.picture + ".png and " + *o.picture + ".svg\n");
  return 0;
}

}  // namespace tools::net
