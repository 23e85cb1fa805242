/*
 * Builds, changes and removes a test network on one Linux machine, with a network namespace per
 * host, one for a resolver and a hub whose bridge joins them through veth pairs. createLab makes
 * the namespaces and links, starts the resolver and passes each requested link to setLink, which
 * adds or removes delay helpers and nftables rules. The state goes to lab.json as helpers start
 * and links change, so a later process can carry on from it. removeLab finds the rest by a prefix
 * derived from the directory's path. Functions returning an optional string give an error text,
 * and nullopt means success.
 */
#include "tools/lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/unique_fd.hpp"
#include "tools/process.hpp"

namespace tools::lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The bridge lives in the hub's namespace, so several labs can use this same name at once.
constexpr std::string_view kBridge = "lab";
constexpr int kMaxDelayMs = 60000;
// How long a helper gets to start, and to stop after SIGTERM and after SIGKILL.
constexpr auto kHelperStartTimeout = 5s;
// Applies to each signal separately: helpers that ignore SIGTERM can hold stopHelpers for about 4
// seconds in all.
constexpr auto kHelperStopTimeout = 2s;
constexpr auto kPollInterval = 10ms;

// Call it right after the failing call, since later library calls may overwrite errno.
std::string errnoText() { return std::strerror(errno); }

// Pid files and command output end in a newline, which parseInt would refuse and which would break
// up an error message.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Only a result with a slash, that is a path, counts as a tool that was found.
bool haveTool(std::string_view name) { return findTool(name).find('/') != std::string::npos; }

// Runs `args`; the error's text unless it exits with 0.
std::optional<std::string> runOk(std::vector<std::string> args) {
  // Built before `args` is moved away, from at most four words: a batch in a namespace reads "ip
  // -n NAME -batch failed: ...", without the scratch file's path.
  std::string name = args[0];
  for (std::size_t i = 1; i < args.size() && i < 4; ++i) name += " " + args[i];
  CommandRun ran = runCommand(std::move(args));
  if (ran.status == 0) return std::nullopt;
  return name + " failed: " + trimmed(ran.output);
}

// Runs the ip commands `lines` at once ("ip -batch"), in namespace `ns` unless empty.
std::optional<std::string> ipBatch(const fs::path& scratch, std::string_view ns,
                                   const std::string& lines) {
  // One ip process handles the whole batch, which matters with hundreds of neighbour entries per
  // host. ip stops at the first failing command without undoing the earlier ones, so a failed
  // batch can leave part of its work in place.
  if (lines.empty()) return std::nullopt;
  if (auto failed = writeText(scratch, lines)) return failed;
  std::vector<std::string> args{"ip"};
  if (!ns.empty()) args.insert(args.end(), {"-n", std::string(ns)});
  args.insert(args.end(), {"-batch", scratch.string()});
  auto failed = runOk(std::move(args));
  // The file goes whether or not the batch worked; a failed removal neither throws nor hides the
  // batch's own result.
  std::error_code ignored;
  fs::remove(scratch, ignored);
  return failed;
}

