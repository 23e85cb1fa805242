// p2p-net up: writes each server's folder and configuration, makes the lab when asked,
// starts the servers, waits until each one listens and prints them with their ports (or
// hosts) and peers. A start cut short stops every server it started and removes the lab.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "base/unique_fd.hpp"
#include "tools/net.hpp"
#include "tools/process.hpp"

namespace tools::net {
namespace {

constexpr std::string_view kServerName = "p2p-server";

bool isExecutable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The server binary: the one given, else p2p-server beside this program (installed), else
// the one of the same build tree (server/ beside tools/), else the first in PATH. An
// absolute path, or nothing.
std::optional<fs::path> findServerBinary(const std::optional<std::string>& given) {
  std::error_code error;
  if (given) {
    fs::path path = fs::weakly_canonical(fs::absolute(*given), error);
    if (error || !isExecutable(path)) return std::nullopt;
    return path;
  }
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path beside = self.parent_path() / kServerName;
    if (isExecutable(beside)) return beside;
    fs::path built = self.parent_path().parent_path() / "server" / kServerName;
    if (isExecutable(built)) return built;
  }
  const char* searchPath = std::getenv("PATH");
  std::string_view rest = searchPath ? searchPath : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (entry.empty()) entry = ".";
    fs::path candidate = fs::path(entry) / kServerName;
    if (isExecutable(candidate)) {
      fs::path path = fs::weakly_canonical(fs::absolute(candidate), error);
      if (!error) return path;
    }
  }
  return std::nullopt;
}

// Stops our own children after a failed start; they are reaped here.
void stopChildren(const std::vector<ServerRecord>& started) {
  for (const auto& r : started) ::kill(r.pid, SIGKILL);
  for (const auto& r : started) {
    int status = 0;
    ::waitpid(r.pid, &status, 0);
  }
}

// The peers of every server and how the heading names them ("ring", "random:3, seed 7",
// "topology from FILE"), or the error's text.
struct [[nodiscard]] TopologyResult {
  Topology topology;
  std::string shapeText;
  std::string error;
};

TopologyResult makeTopology(const NetOptions& o) {
  TopologyResult result;
  if (o.topologyFile) {
    auto text = readText(*o.topologyFile);
    if (!text) {
      result.error = "cannot read " + *o.topologyFile;
      return result;
    }
    auto parsed = parseTopologyFile(*text);
    if (!parsed) {
      result.error = *o.topologyFile + ", " + parsed.failure().message();
      return result;
    }
    result.topology = std::move(*parsed);
    if (o.servers) {
      if (*o.servers < static_cast<int>(result.topology.size())) {
        result.error = *o.topologyFile + " names server " +
                       std::to_string(result.topology.size() - 1) + ", more than --servers " +
                       std::to_string(*o.servers) + " allows";
        return result;
      }
      result.topology.resize(static_cast<std::size_t>(*o.servers));
    }
    result.shapeText = "topology from " + *o.topologyFile;
    return result;
  }
  TopologyShape choice = o.topology.value_or(TopologyShape{});
  std::uint64_t seed = 0;
  if (choice.shape == Shape::random) {
    std::random_device device;
    seed = o.seed.value_or((std::uint64_t{device()} << 32) | device());
  }
  result.topology = buildTopology(choice, *o.servers, seed);
  result.shapeText = topologyName(choice);
  if (choice.shape == Shape::random) result.shapeText += ", seed " + std::to_string(seed);
  return result;
}

// Why `count` servers cannot go up as `o` asks (ports past 65535, a lab too big or not
// possible here); with --hosts fills `link`, every host's link.
std::optional<std::string> checkUp(const NetOptions& o, int count, lab::Link& link) {
  if (!o.hosts && o.basePort + count - 1 > 65535) {
    return "ports " + std::to_string(o.basePort) + " to " + std::to_string(o.basePort + count - 1) +
           " run past 65535";
  }
  if (o.metricsBasePort && *o.metricsBasePort + count - 1 > 65535) {
    return "metrics ports from " + std::to_string(*o.metricsBasePort) + " run past 65535";
  }
  if (!o.hosts) return std::nullopt;
  if (count > lab::kMaxHosts) {
    return "--hosts takes at most " + std::to_string(lab::kMaxHosts) + " servers";
  }
  if (auto error = applyLinkOptions(o, count, link)) return error;
  return lab::checkCanRun(count, link.delayMs > 0, link.lossPermille > 0);
}

// The refusal when a recorded server of `dir` still runs.
std::optional<std::string> alreadyUp(const fs::path& dir) {
  auto existing = readRecords(dir);
  if (!existing.records) return std::nullopt;
  for (const auto& r : *existing.records) {
    if (isRunning(r, dir)) {
      return "a network is already up in " + dir.string() + " (server " + std::to_string(r.index) +
             ", pid " + std::to_string(r.pid) + "); run p2p-net down --dir " + dir.string() +
             " first";
    }
  }
  return std::nullopt;
}

// Writes D/server-I/config.json of every server; the error's text.
std::optional<std::string> writeConfigs(const NetOptions& o, const fs::path& dir,
                                        const Topology& topology) {
  for (int i = 0; i < static_cast<int>(topology.size()); ++i) {
    std::error_code error;
    fs::path folder = serverFolder(dir, i);
    fs::create_directories(folder, error);
    if (error) return "cannot create " + folder.string() + ": " + error.message();
    nlohmann::ordered_json config;
    config["hostname"] = o.hosts ? lab::hostAddress(i) : std::string(kHost);
    config["port"] = std::to_string(o.basePort + (o.hosts ? 0 : i));
    config["peers"] = nlohmann::ordered_json::array();
    for (int peer : topology[static_cast<std::size_t>(i)]) {
      config["peers"].push_back(peerAddress(o.basePort, peer, o.hosts));
    }
    if (o.metricsBasePort) config["metrics"] = peerAddress(*o.metricsBasePort, i, false);
    for (const auto& [key, value] : o.configKeys) config[key] = value;
    if (auto failed = writeText(folder / "config.json", config.dump(4) + "\n")) return failed;
  }
  return std::nullopt;
}

