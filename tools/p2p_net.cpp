// p2p-net: starts, lists and stops a network of servers on this machine, each server in a
// folder of its own under one directory, for trying the network out and for tests. With
// --hosts each server runs on a lab host of its own (tools/lab.hpp), whose links can be
// delayed, lossy or cut, and any server can be frozen, resumed, killed and started again.
//
// D/server-I holds server I's config.json, its logfile.txt and output.txt (what it printed
// on standard output and error). D/pids names the servers started, a line "INDEX PID
// BINARY" each. A recorded process counts as ours only while /proc/PID shows BINARY running
// in D/server-I, so that down never signals a process that merely reuses a recorded id.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "tools/lab.hpp"
#include "tools/metrics_page.hpp"
#include "tools/process.hpp"
#include "tools/topology.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kHost = "127.0.0.1";
constexpr int kDefaultBasePort = 8001;
constexpr std::string_view kDefaultDir = "./p2p-net";
constexpr std::string_view kServerName = "p2p-server";
constexpr std::string_view kListeningLine = "Server listening on port ";

// How long servers get to start listening, and to stop after SIGTERM and after SIGKILL.
constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 5s;
constexpr auto kKillTimeout = 2s;
constexpr auto kPollInterval = 10ms;
constexpr auto kMetricsTimeout = 2s;

constexpr std::string_view kUsage =
    R"(Usage: p2p-net up --servers N [--topology SHAPE] [--hosts [LINK OPTIONS]] [OPTIONS]
       p2p-net up --topology-file FILE [--servers N] [--hosts ...] [OPTIONS]
       p2p-net status [--dir D]
       p2p-net down [--dir D]
       p2p-net freeze|resume|kill|start N [--dir D]
       p2p-net link N|all [--delay MS[+JITTER]] [--loss PCT] [--block HOSTS|none] [--dir D]
       p2p-net exec N [--dir D] -- COMMAND [ARGS...]

Starts, lists and stops a network of servers on this machine. Each server runs in a
folder of its own, D/server-I, which holds its config.json, its logfile.txt and
output.txt (what it printed). The servers name each other 127.0.0.1 and listen on
the ports P, P+1, ...

With --hosts (as root) every server runs on a host of its own instead: a network
namespace with the address 10.77.0.I+1 on a bridge that p2p-net makes, all hosts on
port P. The servers name each other by these addresses, which exist only inside the
lab; run programs on a host with exec. The lab's resolver never answers, so a name
not in /etc/hosts never resolves there.

Commands:
  up        write the folders and configurations, start the servers, wait until
            each one listens, and print the servers with their ports and peers
  status    show the recorded servers and whether each one runs, is frozen or stopped
  down      stop the servers that up started, and no other process, and remove the
            lab (namespaces, bridge, taps, helper processes)
  freeze    stop server N with SIGSTOP; resume continues it (SIGCONT)
  kill      kill server N (SIGKILL); start starts it again in its folder and host
  link      change the link of host N (or of every host) while the lab runs
  exec      run COMMAND on host N

Options:
  --servers N            how many servers, 1 to 1000 (250 with --hosts)
  --topology SHAPE       chain (the default), ring, star (server 0 the hub),
                         random or random:DEGREE (a connected random graph in
                         which every server has at least DEGREE peers, 2 unless
                         given); every link goes both ways
  --topology-file FILE   each server's peers as lines "0: 1 2" (server 0 forwards
                         to 1, then to 2), links one way as written, '#' starting
                         a comment; servers without a line have no peers
  --seed S               the seed of a random topology (drawn when not given, and
                         printed so that the same graph can be made again)
  --base-port P          the port of server 0 (default 8001)
  --metrics-base-port M  give server I a metrics page on 127.0.0.1:M+I, which
                         status then sums up for each server (not with --hosts)
  --dir D                the network's directory (default ./p2p-net)
  --server-binary PATH   the server to run (default: p2p-server beside p2p-net,
                         else the one of its build tree, else the first one in PATH)
  --config KEY=VALUE     add the key with the text VALUE to every config.json
  --hosts                run every server on a host of its own (needs root)
  -h, --help             show this text