// The command line of process `pid`, its arguments separated by spaces; empty when it has
// exited (a zombie shows none).
std::string commandLine(pid_t pid) {
  // The kernel separates the arguments with NUL bytes. A process that is gone cannot be read and
  // gives the same empty text as a zombie.
  std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// A helper counts as ours while it runs with the lab's prefix in its command line.
bool helperRuns(const Helper& helper, std::string_view prefix) {
  // The prefix protects against reused pids: a number from an old lab.json may now belong to an
  // unrelated process. The check for a positive pid matters too, since kill() takes 0 and negative
  // numbers as process groups or as every process.
  return helper.pid > 0 && commandLine(helper.pid).find(prefix) != std::string::npos;
}

// Stops helper processes: SIGTERM, then SIGKILL for those that stay. Those still running.
std::vector<Helper> stopHelpers(std::vector<Helper> helpers, std::string_view prefix) {
  // Filtering comes before the first signal, so that a stale pid is never signalled.
  std::erase_if(helpers, [&](const Helper& h) { return !helperRuns(h, prefix); });
  for (int signal : {SIGTERM, SIGKILL}) {
    for (const auto& h : helpers) ::kill(h.pid, signal);
    const auto deadline = Clock::now() + kHelperStopTimeout;
    for (;;) {
      // Checked before the deadline, so a helper that ended during the last sleep still counts as
      // stopped. A zombie counts as stopped too, as its command line is empty, so children need
      // not be reaped here.
      std::erase_if(helpers, [&](const Helper& h) { return !helperRuns(h, prefix); });
      if (helpers.empty() || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPollInterval);
    }
    if (helpers.empty()) break;
  }
  return helpers;
}

fs::path statePath(const fs::path& dir) { return dir / "lab.json"; }
// Short paths for the helpers' sockets (a socket's path has at most 107 bytes).
fs::path runFolder(std::string_view prefix) { return fs::path("/run") / prefix; }
fs::path netnsEtc(std::string_view ns) { return fs::path("/etc/netns") / ns; }

// Hub, resolver and hosts all share the start "PREFIX-", by which namespacesOf finds them.
std::string hubNamespace(std::string_view prefix) { return std::string(prefix) + "-hub"; }
std::string resolverNamespace(std::string_view prefix) { return std::string(prefix) + "-dns"; }

// Hosts' interfaces have fixed hardware addresses, so that every host can know every
// other's without asking (ARP on a bridge of hundreds of hosts costs more than the test).
std::string macAddress(int number) {
  // Room for 17 characters and the terminating NUL. The number fills the last two bytes: 1 gives
  // 02:77:00:00:00:01 and 300 gives 02:77:00:00:01:2c. The leading 02 marks a locally administered
  // unicast address.
  char text[18];
  std::snprintf(text, sizeof text, "02:77:00:00:%02x:%02x", (number >> 8) & 0xff, number & 0xff);
  return text;
}
// Hosts use the number index + 1, so this one (339) would clash only with a host of index 338. It
// gives 02:77:00:00:01:53.
constexpr int kResolverNumber = 0x153;

// loadState reads these same keys, so both must change together. Links are stored by position:
// entry 0 belongs to host 0.
std::optional<std::string> saveState(const fs::path& dir, const State& state) {
  nlohmann::ordered_json json;
  json["prefix"] = state.prefix;
  json["hosts"] = state.hosts;
  json["links"] = nlohmann::ordered_json::array();
  for (const auto& l : state.links) {
    json["links"].push_back({{"delay_ms", l.delayMs},
                             {"jitter_ms", l.jitterMs},
                             {"loss_permille", l.lossPermille},
                             {"blocked", l.blocked}});
  }
  json["helpers"] = nlohmann::ordered_json::array();
  for (const auto& h : state.helpers) {
    json["helpers"].push_back({{"kind", h.kind}, {"host", h.host}, {"pid", h.pid}});
  }
  return writeText(statePath(dir), json.dump(2) + "\n");
}

// The whole text must be a number: "12x", " 12", an empty text and a value too large for int all
// give nullopt. "-3" is accepted, so callers check the range themselves.
std::optional<int> parseInt(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<long> readSysctl(const char* path) {
  auto text = readText(path);
  if (!text) return std::nullopt;
  try {
    // stol stops at the newline that ends the file's value; text without a number, or one too
    // large, throws and becomes nullopt.
    return std::stol(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// The nftables rules of a host's link, or nothing when it needs none.
std::optional<std::string> filterRules(const Link& link) {
  // With nothing returned, setLink deletes the host's table instead of loading one.
  if (link.lossPermille == 0 && link.blocked.empty()) return std::nullopt;
  std::string blocked;
  for (int host : link.blocked) {
    if (!blocked.empty()) blocked += ", ";
    blocked += hostAddress(host);
  }
  // Loopback is accepted before the drop rules, so that traffic inside the host suffers neither
  // loss nor blocks.
  std::string in = "    iifname \"lo\" accept\n";
  std::string out = "    oifname \"lo\" accept\n";
  if (!blocked.empty()) {
    in += "    ip saddr { " + blocked + " } drop\n";
    out += "    ip daddr { " + blocked + " } drop\n";
  }
  if (link.lossPermille > 0) {
    // The random number runs from 0 to 999, so 25 permille drops the values 0 to 24, or 2.5% of
    // packets. Both directions are hit, and each host filters for itself: with 100 permille at
    // both ends, a packet passes the sender's output and the receiver's input, and about 0.9 * 0.9
    // = 81% arrive.
    const std::string lose =
        "    numgen random mod 1000 < " + std::to_string(link.lossPermille) + " drop\n";
    in += lose;
    out += lose;
  }
  // Declaring the table first lets the delete succeed even where none exists yet. nft applies a
  // file as one transaction, so the old rules are replaced in one step, with no moment without
  // rules between.
  return "table inet p2plab\ndelete table inet p2plab\ntable inet p2plab {\n"
         "  chain in {\n    type filter hook input priority 0; policy accept;\n" +
         in + "  }\n  chain out {\n    type filter hook output priority 0; policy accept;\n" + out +
         "  }\n}\n";
}

// Wirefilter's form of the delay, with the jitter given even when it is 0: "100+0". describeLink
// leaves that out for readers.
std::string delayText(const Link& link) {
  return std::to_string(link.delayMs) + "+" + std::to_string(link.jitterMs);
}

// Puts a vde_switch and a wirefilter between host `index` and the bridge: the host's port
// moves onto a bridge of its own with tap a<I>, the vde_switch serves that tap, and the
// wirefilter joins the switch to tap b<I> on the lab's bridge.
std::optional<std::string> wireDelay(const fs::path& dir, State& state, int index) {
  const std::string i = std::to_string(index);
  const std::string hub = hubNamespace(state.prefix);
  // Frames from the host then travel h<I>, d<I>, a<I>, the vde_switch, the wirefilter, b<I> and
  // the lab's bridge. Until startWirefilter has joined the last two parts, the host is cut off
  // from the others. "addrgenmode none" keeps the kernel from giving the interface an IPv6
  // link-local address of its own.
  std::string lines = "link add d" + i + " type bridge\n" + "link set d" + i +
                      " addrgenmode none\nlink set d" + i + " up\n" + "link set h" + i +
                      " nomaster\nlink set h" + i + " master d" + i + "\n" + "tuntap add dev a" +
                      i + " mode tap\ntuntap add dev b" + i + " mode tap\n" + "link set a" + i +
                      " master d" + i + "\nlink set a" + i + " up\n" + "link set b" + i +
                      " master " + std::string(kBridge) + "\nlink set b" + i + " up\n";
  if (auto failed = ipBatch(dir / "lab-batch", hub, lines)) return failed;

  const fs::path sock = runFolder(state.prefix) / ("vde-" + i);
  const fs::path pidFile = runFolder(state.prefix) / ("vde-" + i + ".pid");
  std::error_code ignored;
  // A pid file left from an earlier switch would satisfy the wait below at once, with the wrong
  // pid.
  fs::remove(pidFile, ignored);
  // With --daemon the started command returns while the switch runs on in the background, so its
  // pid can be learnt only from the pid file.
  std::vector<std::string> args = {
      "ip",          "netns",     "exec",          hub,     findTool("vde_switch"),
      "--daemon",    "--hub",     "--tap",         "a" + i, "--sock",
      sock.string(), "--pidfile", pidFile.string()};
  if (auto failed = runOk(std::move(args))) return failed;
  const auto deadline = Clock::now() + kHelperStartTimeout;
  std::optional<int> pid;
  // Both signs are needed: the pid to stop the switch later, and the control socket for the
  // wirefilter to connect to. A pid file that is missing or still empty does not parse, so the
  // loop keeps waiting.
  while (!(pid = parseInt(trimmed(readText(pidFile).value_or("")))) || !fs::exists(sock / "ctl")) {
    if (Clock::now() >= deadline) return "the vde_switch of host " + i + " did not start";
    std::this_thread::sleep_for(kPollInterval);
  }
  // Saved at once, so that removeLab can stop the switch even if the wirefilter's start fails.
  state.helpers.push_back({"vde_switch", index, *pid});
  return saveState(dir, state);
}

// Starts the wirefilter of host `index` with the link's delay, once its switch runs.
std::optional<std::string> startWirefilter(const fs::path& dir, State& state, int index,
                                           const Link& link) {
  const std::string i = std::to_string(index);
  const fs::path sock = runFolder(state.prefix) / ("vde-" + i);
  const fs::path log = dir / ("lab-wirefilter-" + i + ".log");
  // The -v argument names the two ends to join: the switch's socket folder and tap b<I>. The
  // socket's path also puts the lab's prefix into the command line, where helperRuns looks for it.
  std::vector<std::string> args = {"ip",
                                   "netns",
                                   "exec",
                                   hubNamespace(state.prefix),
                                   findTool("wirefilter"),
                                   "-v",
                                   sock.string() + ":tap://b" + i,
                                   "-d",
                                   delayText(link)};
  pid_t pid = startDetached(std::move(args), log, true);
  if (pid < 0) return "cannot start the wirefilter of host " + i + ": " + errnoText();
  Helper helper{"wirefilter", index, pid};
  // Recorded before it is known to be ready, so a wirefilter that hangs while starting can still
  // be found and stopped.
  state.helpers.push_back(helper);
  if (auto failed = saveState(dir, state)) return failed;
  // It prints "starting" once both ends are plugged in.
  const auto deadline = Clock::now() + kHelperStartTimeout;
  for (;;) {
    std::string text = readText(log).value_or("");
    if (text.find("starting") != std::string::npos) return std::nullopt;
    int status = 0;
    // Reaping with WNOHANG notices a wirefilter that has already exited, so its error is reported
    // at once instead of after the full 5 seconds.
    if (::waitpid(pid, &status, WNOHANG) == pid || Clock::now() >= deadline) {
      return "the wirefilter of host " + i + " did not start: " + trimmed(text);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Stops the helpers of `kind` serving host `index`.
std::optional<std::string> stopHostHelpers(const fs::path& dir, State& state, int index,
                                           std::string_view kind) {
  std::vector<Helper> chosen;
  for (const auto& h : state.helpers) {
    if (h.host == index && h.kind == kind) chosen.push_back(h);
  }
  // If one survives, the state keeps its entries and a later attempt can still find the process;
  // they are dropped only once all the chosen helpers are gone.
  auto left = stopHelpers(chosen, state.prefix);
  if (!left.empty()) {
    return "the " + std::string(kind) + " of host " + std::to_string(index) + " (pid " +
           std::to_string(left.front().pid) + ") still runs after SIGKILL";
  }
  std::erase_if(state.helpers, [&](const Helper& h) { return h.host == index && h.kind == kind; });
  return saveState(dir, state);
}

// Takes the vde_switch and wirefilter away from host `index`: its port back on the bridge.
std::optional<std::string> unwireDelay(const fs::path& dir, State& state, int index) {
  // The wirefilter goes first, as it is plugged into the switch.
  if (auto failed = stopHostHelpers(dir, state, index, "wirefilter")) return failed;
  if (auto failed = stopHostHelpers(dir, state, index, "vde_switch")) return failed;
  const std::string i = std::to_string(index);
  // The host's port moves back to the lab's bridge before the taps and its own bridge d<I> are
  // deleted.
  std::string lines = "link set h" + i + " nomaster\nlink set h" + i + " master " +
                      std::string(kBridge) + "\nlink del a" + i + "\nlink del b" + i +
                      "\nlink del d" + i + "\n";
  return ipBatch(dir / "lab-batch", hubNamespace(state.prefix), lines);
}

// The namespaces of the lab with `prefix` that exist now.
std::vector<std::string> namespacesOf(std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code error;
  // ip keeps one file per named namespace here. The folder may not exist before the first one is
  // made; the error code turns that into an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
    std::string name = entry.path().filename().string();
    // The dash is part of the match, so only names made by hostNamespace, hubNamespace and
    // resolverNamespace fit.
    if (name.starts_with(std::string(prefix) + "-")) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The ip commands that give a namespace's interface eth0 (made by the hub) `address` and
// the fixed neighbours of every host and of the resolver.
std::string hostLines(int hosts, const std::string& address) {
  std::string lines = "link set lo up\naddr add " + address +
                      "/16 dev eth0\nlink set eth0 addrgenmode none\nlink set eth0 up\n";
  for (int other = 0; other < hosts; ++other) {
    const std::string otherAddress = hostAddress(other);
    // A namespace needs no neighbour entry for itself.
    if (otherAddress == address) continue;
    // Permanent entries neither expire nor cause ARP requests. The number other + 1 must match the
    // one createLab gives the host's eth0, or frames would go to a hardware address that nobody
    // has.
    lines += "neigh replace " + otherAddress + " lladdr " + macAddress(other + 1) +
             " dev eth0 nud permanent\n";
  }
  if (address != kResolverAddress) {
    lines += "neigh replace " + std::string(kResolverAddress) + " lladdr " +
             macAddress(kResolverNumber) + " dev eth0 nud permanent\n";
  }
  return lines;
}

}  // namespace

// Index 0 gives 10.77.0.1. Only the last part of the address varies, so an index above 254 would
// not give a valid address.
std::string hostAddress(int index) { return "10.77.0." + std::to_string(index + 1); }

std::optional<std::string> parseDelay(std::string_view text, Link& link) {
  // "100+20" gives delay 100 and jitter 20; "100" alone gives jitter 0, as substr up to npos takes
  // the whole text. "100+" is refused, because the empty jitter does not parse.
  std::size_t plus = text.find('+');
  auto delay = parseInt(text.substr(0, plus));
  auto jitter =
      plus == std::string_view::npos ? std::optional<int>(0) : parseInt(text.substr(plus + 1));
  // Keeping the jitter within the delay also means that a delay of 0 has no jitter, so setLink can
  // tell from the delay alone whether a link needs helpers. `link` stays untouched on an error.
  if (!delay || !jitter || *delay < 0 || *jitter < 0 || *delay > kMaxDelayMs || *jitter > *delay) {
    return "--delay must be MS or MS+JITTER in whole milliseconds (0 to " +
           std::to_string(kMaxDelayMs) + ", the jitter at most the delay), not '" +
           std::string(text) + "'";
  }
  link.delayMs = *delay;
  link.jitterMs = *jitter;
  return std::nullopt;
}

std::optional<std::string> parseLoss(std::string_view text, Link& link) {
  std::string owned(text);
  char* end = nullptr;
  double percent = owned.empty() ? -1 : std::strtod(owned.c_str(), &end);
  // The empty text is tested first, as `end` is still null then. The range check is written as a
  // negation so that "nan", which strtod accepts, fails it as well.
  if (owned.empty() || *end != '\0' || !(percent >= 0 && percent <= 100)) {
    return "--loss must be a percentage from 0 to 100, not '" + owned + "'";
  }
  // Stored in tenths of a percent: 2.5 becomes 25, while 0.04 rounds to 0, which means no loss.
  link.lossPermille = static_cast<int>(std::lround(percent * 10));
  return std::nullopt;
}

std::optional<std::string> parseBlocked(std::string_view text, int hosts, Link& link) {
  // Cleared first, so the new list replaces the old one; after an error `link` may hold only part
  // of the list.
  link.blocked.clear();
  if (text == "none") return std::nullopt;
  std::string_view rest = text;
  while (true) {
    std::size_t comma = rest.find(',');
    // An empty piece, as in "1," or "1,,2", does not parse and is refused like a host out of
    // range.
    auto host = parseInt(rest.substr(0, comma));
    if (!host || *host < 0 || *host >= hosts) {
      return "--block takes 'none' or hosts from 0 to " + std::to_string(hosts - 1) +
             " separated by commas, not '" + std::string(text) + "'";
    }
    if (std::find(link.blocked.begin(), link.blocked.end(), *host) == link.blocked.end()) {
      link.blocked.push_back(*host);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // setLink compares these lists element by element, so the order must not depend on how they were
  // typed: "3,1,3" and "1,3" both end as 1, 3.
  std::sort(link.blocked.begin(), link.blocked.end());
  return std::nullopt;
}

// A delay of 100 with jitter 20, a loss of 25 permille and blocked hosts 1 and 3 read "100+20 ms,
// 2.5% loss, blocks 1 3"; a plain link reads "-".
std::string describeLink(const Link& link) {
  std::vector<std::string> parts;
  if (link.delayMs > 0) {
    std::string delay = std::to_string(link.delayMs);
    if (link.jitterMs > 0) delay.append("+").append(std::to_string(link.jitterMs));
    parts.push_back(delay + " ms");
  }
  if (link.lossPermille > 0) {
    std::string loss = std::to_string(link.lossPermille / 10);
    if (link.lossPermille % 10 != 0)
      loss.append(".").append(std::to_string(link.lossPermille % 10));
    parts.push_back(loss + "% loss");
  }
  if (!link.blocked.empty()) {
    std::string blocks = "blocks";
    for (int host : link.blocked) blocks.append(" ").append(std::to_string(host));
    parts.push_back(blocks);
  }
  if (parts.empty()) return "-";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string labPrefix(const fs::path& dir) {
  // FNV-1a of the directory's path.
  std::uint32_t hash = 2166136261u;
  // The path is hashed as it is spelled, so the same folder written another way gives another
  // prefix, and the lab would not be found under it. Bytes are taken as unsigned, so those above
  // 127 are not sign-extended.
  for (unsigned char c : dir.string()) {
    hash ^= c;
    hash *= 16777619u;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return std::string("p2plab-") + text;
}

std::string hostNamespace(std::string_view prefix, int index) {
  return std::string(prefix) + "-" + std::to_string(index);
}

// The start of a command line: whatever the caller appends runs inside the host's namespace.
std::vector<std::string> hostCommand(std::string_view prefix, int index) {
  return {findTool("ip"), "netns", "exec", hostNamespace(prefix, index)};
}

std::optional<State> loadState(const fs::path& dir) {
  auto text = readText(statePath(dir));
  if (!text) return std::nullopt;
  // With exceptions turned off, broken JSON comes back as a discarded value. A missing key or a
  // wrong type still throws below, and both end as "no state".
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  State state;
  try {
    state.prefix = json.at("prefix").get<std::string>();
    state.hosts = json.at("hosts").get<int>();
    for (const auto& l : json.at("links")) {
      Link link;
      link.delayMs = l.at("delay_ms").get<int>();
      link.jitterMs = l.at("jitter_ms").get<int>();
      link.lossPermille = l.at("loss_permille").get<int>();
      link.blocked = l.at("blocked").get<std::vector<int>>();
      state.links.push_back(link);
    }
    for (const auto& h : json.at("helpers")) {
      state.helpers.push_back(
          {h.at("kind").get<std::string>(), h.at("host").get<int>(), h.at("pid").get<pid_t>()});
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Leaves exactly one link per host, filling up with plain ones, because setLink indexes by host.
  // The max() keeps a negative count from becoming a huge size.
  state.links.resize(static_cast<std::size_t>(std::max(state.hosts, 0)));
  return state;
}

std::optional<std::string> checkCanRun(int hosts, bool delays, bool filters) {
  if (::geteuid() != 0) return "the lab needs root (it makes network namespaces)";
  if (hosts < 1 || hosts > kMaxHosts) {
    return "a lab has from 1 to " + std::to_string(kMaxHosts) + " hosts";
  }
  if (!haveTool("ip")) return "the lab needs ip (Debian's iproute2)";
  if (delays && (!haveTool("vde_switch") || !haveTool("wirefilter"))) {
    return "delays need vde_switch and wirefilter (Debian's vde-switch and vde-wirefilter; "
           "scripts/install-deps installs them)";
  }
  if (filters && !haveTool("nft")) {
    return "loss and blocks need nft (Debian's nftables; scripts/install-deps installs it)";
  }
  // Every host knows every other's hardware address: the kernel's one neighbour table,
  // shared by all namespaces, must hold them all.
  const long needed = static_cast<long>(hosts + 1) * (hosts + 1) + 1024;
  // Each of the hosts + 1 namespaces lists all the others; 1024 more leaves room for the rest of
  // the machine. 100 hosts need 101 * 101 + 1024 = 11225 entries. If the limit cannot be read, the
  // check is skipped.
  auto limit = readSysctl("/proc/sys/net/ipv4/neigh/default/gc_thresh3");
  if (limit && *limit < needed) {
    return "a lab of " + std::to_string(hosts) +
           " hosts needs net.ipv4.neigh.default.gc_thresh3 (and gc_thresh2) of at least " +
           std::to_string(needed) + ", not " + std::to_string(*limit) +
           " (raise it with sysctl -w)";
  }
  return std::nullopt;
}

std::optional<std::string> createLab(const fs::path& dir, int hosts,
                                     const std::vector<Link>& links) {
  State state;
  state.prefix = labPrefix(dir);
  state.hosts = hosts;
  // The state starts with plain links, which is what exists at first; setLink later compares the
  // requested links with it and does only what differs.
  state.links.assign(static_cast<std::size_t>(hosts), Link{});
  if (!namespacesOf(state.prefix).empty()) {
    return "the lab of " + dir.string() + " is still there (namespaces " + state.prefix +
           "-*); run p2p-net down --dir " + dir.string() + " first";
  }
  // Recorded first, so that down finds whatever follows even when it fails half-way.
  if (auto failed = saveState(dir, state)) return failed;
  std::error_code error;
  fs::create_directories(runFolder(state.prefix), error);
  if (error) return "cannot create " + runFolder(state.prefix).string() + ": " + error.message();

  const std::string hub = hubNamespace(state.prefix);
  const std::string dns = resolverNamespace(state.prefix);
  std::string lines = "netns add " + hub + "\nnetns add " + dns + "\n";
  for (int i = 0; i < hosts; ++i) lines += "netns add " + hostNamespace(state.prefix, i) + "\n";
  if (auto failed = ipBatch(dir / "lab-batch", "", lines)) return failed;

  const std::string bridge(kBridge);
  lines = "link add " + bridge + " type bridge\nlink set " + bridge + " addrgenmode none\n" +
          "link set " + bridge + " up\n";
  // Appends the commands for one port: a veth pair with one end on the bridge and the other made
  // directly inside `ns` as eth0, with its fixed hardware address.
  auto plug = [&](const std::string& port, int number, const std::string& ns) {
    lines += "link add " + port + " type veth peer name eth0 address " + macAddress(number) +
             " netns " + ns + "\nlink set " + port + " addrgenmode none\nlink set " + port +
             " master " + bridge + "\nlink set " + port + " up\n";
  };
  plug("hdns", kResolverNumber, dns);
  for (int i = 0; i < hosts; ++i)
    plug("h" + std::to_string(i), i + 1, hostNamespace(state.prefix, i));
  if (auto failed = ipBatch(dir / "lab-batch", hub, lines)) return failed;

  // Addresses and neighbours come after the ports, since eth0 does not exist in a namespace until
  // its pair is made.
  if (auto failed =
          ipBatch(dir / "lab-batch", dns, hostLines(hosts, std::string(kResolverAddress)))) {
    return failed;
  }
  for (int i = 0; i < hosts; ++i) {
    const std::string ns = hostNamespace(state.prefix, i);
    if (auto failed = ipBatch(dir / "lab-batch", ns, hostLines(hosts, hostAddress(i)))) {
      return failed;
    }
    // ip netns exec shows a namespace's files in /etc/netns/NAME in place of /etc's own.
    fs::create_directories(netnsEtc(ns), error);
    if (error) return "cannot create " + netnsEtc(ns).string() + ": " + error.message();
    if (auto failed = writeText(netnsEtc(ns) / "resolv.conf",
                                "nameserver " + std::string(kResolverAddress) + "\n")) {
      return failed;
    }
  }

  // The silent resolver: this program again, in the resolver's namespace.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return "cannot find this program: " + error.message();
  const fs::path log = dir / "lab-resolver.log";
  // The prefix is passed on so that the resolver's command line contains it; helperRuns would
  // otherwise not recognise the process, and it would never be stopped.
  pid_t pid = startDetached({"ip", "netns", "exec", dns, self.string(), "silent-resolver",
                             std::string(kResolverAddress), state.prefix},
                            log, false);
  if (pid < 0) return "cannot start the resolver: " + errnoText();
  // Host -1 belongs to no host, so changing a host's link never stops the resolver.
  state.helpers.push_back({"resolver", -1, pid});
  if (auto failed = saveState(dir, state)) return failed;
  const auto deadline = Clock::now() + kHelperStartTimeout;
  for (;;) {
    std::string text = readText(log).value_or("");
    // runSilentResolver prints this word once its socket is bound.
    if (text.find("ready") != std::string::npos) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid || Clock::now() >= deadline) {
      return "the lab's resolver did not start: " + trimmed(text);
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  // Hosts beyond the end of `links` keep plain links, and surplus entries are ignored.
  for (int i = 0; i < hosts && i < static_cast<int>(links.size()); ++i) {
    if (auto failed = setLink(dir, state, i, links[static_cast<std::size_t>(i)])) return failed;
  }
  return std::nullopt;
}

std::optional<std::string> setLink(const fs::path& dir, State& state, int index, const Link& link) {
  if (index < 0 || index >= state.hosts) {
    return "the lab has no host " + std::to_string(index);
  }
  // The steps below alter state.helpers but never the links vector, so this reference stays valid.
  // Its fields change only after the matching step worked, so a failed step leaves the old values
  // recorded.
  Link& current = state.links[static_cast<std::size_t>(index)];
  const std::string ns = hostNamespace(state.prefix, index);
  if (current.delayMs != link.delayMs || current.jitterMs != link.jitterMs) {
    // From 0 to 50 ms builds the wiring and starts a wirefilter; from 50 to 80 ms keeps the switch
    // and taps and replaces only the wirefilter; from 50 to 0 ms takes everything away.
    const bool wired = current.delayMs > 0;
    if (wired && link.delayMs == 0) {
      if (auto failed = unwireDelay(dir, state, index)) return failed;
    } else if (link.delayMs > 0) {
      if (wired) {
        if (auto failed = stopHostHelpers(dir, state, index, "wirefilter")) return failed;
      } else if (auto failed = wireDelay(dir, state, index)) {
        return failed;
      }
      if (auto failed = startWirefilter(dir, state, index, link)) return failed;
    }
    current.delayMs = link.delayMs;
    current.jitterMs = link.jitterMs;
    if (auto failed = saveState(dir, state)) return failed;
  }
  if (current.lossPermille != link.lossPermille || current.blocked != link.blocked) {
    // No rules now, but a difference from the recorded link, means the host had loss or blocks
    // before, so the table to delete was loaded earlier.
    if (auto rules = filterRules(link)) {
      const fs::path file = dir / "lab-rules.nft";
      if (auto failed = writeText(file, *rules)) return failed;
      if (auto failed = runOk({"ip", "netns", "exec", ns, findTool("nft"), "-f", file.string()})) {
        return failed;
      }
    } else if (auto failed = runOk({"ip", "netns", "exec", ns, findTool("nft"), "delete", "table",
                                    "inet", "p2plab"})) {
      return failed;
    }
    current.lossPermille = link.lossPermille;
    current.blocked = link.blocked;
    if (auto failed = saveState(dir, state)) return failed;
  }
  return std::nullopt;
}

// Decided by the namespaces, not by lab.json, so a lab whose state file is lost still counts.
bool labExists(const fs::path& dir) { return !namespacesOf(labPrefix(dir)).empty(); }

RemoveReport removeLab(const fs::path& dir) {
  RemoveReport report;
  // Computed from the path instead of read from lab.json, so removal also works when that file is
  // missing or unreadable.
  const std::string prefix = labPrefix(dir);
  std::vector<Helper> helpers;
  if (auto state = loadState(dir)) helpers = state->helpers;
  // A vde_switch whose start was cut short is known by its pid file only.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(runFolder(prefix), error)) {
    if (entry.path().extension() != ".pid") continue;
    auto pid = parseInt(trimmed(readText(entry.path()).value_or("")));
    // Switches already listed in lab.json have pid files too; skipping known pids keeps them from
    // being counted twice.
    if (pid && std::none_of(helpers.begin(), helpers.end(),
                            [&](const Helper& h) { return h.pid == *pid; })) {
      helpers.push_back({"vde_switch", -1, *pid});
    }
  }
  // Helpers that ended by themselves drop out before the count, so the report names only those
  // stopped here.
  std::erase_if(helpers, [&](const Helper& h) { return !helperRuns(h, prefix); });
  const std::size_t helperCount = helpers.size();
  auto left = stopHelpers(helpers, prefix);
  for (const auto& h : left) {
    report.errors.push_back("the " + h.kind + " (pid " + std::to_string(h.pid) +
                            ") still runs after SIGKILL");
  }
  if (helperCount > 0) {
    const std::size_t stopped = helperCount - left.size();
    report.done.push_back("stopped " + std::to_string(stopped) + " helper process" +
                          (stopped == 1 ? "" : "es") +
                          " of the lab (vde_switch, wirefilter, resolver)");
  }

  auto namespaces = namespacesOf(prefix);
  std::string lines;
  for (const auto& ns : namespaces) lines += "netns del " + ns + "\n";
  // Deleting the hub's namespace takes its bridge, taps and veth ends along, so they need no
  // commands of their own. With no namespaces left the batch is empty and does nothing.
  if (auto failed = ipBatch(dir / "lab-batch", "", lines)) report.errors.push_back(*failed);
  for (const auto& ns : namespaces) fs::remove_all(netnsEtc(ns), error);
  // Listed afresh, so the report rests on what is really left and not on ip's exit status alone.
  auto still = namespacesOf(prefix);
  if (!still.empty()) {
    report.errors.push_back(std::to_string(still.size()) + " namespaces " + prefix + "-* are left");
  } else if (!namespaces.empty()) {
    report.done.push_back("removed the lab: " + std::to_string(namespaces.size()) + " namespaces " +
                          prefix + "-* with their bridge, links and taps");
  }
  fs::remove_all(runFolder(prefix), error);
  // After an error the state file and the logs stay, so that a further removal still knows the
  // helpers and the logs can be read.
  if (report.errors.empty()) {
    fs::remove(statePath(dir), error);
    for (const char* name : {"lab-resolver.log", "lab-rules.nft", "lab-batch"}) {
      fs::remove(dir / name, error);
    }
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      if (entry.path().filename().string().starts_with("lab-wirefilter-")) {
        fs::remove(entry.path(), error);
      }
    }
  }
  return report;
}

int runSilentResolver(std::string_view address) {
  // Holding port 53 open without answering makes lookups wait for a reply; with no socket there,
  // the kernel would refuse them at once with an ICMP error.
  base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  const std::string text(address);
  if (!socket || ::inet_pton(AF_INET, text.c_str(), &where.sin_addr) != 1 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    std::fprintf(stderr, "silent resolver: cannot bind %s:53: %s\n", text.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  // Output to a log file is buffered in full, so without the flush createLab would not see "ready"
  // and would give up.
  std::fflush(stdout);
  char buffer[2048];
  for (;;) {
    // Queries are read only to be thrown away, so it does not matter that a longer one is cut at
    // the buffer's size. The loop ends on a real receive error; otherwise the process runs until a
    // signal stops it.
    if (::recv(socket.get(), buffer, sizeof buffer, 0) < 0 && errno != EINTR) return 1;
  }
}

}  // namespace tools::lab