// Makes the lab (with --hosts), starts `count` servers, recording each in the pids file as
// it starts, and waits until each one listens. The servers started, and the error's text
// when one of these steps failed.
struct StartedResult {
  std::vector<ServerRecord> started;
  std::string failure;
};

StartedResult startAll(const NetOptions& o, const fs::path& dir, const fs::path& binary, int count,
                       const lab::Link& link) {
  StartedResult result;
  std::string& failure = result.failure;
  std::string prefix;
  if (o.hosts) {
    prefix = lab::labPrefix(dir);
    std::vector<lab::Link> links(static_cast<std::size_t>(count), link);
    if (auto error = lab::createLab(dir, count, links)) failure = "the lab: " + *error;
  }

  // The pids file grows as servers start, so that down can stop a start cut short.
  base::UniqueFd pids(
      ::open(pidsPath(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!pids && failure.empty()) {
    failure = "cannot write " + pidsPath(dir).string() + ": " + errnoText();
  }
  for (int i = 0; i < count && failure.empty(); ++i) {
    StartResult start =
        startServer(binary, serverFolder(dir, i),
                    o.hosts ? lab::hostCommand(prefix, i) : std::vector<std::string>{});
    if (start.pid < 0) {
      failure = "server " + std::to_string(i) + " did not start: " + start.error;
      break;
    }
    result.started.push_back({i, start.pid, binary.string()});
    writeAll(pids.get(), recordLine(result.started.back()));
  }
  const auto deadline = Clock::now() + kStartTimeout;
  for (const auto& r : result.started) {
    if (!failure.empty()) break;
    if (auto error = waitListening(r.pid, serverFolder(dir, r.index), deadline)) {
      const std::string where = o.hosts ? peerAddress(o.basePort, r.index, true)
                                        : "port " + std::to_string(o.basePort + r.index);
      failure = "server " + std::to_string(r.index) + " (" + where + ") " + *error;
    }
  }
  return result;
}

// After a failed start: stops the servers started, forgets them and removes the lab.
int abandonUp(const NetOptions& o, const fs::path& dir, const StartedResult& start) {
  printErr(start.failure);
  stopChildren(start.started);
  std::error_code ignored;
  fs::remove(pidsPath(dir), ignored);
  if (o.hosts && !removeLab(dir)) {
    printErr("stopped the servers already started; parts of the lab are left (see above)");
  } else {
    printErr(o.hosts ? "stopped the servers already started and removed the lab; nothing "
                       "is running"
                     : "stopped the servers already started; nothing is running");
  }
  return kExitFailed;
}

// The table of the servers up: index, port (or address and link), pid and peers.
std::string upTable(const NetOptions& o, const Topology& topology,
                    const std::vector<ServerRecord>& started, const lab::Link& link) {
  std::vector<std::vector<std::string>> rows;
  if (o.hosts) {
    rows.push_back({"server", "address", "pid", "link", "peers"});
  } else {
    rows.push_back({"server", "port", "pid", "peers"});
  }
  for (const auto& r : started) {
    std::vector<std::string> peers;
    for (int peer : topology[static_cast<std::size_t>(r.index)]) {
      peers.push_back(peerAddress(o.basePort, peer, o.hosts));
    }
    if (o.hosts) {
      rows.push_back({std::to_string(r.index), peerAddress(o.basePort, r.index, true),
                      std::to_string(r.pid), lab::describeLink(link), joined(peers)});
    } else {
      rows.push_back({std::to_string(r.index), std::to_string(o.basePort + r.index),
                      std::to_string(r.pid), joined(peers)});
    }
  }
  return formatTable(rows);
}

}  // namespace

int runUp(const NetOptions& o, const fs::path& dir) {
  auto binary = findServerBinary(o.serverBinary);
  if (!binary) {
    printErr(o.serverBinary ? "no executable server binary at " + *o.serverBinary
                            : "cannot find p2p-server beside p2p-net or in PATH; give "
                              "--server-binary PATH");
    return kExitFailed;
  }
  TopologyResult made = makeTopology(o);
  if (!made.error.empty()) {
    printErr(made.error);
    return kExitFailed;
  }
  const int count = static_cast<int>(made.topology.size());
  lab::Link link;
  if (auto error = checkUp(o, count, link)) {
    printErr(*error);
    return kExitFailed;
  }
  if (auto refusal = alreadyUp(dir)) {
    printErr(*refusal);
    return kExitFailed;
  }
  if (auto error = writeConfigs(o, dir, made.topology)) {
    printErr(*error);
    return kExitFailed;
  }
  StartedResult start = startAll(o, dir, *binary, count, link);
  if (!start.failure.empty()) return abandonUp(o, dir, start);
  printOut(std::to_string(count) + (count == 1 ? " server" : " servers") + " up in " +
           dir.string() + " (" + made.shapeText + (o.hosts ? ", a host each" : "") + ")\n" +
           upTable(o, made.topology, start.started, link));
  return 0;
}

}  // namespace tools::net
