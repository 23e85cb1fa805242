// What p2p-net's commands share (tools/net.hpp).
#include "tools/net.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/args.hpp"
#include "tools/process.hpp"

namespace tools::net {

namespace {

// waitListening searches output.txt for exactly this text, so it must stay word for word what the
// server prints. If the two differ, a server that listens is still waited for until the deadline.
constexpr std::string_view kListeningLine = "Server listening on port ";

}  // namespace

// One write may take only part of the text, so the loop drops what was taken and offers the rest.
// An interrupted call is repeated; another error, or a write of nothing, ends the loop silently,
// so callers never learn that output was lost.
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

// Reads errno at the moment of the call, so it has to come right after the failed call, before
// something else can set errno.
std::string errnoText() { return std::strerror(errno); }

fs::path serverFolder(const fs::path& dir, int index) {
  return dir / ("server-" + std::to_string(index));
}

fs::path pidsPath(const fs::path& dir) { return dir / "pids"; }

std::string recordLine(const ServerRecord& r) {
  return std::to_string(r.index) + " " + std::to_string(r.pid) + " " + r.binary + "\n";
}

// Three outcomes: no readable pids file leaves both fields empty, a malformed line sets only the
// error, and otherwise the records are set, possibly as an empty list. Callers have to look at the
// error first, as findServer does, or a damaged file looks like a missing one.
RecordsResult readRecords(const fs::path& dir) {
  RecordsResult result;
  auto text = readText(pidsPath(dir));
  if (!text) return result;
  std::vector<ServerRecord> records;
  std::istringstream lines(*text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank lines are skipped, so the number in the error is the line's real place
    // in the file.
    ++number;
    if (line.empty()) continue;
    std::size_t first = line.find(' ');
    // Only the first two spaces separate fields, so the binary's path may itself contain spaces.
    // In "2 4711 /bin/s" they are at 1 and 6, and the pid is the 6 - 1 - 1 = 4 characters from 2
    // on. Without a first space the second counts as missing too, and no pid is read.
    std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    auto index = base::cli::parseNumber<int>(std::string_view(line).substr(0, first));
    auto pid = second == std::string::npos
                   ? std::nullopt
                   : base::cli::parseNumber<pid_t>(
                         std::string_view(line).substr(first + 1, second - first - 1));
    // Zero and negative pids are refused because kill() takes them as process groups, not as one
    // process. A missing second space has already left the pid empty, so the sum here cannot wrap
    // round; it catches a line with nothing after that space.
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

bool isRunning(const ServerRecord& record, const fs::path& dir) {
  const std::string proc = "/proc/" + std::to_string(record.pid);
  auto cmdline = readText(proc + "/cmdline");
  if (!cmdline || cmdline->empty()) return false;
  // The arguments in cmdline are separated by NUL bytes, so going through c_str() cuts the text to
  // argv[0].
  if (std::string_view(cmdline->c_str()) != record.binary) return false;
  std::error_code error;
  fs::path cwd = fs::read_symlink(proc + "/cwd", error);
  if (error) return false;
  // The kernel's cwd link holds a resolved path, so symbolic links in the folder's path are
  // resolved too before comparing. If the folder is gone this fails, and the process counts as not
  // running.
  fs::path folder = fs::canonical(serverFolder(dir, record.index), error);
  return !error && cwd == folder;
}

std::vector<ServerRecord> waitStopped(std::vector<ServerRecord> records, const fs::path& dir,
                                      Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The check comes before the look at the clock, so even a limit of zero gets one full pass.
    std::erase_if(records, [&](const ServerRecord& r) { return !isRunning(r, dir); });
    if (records.empty() || Clock::now() >= deadline) return records;
    std::this_thread::sleep_for(kPollInterval);
  }
}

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
      // The loop does not stop at a match, so with two lines for the same index the later one
      // counts.
      if (r.index == index) result.record = r;
    }
    if (!result.record) result.error = "no server " + std::to_string(index) + " in " + dir.string();
  }
  return result;
}

StartResult startServer(const fs::path& binary, const fs::path& folder,
                        std::vector<std::string> prefix) {
  // On a lab host the server runs through `prefix` ("ip netns exec NAMESPACE"), which execs
  // it in the same process.
  constexpr std::string_view kExecFailed = "p2p-net: cannot run the server binary\n";
  StartResult result;
  // The binary becomes the last argument of the prefix; with an empty prefix it is the whole
  // command.
  prefix.push_back(binary.string());
  result.pid = tools::startDetached(std::move(prefix), "output.txt", false, folder, kExecFailed);
  if (result.pid < 0) result.error = "fork failed: " + errnoText();
  return result;
}

std::optional<std::string> waitListening(pid_t pid, const fs::path& folder,
                                         Clock::time_point deadline) {
  for (;;) {
    // A file that is not there yet reads as empty, which just means another turn of the loop.
    std::string output = readText(folder / "output.txt").value_or("");
    if (output.find(kListeningLine) != std::string::npos) return std::nullopt;
    int status = 0;
    // WNOHANG makes this return 0 while the child runs. Once it has ended, the call reaps it, so
    // its id must not be used afterwards. It works only for a child of this very process.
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
      // The last cell gets no padding, so lines have no trailing spaces. In a column 4 wide, a
      // cell of 1 character is followed by 4 - 1 + 2 = 5 spaces.
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string peerAddress(int basePort, int index, bool hosts) {
  if (hosts) return lab::hostAddress(index) + ":" + std::to_string(basePort);
  return std::string(kHost) + ":" + std::to_string(basePort + index);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out.empty() ? "-" : out;
}

std::string runState(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The state letter follows the process name in parentheses, and the name may itself contain ")
  // ", hence the search from the end. An unreadable file gives "running", so this tells nothing
  // about whether the process exists; isRunning does.
  std::size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T'
             ? "frozen"
             : "running";
}

// Options not given leave their part of the link alone. On an error the earlier options have
// already been applied, so the caller should not use the link then.
std::optional<std::string> applyLinkOptions(const NetOptions& o, int hosts, lab::Link& link) {
  if (o.delay) {
    if (auto error = lab::parseDelay(*o.delay, link)) return error;
  }
  if (o.loss) {
    if (auto error = lab::parseLoss(*o.loss, link)) return error;
  }
  if (o.block) {
    if (auto error = lab::parseBlocked(*o.block, hosts, link)) return error;
  }
  return std::nullopt;
}

bool removeLab(const fs::path& dir) {
  // Either sign of a lab is enough to try the removal. With neither there is nothing to remove,
  // which counts as success.
  if (!lab::loadState(dir) && !lab::labExists(dir)) return true;
  auto report = lab::removeLab(dir);
  for (const auto& line : report.done) printOut(line + "\n");
  for (const auto& error : report.errors) printErr(error);
  return report.errors.empty();
}

ConfigSummary configSummary(const fs::path& folder) {
  ConfigSummary summary;
  auto text = readText(folder / "config.json");
  if (!text) return summary;
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested
  // below.
  auto config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return summary;
  if (auto it = config.find("hostname"); it != config.end() && it->is_string()) {
    summary.hostname = *it;
  }
  // Only text is accepted here; a port written as a JSON number stays "?".
  if (auto it = config.find("port"); it != config.end() && it->is_string()) summary.port = *it;
  std::vector<std::string> peers;
  if (auto it = config.find("peers"); it != config.end() && it->is_array()) {
    for (const auto& peer : *it) peers.push_back(peer.is_string() ? peer.get<std::string>() : "?");
  }
  summary.peers = joined(peers);
  return summary;
}

}  // namespace tools::net