Link options (for up --hosts, every host; for link, the hosts named):
  --delay MS[+JITTER]    delay every packet in and out of the host by MS
                         milliseconds, varying by up to JITTER; between two hosts
                         of delay MS a round trip takes 4 x MS (0: no delay)
  --loss PCT             lose each packet in and out with PCT percent chance
  --block HOSTS|none     drop every packet between the host and these hosts
                         (indices separated by commas); link only

The servers listen on every local address, as the server always does.

Exit status: 0 on success; 1 when the command failed, and for status when a
recorded server no longer runs; 2 when the command line is wrong.
)";

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) {
  writeAll(STDERR_FILENO, "p2p-net: " + std::string(text) + "\n");
}

std::string errnoText() { return std::strerror(errno); }

// ---- Command line -------------------------------------------------------------------------

enum class Command {
  up,
  status,
  down,
  freeze,
  resume,
  kill,
  start,
  link,
  exec,
  silentResolver,
  help
};

struct Options {
  Command command = Command::help;
  std::optional<int> servers;
  std::optional<tools::TopologyShape> topology;
  std::optional<std::string> topologyFile;
  std::optional<std::uint64_t> seed;
  int basePort = kDefaultBasePort;
  std::string dir = std::string(kDefaultDir);
  std::optional<std::string> serverBinary;
  std::optional<int> metricsBasePort;
  std::vector<std::pair<std::string, std::string>> configKeys;
  bool hosts = false;
  std::optional<std::string> delay;
  std::optional<std::string> loss;
  std::optional<std::string> block;
  std::optional<int> target;            // the server of freeze, resume, kill, start, link and exec
  bool allHosts = false;                // link all
  std::vector<std::string> positional;  // the rest: exec's command, the resolver's address
};

struct [[nodiscard]] OptionsResult {
  Options options;
  std::string error;
};

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

struct OptionRule {
  std::string_view name;
  bool takesValue;
  std::string_view commands;  // the commands it belongs to, separated by spaces
};

constexpr OptionRule kOptions[] = {
    {"--servers", true, "up"},
    {"--topology", true, "up"},
    {"--topology-file", true, "up"},
    {"--seed", true, "up"},
    {"--base-port", true, "up"},
    {"--server-binary", true, "up"},
    {"--config", true, "up"},
    {"--hosts", false, "up"},
    {"--delay", true, "up link"},
    {"--loss", true, "up link"},
    {"--block", true, "link"},
    {"--dir", true, "*"},
    {"--metrics-base-port", true, "up"},
};

constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"up", Command::up},         {"status", Command::status}, {"down", Command::down},
    {"freeze", Command::freeze}, {"resume", Command::resume}, {"kill", Command::kill},
    {"start", Command::start},   {"link", Command::link},     {"exec", Command::exec},
};

// The rule of the option `name`, or the end of kOptions when there is none.
const OptionRule* findOption(std::string_view name) {
  return std::find_if(std::begin(kOptions), std::end(kOptions),
                      [&](const OptionRule& rule) { return rule.name == name; });
}

bool belongsTo(const OptionRule& rule, std::string_view command) {
  if (rule.commands == "*") return true;
  std::string_view rest = rule.commands;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    if (rest.substr(0, space) == command) return true;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return false;
}

OptionsResult parseOptions(const std::vector<std::string_view>& args) {
  OptionsResult result;
  Options& o = result.options;
  auto fail = [&](std::string message) {
    result.error = std::move(message);
    return result;
  };
  // The hidden command by which the lab runs its resolver: "silent-resolver ADDRESS TAG".
  if (!args.empty() && args[0] == "silent-resolver") {
    o.command = Command::silentResolver;
    o.positional.assign(args.begin() + 1, args.end());
    if (o.positional.empty()) return fail("silent-resolver needs an address");
    return result;
  }
  const auto dashes = std::find(args.begin(), args.end(), "--");
  if (std::find_if(args.begin(), dashes,
                   [](std::string_view a) { return a == "-h" || a == "--help"; }) != dashes) {
    return result;  // help
  }

  std::optional<std::string_view> command;
  std::vector<std::string_view> given;  // the options given, by name
  std::vector<std::string_view> operands;
  for (auto it = args.begin(); it != dashes; ++it) {
    std::string_view arg = *it;
    if (!arg.starts_with("--")) {
      if (!command) {
        command = arg;
      } else {
        operands.push_back(arg);
      }
      continue;
    }
    std::size_t equals = arg.find('=');
    std::string_view name = arg.substr(0, equals);
    const OptionRule* rule = findOption(name);
    if (rule == std::end(kOptions)) return fail("unknown option " + std::string(arg));
    std::string_view value;
    if (!rule->takesValue) {
      if (equals != std::string_view::npos) return fail(std::string(name) + " takes no value");
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (it + 1 != dashes) {
      value = *++it;
    } else {
      return fail(std::string(name) + " needs a value");
    }
    given.push_back(name);

    if (name == "--servers") {
      auto n = parseNumber<int>(value);
      if (!n || *n < 1 || *n > tools::kMaxServers) {
        return fail("--servers must be from 1 to " + std::to_string(tools::kMaxServers) +
                    ", not '" + std::string(value) + "'");
      }
      o.servers = *n;
    } else if (name == "--topology") {
      auto parsed = tools::parseTopologyShape(value);
      if (!parsed.error.empty()) return fail(parsed.error);
      o.topology = parsed.choice;
    } else if (name == "--topology-file") {
      o.topologyFile = std::string(value);
    } else if (name == "--seed") {
      auto seed = parseNumber<std::uint64_t>(value);
      if (!seed) return fail("--seed must be a whole number, not '" + std::string(value) + "'");
      o.seed = *seed;
    } else if (name == "--base-port") {
      auto port = parseNumber<int>(value);
      if (!port || *port < 1 || *port > 65535) {
        return fail("--base-port must be from 1 to 65535, not '" + std::string(value) + "'");
      }
      o.basePort = *port;
    } else if (name == "--metrics-base-port") {
      auto port = parseNumber<int>(value);
      if (!port || *port < 1 || *port > 65535) {
        return fail("--metrics-base-port must be from 1 to 65535, not '" + std::string(value) +
                    "'");
      }
      o.metricsBasePort = *port;
    } else if (name == "--dir") {
      if (value.empty()) return fail("--dir needs a value");
      o.dir = std::string(value);
    } else if (name == "--server-binary") {
      o.serverBinary = std::string(value);
    } else if (name == "--config") {
      std::size_t eq = value.find('=');
      if (eq == 0 || eq == std::string_view::npos) {
        return fail("--config must be KEY=VALUE, not '" + std::string(value) + "'");
      }
      o.configKeys.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (name == "--hosts") {
      o.hosts = true;
    } else if (name == "--delay") {
      tools::lab::Link check;
      if (auto error = tools::lab::parseDelay(value, check)) return fail(*error);
      o.delay = std::string(value);
    } else if (name == "--loss") {
      tools::lab::Link check;
      if (auto error = tools::lab::parseLoss(value, check)) return fail(*error);
      o.loss = std::string(value);
    } else {
      o.block = std::string(value);
    }
  }

  if (!command) return fail("no command given (up, status, down, freeze, ...; see --help)");
  auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                            [&](const auto& c) { return c.first == *command; });
  if (known == std::end(kCommands)) {
    return fail("unknown command '" + std::string(*command) + "' (see --help)");
  }
  o.command = known->second;
  for (std::string_view name : given) {
    const OptionRule* rule = findOption(name);
    if (!belongsTo(*rule, *command)) {
      return fail(std::string(name) + " does not belong to " + std::string(*command));
    }
  }
  if (dashes != args.end() && o.command != Command::exec) {
    return fail("'--' belongs to exec");
  }

  const bool takesServer = o.command == Command::freeze || o.command == Command::resume ||
                           o.command == Command::kill || o.command == Command::start ||
                           o.command == Command::link || o.command == Command::exec;
  if (!takesServer) {
    if (!operands.empty()) return fail("unexpected argument '" + std::string(operands[0]) + "'");
  } else {
    if (operands.size() != 1) {
      return fail(std::string(*command) + " needs one server number" +
                  (o.command == Command::link ? " (or all)" : ""));
    }
    if (o.command == Command::link && operands[0] == "all") {
      o.allHosts = true;
    } else {
      auto n = parseNumber<int>(operands[0]);
      if (!n || *n < 0) {
        return fail("'" + std::string(operands[0]) + "' is not a server number");
      }
      o.target = *n;
    }
  }
  if (o.command == Command::exec) {
    if (dashes == args.end() || dashes + 1 == args.end()) {
      return fail("exec needs '-- COMMAND [ARGS...]'");
    }
    o.positional.assign(dashes + 1, args.end());
  }
  if (o.command == Command::link && !o.delay && !o.loss && !o.block) {
    return fail("link needs --delay, --loss or --block");
  }
  if (o.command != Command::up) return result;

  if (o.topology && o.topologyFile) return fail("give --topology or --topology-file, not both");
  if (!o.topologyFile && !o.servers) return fail("up needs --servers N or --topology-file FILE");
  if (o.seed && !(o.topology && o.topology->shape == tools::Shape::random)) {
    return fail("--seed belongs to a random topology");
  }
  if ((o.delay || o.loss) && !o.hosts) return fail("--delay and --loss need --hosts");
  // A metrics page on a lab host's loopback could not be read from this machine's own.
  if (o.metricsBasePort && o.hosts) return fail("--metrics-base-port does not go with --hosts");
  if (o.hosts && o.servers && *o.servers > tools::lab::kMaxHosts) {
    return fail("--hosts takes at most " + std::to_string(tools::lab::kMaxHosts) + " servers");
  }
  return result;
}

// ---- Files and processes ------------------------------------------------------------------

using tools::readText;
using tools::writeText;

fs::path serverFolder(const fs::path& dir, int index) {
  return dir / ("server-" + std::to_string(index));
}

fs::path pidsPath(const fs::path& dir) { return dir / "pids"; }

struct ServerRecord {
  int index = 0;
  pid_t pid = 0;
  std::string binary;
};

std::string recordLine(const ServerRecord& r) {
  return std::to_string(r.index) + " " + std::to_string(r.pid) + " " + r.binary + "\n";
}

struct [[nodiscard]] RecordsResult {
  std::optional<std::vector<ServerRecord>> records;  // nothing when there is no pids file
  std::string error;
};

RecordsResult readRecords(const fs::path& dir) {
  RecordsResult result;
  auto text = readText(pidsPath(dir));
  if (!text) return result;
  std::vector<ServerRecord> records;
  std::istringstream lines(*text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    auto index = parseNumber<int>(std::string_view(line).substr(0, first));
    auto pid =
        second == std::string::npos
            ? std::nullopt
            : parseNumber<pid_t>(std::string_view(line).substr(first + 1, second - first - 1));
    if (!index || !pid || *pid <= 0 || second + 1 >= line.size()) {
      result.error = pidsPath(dir).string() + ", line " + std::to_string(number) +
                     ": expected 'INDEX PID BINARY'";
      return result;
    }
    records.push_back({*index, *pid, line.substr(second + 1)});
  }
  result.records = std::move(records);
  return result;
}

// True while process `pid` runs `binary` (its argv[0]) with `folder` as working directory.
// A process that has exited and not been reaped shows no command line, so it is not running.
bool isRunning(const ServerRecord& record, const fs::path& dir) {
  const std::string proc = "/proc/" + std::to_string(record.pid);
  auto cmdline = readText(proc + "/cmdline");
  if (!cmdline || cmdline->empty()) return false;
  if (std::string_view(cmdline->c_str()) != record.binary) return false;
  std::error_code error;
  fs::path cwd = fs::read_symlink(proc + "/cwd", error);
  if (error) return false;
  fs::path folder = fs::canonical(serverFolder(dir, record.index), error);
  return !error && cwd == folder;
}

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

// Starts `binary` in `folder`, in a session of its own, with standard input from /dev/null
// and standard output and error into folder/output.txt. The child's id, or the error's text.
struct [[nodiscard]] StartResult {
  pid_t pid = -1;
  std::string error;
};

StartResult startServer(const fs::path& binary, const fs::path& folder,
                        std::vector<std::string> prefix = {}) {
  // On a lab host the server runs through `prefix` ("ip netns exec NAMESPACE"), which execs
  // it in the same process.
  constexpr std::string_view kExecFailed = "p2p-net: cannot run the server binary\n";
  StartResult result;
  prefix.push_back(binary.string());
  result.pid =
      tools::startDetached(std::move(prefix), "output.txt", false, folder, kExecFailed);
  if (result.pid < 0) result.error = "fork failed: " + errnoText();
  return result;
}

// Waits until the child `pid` has printed its listening line into folder/output.txt. The
// error's text when it exits first or `deadline` passes; nothing once it listens.
std::optional<std::string> waitListening(pid_t pid, const fs::path& folder,
                                         Clock::time_point deadline) {
  for (;;) {
    std::string output = readText(folder / "output.txt").value_or("");
    if (output.find(kListeningLine) != std::string::npos) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::string how = WIFEXITED(status)
                            ? "exited with status " + std::to_string(WEXITSTATUS(status))
                            : "was killed by signal " + std::to_string(WTERMSIG(status));
      while (!output.empty() && output.back() == '\n') output.pop_back();
      return how + (output.empty() ? "" : ": " + output);
    }
    if (Clock::now() >= deadline) {
      return "did not start listening within " + std::to_string(kStartTimeout.count()) + " seconds";
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Stops our own children after a failed start; they are reaped here.
void stopChildren(const std::vector<ServerRecord>& started) {
  for (const auto& r : started) ::kill(r.pid, SIGKILL);
  for (const auto& r : started) {
    int status = 0;
    ::waitpid(r.pid, &status, 0);
  }
}

// ---- Tables -------------------------------------------------------------------------------

std::string formatTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// Where server `index` is reached: 127.0.0.1 and a port of its own, or on a lab host its
// host's address and the one port of all.
std::string peerAddress(int basePort, int index, bool hosts) {
  if (hosts) return tools::lab::hostAddress(index) + ":" + std::to_string(basePort);
  return std::string(kHost) + ":" + std::to_string(basePort + index);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out.empty() ? "-" : out;
}

// The server's state from /proc: "frozen" when stopped by a signal, else "running".
std::string runState(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T'
             ? "frozen"
             : "running";
}

// The link options given, applied to `link`; the error's text.
std::optional<std::string> applyLinkOptions(const Options& o, int hosts, tools::lab::Link& link) {
  if (o.delay) {
    if (auto error = tools::lab::parseDelay(*o.delay, link)) return error;
  }
  if (o.loss) {
    if (auto error = tools::lab::parseLoss(*o.loss, link)) return error;
  }
  if (o.block) {
    if (auto error = tools::lab::parseBlocked(*o.block, hosts, link)) return error;
  }
  return std::nullopt;
}

// Removes the lab of `dir`, if any, printing what was done; false when something is left.
bool removeLab(const fs::path& dir) {
  if (!tools::lab::loadState(dir) && !tools::lab::labExists(dir)) return true;
  auto report = tools::lab::removeLab(dir);
  for (const auto& line : report.done) printOut(line + "\n");
  for (const auto& error : report.errors) printErr(error);
  return report.errors.empty();
}

// ---- Commands -----------------------------------------------------------------------------

int runUp(const Options& o, const fs::path& dir) {
  auto binary = findServerBinary(o.serverBinary);
  if (!binary) {
    printErr(o.serverBinary ? "no executable server binary at " + *o.serverBinary
                            : "cannot find p2p-server beside p2p-net or in PATH; give "
                              "--server-binary PATH");
    return kExitFailed;
  }

  tools::Topology topology;
  std::string shapeText;
  if (o.topologyFile) {
    auto text = readText(*o.topologyFile);
    if (!text) {
      printErr("cannot read " + *o.topologyFile);
      return kExitFailed;
    }
    auto parsed = tools::parseTopologyFile(*text);
    if (!parsed.error.empty()) {
      printErr(*o.topologyFile + ", " + parsed.error);
      return kExitFailed;
    }
    topology = std::move(parsed.topology);
    if (o.servers) {
      if (*o.servers < static_cast<int>(topology.size())) {
        printErr(*o.topologyFile + " names server " + std::to_string(topology.size() - 1) +
                 ", more than --servers " + std::to_string(*o.servers) + " allows");
        return kExitFailed;
      }
      topology.resize(static_cast<std::size_t>(*o.servers));
    }
    shapeText = "topology from " + *o.topologyFile;
  } else {
    tools::TopologyShape choice = o.topology.value_or(tools::TopologyShape{});
    std::uint64_t seed = 0;
    if (choice.shape == tools::Shape::random) {
      std::random_device device;
      seed = o.seed.value_or((std::uint64_t{device()} << 32) | device());
    }
    topology = tools::buildTopology(choice, *o.servers, seed);
    shapeText = tools::topologyName(choice);
    if (choice.shape == tools::Shape::random) shapeText += ", seed " + std::to_string(seed);
  }
  const int count = static_cast<int>(topology.size());
  if (!o.hosts && o.basePort + count - 1 > 65535) {
    printErr("ports " + std::to_string(o.basePort) + " to " +
             std::to_string(o.basePort + count - 1) + " run past 65535");
    return kExitFailed;
  }
  if (o.metricsBasePort && *o.metricsBasePort + count - 1 > 65535) {
    printErr("metrics ports from " + std::to_string(*o.metricsBasePort) + " run past 65535");
    return kExitFailed;
  }
  tools::lab::Link link;
  if (o.hosts) {
    if (count > tools::lab::kMaxHosts) {
      printErr("--hosts takes at most " + std::to_string(tools::lab::kMaxHosts) + " servers");
      return kExitFailed;
    }
    if (auto error = applyLinkOptions(o, count, link)) {
      printErr(*error);
      return kExitFailed;
    }
    if (auto error = tools::lab::checkCanRun(count, link.delayMs > 0, link.lossPermille > 0)) {
      printErr(*error);
      return kExitFailed;
    }
  }

  auto existing = readRecords(dir);
  if (existing.records) {
    for (const auto& r : *existing.records) {
      if (isRunning(r, dir)) {
        printErr("a network is already up in " + dir.string() + " (server " +
                 std::to_string(r.index) + ", pid " + std::to_string(r.pid) +
                 "); run p2p-net down --dir " + dir.string() + " first");
        return kExitFailed;
      }
    }
  }

  for (int i = 0; i < count; ++i) {
    std::error_code error;
    fs::path folder = serverFolder(dir, i);
    fs::create_directories(folder, error);
    if (error) {
      printErr("cannot create " + folder.string() + ": " + error.message());
      return kExitFailed;
    }
    nlohmann::ordered_json config;
    config["hostname"] = o.hosts ? tools::lab::hostAddress(i) : std::string(kHost);
    config["port"] = std::to_string(o.basePort + (o.hosts ? 0 : i));
    config["peers"] = nlohmann::ordered_json::array();
    for (int peer : topology[static_cast<std::size_t>(i)]) {
      config["peers"].push_back(peerAddress(o.basePort, peer, o.hosts));
    }
    if (o.metricsBasePort) config["metrics"] = peerAddress(*o.metricsBasePort, i, false);
    for (const auto& [key, value] : o.configKeys) config[key] = value;
    if (auto failed = writeText(folder / "config.json", config.dump(4) + "\n")) {
      printErr(*failed);
      return kExitFailed;
    }
  }

  std::string failure;
  std::string prefix;
  if (o.hosts) {
    prefix = tools::lab::labPrefix(dir);
    std::vector<tools::lab::Link> links(static_cast<std::size_t>(count), link);
    if (auto error = tools::lab::createLab(dir, count, links)) failure = "the lab: " + *error;
  }

  // The pids file grows as servers start, so that down can stop a start cut short.
  base::UniqueFd pids(
      ::open(pidsPath(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!pids && failure.empty()) {
    failure = "cannot write " + pidsPath(dir).string() + ": " + errnoText();
  }
  std::vector<ServerRecord> started;
  for (int i = 0; i < count && failure.empty(); ++i) {
    StartResult start =
        startServer(*binary, serverFolder(dir, i),
                    o.hosts ? tools::lab::hostCommand(prefix, i) : std::vector<std::string>{});
    if (start.pid < 0) {
      failure = "server " + std::to_string(i) + " did not start: " + start.error;
      break;
    }
    started.push_back({i, start.pid, binary->string()});
    writeAll(pids.get(), recordLine(started.back()));
  }
  const auto deadline = Clock::now() + kStartTimeout;
  for (const auto& r : started) {
    if (!failure.empty()) break;
    if (auto error = waitListening(r.pid, serverFolder(dir, r.index), deadline)) {
      const std::string where = o.hosts ? peerAddress(o.basePort, r.index, true)
                                        : "port " + std::to_string(o.basePort + r.index);
      failure = "server " + std::to_string(r.index) + " (" + where + ") " + *error;
    }
  }
  if (!failure.empty()) {
    printErr(failure);
    stopChildren(started);
    pids.reset();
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
                      std::to_string(r.pid), tools::lab::describeLink(link), joined(peers)});
    } else {
      rows.push_back({std::to_string(r.index), std::to_string(o.basePort + r.index),
                      std::to_string(r.pid), joined(peers)});
    }
  }
  printOut(std::to_string(count) + (count == 1 ? " server" : " servers") + " up in " +
           dir.string() + " (" + shapeText + (o.hosts ? ", a host each" : "") + ")\n" +
           formatTable(rows));
  return 0;
}

// The hostname, port and peers in a server's config.json, "?" where it cannot be read.
struct ConfigSummary {
  std::string hostname = "?";
  std::string port = "?";
  std::string peers = "?";
};

ConfigSummary configSummary(const fs::path& folder) {
  ConfigSummary summary;
  auto text = readText(folder / "config.json");
  if (!text) return summary;
  auto config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return summary;
  if (auto it = config.find("hostname"); it != config.end() && it->is_string()) {
    summary.hostname = *it;
  }
  if (auto it = config.find("port"); it != config.end() && it->is_string()) summary.port = *it;
  std::vector<std::string> peers;
  if (auto it = config.find("peers"); it != config.end() && it->is_array()) {
    for (const auto& peer : *it) peers.push_back(peer.is_string() ? peer.get<std::string>() : "?");
  }
  summary.peers = joined(peers);
  return summary;
}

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
  auto lab = tools::lab::loadState(dir);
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
      std::string link =
          r.index < lab->hosts
              ? tools::lab::describeLink(lab->links[static_cast<std::size_t>(r.index)])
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

// Waits until none of `records` runs or `limit` passes; those still running.
std::vector<ServerRecord> waitStopped(std::vector<ServerRecord> records, const fs::path& dir,
                                      Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::erase_if(records, [&](const ServerRecord& r) { return !isRunning(r, dir); });
    if (records.empty() || Clock::now() >= deadline) return records;
    std::this_thread::sleep_for(kPollInterval);
  }
}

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

// The recorded server `index`, or the error's text.
struct [[nodiscard]] FindResult {
  std::optional<ServerRecord> record;
  std::vector<ServerRecord> all;
  std::string error;
};

FindResult findServer(const fs::path& dir, int index) {
  FindResult result;
  auto recorded = readRecords(dir);
  if (!recorded.error.empty()) {
    result.error = recorded.error;
  } else if (!recorded.records) {
    result.error = "no network recorded in " + dir.string();
  } else {
    result.all = *recorded.records;
    for (const auto& r : result.all) {
      if (r.index == index) result.record = r;
    }
    if (!result.record) result.error = "no server " + std::to_string(index) + " in " + dir.string();
  }
  return result;
}

int runSignal(const Options& o, const fs::path& dir) {
  FindResult found = findServer(dir, *o.target);
  if (!found.error.empty()) {
    printErr(found.error);
    return kExitFailed;
  }
  const ServerRecord& r = *found.record;
  const std::string name =
      "server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) + ")";
  if (!isRunning(r, dir)) {
    printErr(name + " is not running");
    return kExitFailed;
  }
  const int signal = o.command == Command::freeze   ? SIGSTOP
                     : o.command == Command::resume ? SIGCONT
                                                    : SIGKILL;
  if (::kill(r.pid, signal) != 0) {
    printErr("cannot signal " + name + ": " + errnoText());
    return kExitFailed;
  }
  if (o.command == Command::kill) {
    if (!waitStopped({r}, dir, kKillTimeout).empty()) {
      printErr(name + " still runs after SIGKILL");
      return kExitFailed;
    }
    printOut("killed " + name + "\n");
    return 0;
  }
  // Wait until /proc shows the change, so that what follows meets the server frozen or not.
  const std::string wanted = o.command == Command::freeze ? "frozen" : "running";
  const auto deadline = Clock::now() + kKillTimeout;
  while (runState(r.pid) != wanted && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  printOut((o.command == Command::freeze ? "froze " : "resumed ") + name + "\n");
  return 0;
}

int runStart(const Options& o, const fs::path& dir) {
  FindResult found = findServer(dir, *o.target);
  if (!found.error.empty()) {
    printErr(found.error);
    return kExitFailed;
  }
  ServerRecord r = *found.record;
  if (isRunning(r, dir)) {
    printErr("server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) +
             ") is running already");
    return kExitFailed;
  }
  auto lab = tools::lab::loadState(dir);
  StartResult start =
      startServer(r.binary, serverFolder(dir, r.index),
                  lab ? tools::lab::hostCommand(lab->prefix, r.index) : std::vector<std::string>{});
  if (start.pid < 0) {
    printErr("server " + std::to_string(r.index) + " did not start: " + start.error);
    return kExitFailed;
  }
  r.pid = start.pid;
  std::string lines;
  for (const auto& other : found.all) lines += recordLine(other.index == r.index ? r : other);
  if (auto error = writeText(pidsPath(dir), lines)) {
    printErr(*error);
    return kExitFailed;
  }
  if (auto error = waitListening(r.pid, serverFolder(dir, r.index), Clock::now() + kStartTimeout)) {
    printErr("server " + std::to_string(r.index) + " " + *error);
    return kExitFailed;
  }
  printOut("started server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) + ")\n");
  return 0;
}

// The lab recorded in `dir`, or nothing after saying that there is none and that `verb`
// needs one.
std::optional<tools::lab::State> requireLab(const fs::path& dir, std::string_view verb) {
  auto lab = tools::lab::loadState(dir);
  if (!lab) {
    printErr("no lab recorded in " + dir.string() + " (" + std::string(verb) +
             " needs a network made with --hosts)");
  }
  return lab;
}

// Whether `lab` has host `index`; says so when it has not.
bool labHasHost(const tools::lab::State& lab, int index) {
  if (index < lab.hosts) return true;
  printErr("the lab has no host " + std::to_string(index));
  return false;
}

int runLink(const Options& o, const fs::path& dir) {
  auto lab = requireLab(dir, "link");
  if (!lab) return kExitFailed;
  std::vector<int> chosen;
  if (o.allHosts) {
    for (int i = 0; i < lab->hosts; ++i) chosen.push_back(i);
  } else if (!labHasHost(*lab, *o.target)) {
    return kExitFailed;
  } else {
    chosen.push_back(*o.target);
  }
  if (auto error = tools::lab::checkCanRun(lab->hosts, o.delay.has_value(),
                                           o.loss.has_value() || o.block.has_value())) {
    printErr(*error);
    return kExitFailed;
  }
  for (int host : chosen) {
    tools::lab::Link link = lab->links[static_cast<std::size_t>(host)];
    if (auto error = applyLinkOptions(o, lab->hosts, link)) {
      printErr(*error);
      return kExitFailed;
    }
    if (std::find(link.blocked.begin(), link.blocked.end(), host) != link.blocked.end()) {
      printErr("host " + std::to_string(host) + " cannot block itself");
      return kExitFailed;
    }
    if (auto error = tools::lab::setLink(dir, *lab, host, link)) {
      printErr("host " + std::to_string(host) + ": " + *error);
      return kExitFailed;
    }
    printOut("host " + std::to_string(host) + " (" + tools::lab::hostAddress(host) +
             "): " + tools::lab::describeLink(link) + "\n");
  }
  return 0;
}

int runExec(const Options& o, const fs::path& dir) {
  auto lab = requireLab(dir, "exec");
  if (!lab || !labHasHost(*lab, *o.target)) return kExitFailed;
  std::vector<std::string> args = tools::lab::hostCommand(lab->prefix, *o.target);
  args.insert(args.end(), o.positional.begin(), o.positional.end());
  std::vector<char*> argv = tools::argvOf(args);
  ::execv(argv[0], argv.data());
  printErr("cannot run " + args[0] + ": " + errnoText());
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  OptionsResult parsed = parseOptions(args);
  if (!parsed.error.empty()) {
    printErr(parsed.error);
    writeAll(STDERR_FILENO, "Try 'p2p-net --help'.\n");
    return kExitUsage;
  }
  const Options& o = parsed.options;
  if (o.command == Command::help) {
    printOut(kUsage);
    return 0;
  }
  if (o.command == Command::silentResolver) return tools::lab::runSilentResolver(o.positional[0]);
  fs::path dir = fs::absolute(o.dir).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  switch (o.command) {
    case Command::up:
      return runUp(o, dir);
    case Command::status:
      return runStatus(dir);
    case Command::down:
      return runDown(dir);
    case Command::freeze:
    case Command::resume:
    case Command::kill:
      return runSignal(o, dir);
    case Command::start:
      return runStart(o, dir);
    case Command::link:
      return runLink(o, dir);
    case Command::exec:
      return runExec(o, dir);
    case Command::silentResolver:
    case Command::help:
      break;
  }
  return 0;
}
