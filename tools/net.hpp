// What p2p-net's commands share: the network's directory and its pids file, the record of
// each server started and whether it still runs, starting a server and waiting for it to
// listen, and the tables and lines the commands print.
//
// D/server-I holds server I's config.json, its logfile.txt and output.txt (what it printed
// on standard output and error). D/pids names the servers started, a line "INDEX PID
// BINARY" each. A recorded process counts as ours only while /proc/PID shows BINARY running
// in D/server-I, so that down never signals a process that merely reuses a recorded id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lab.hpp"
#include "tools/net_args.hpp"

namespace tools::net {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kHost = "127.0.0.1";

// How long servers get to start listening, and to stop after SIGTERM and after SIGKILL.
inline constexpr auto kStartTimeout = 10s;
inline constexpr auto kStopTimeout = 5s;
inline constexpr auto kKillTimeout = 2s;
inline constexpr auto kPollInterval = 10ms;
inline constexpr auto kMetricsTimeout = 2s;

// Writes all of `text` to `fd`, as far as it goes.
void writeAll(int fd, std::string_view text);
// Standard output, and standard error as "p2p-net: TEXT" and a newline.
void printOut(std::string_view text);
void printErr(std::string_view text);
std::string errnoText();

fs::path serverFolder(const fs::path& dir, int index);
fs::path pidsPath(const fs::path& dir);

struct ServerRecord {
  int index = 0;
  pid_t pid = 0;
  std::string binary;
};

// The pids file's line of `r`, with its newline.
std::string recordLine(const ServerRecord& r);

struct [[nodiscard]] RecordsResult {
  std::optional<std::vector<ServerRecord>> records;  // nothing when there is no pids file
  std::string error;
};

// The records of dir/pids; the error names the file and line that is not "INDEX PID BINARY".
RecordsResult readRecords(const fs::path& dir);

// True while process `pid` runs `binary` (its argv[0]) with `folder` as working directory.
// A process that has exited and not been reaped shows no command line, so it is not running.
bool isRunning(const ServerRecord& record, const fs::path& dir);

// Waits until none of `records` runs or `limit` passes; those still running.
std::vector<ServerRecord> waitStopped(std::vector<ServerRecord> records, const fs::path& dir,
                                      Clock::duration limit);

// The recorded server `index`, or the error's text.
struct [[nodiscard]] FindResult {
  std::optional<ServerRecord> record;
  std::vector<ServerRecord> all;
  std::string error;
};
FindResult findServer(const fs::path& dir, int index);

// Starts `binary` in `folder`, in a session of its own, with standard input from /dev/null
// and standard output and error into folder/output.txt. The child's id, or the error's text.
struct [[nodiscard]] StartResult {
  pid_t pid = -1;
  std::string error;
};
StartResult startServer(const fs::path& binary, const fs::path& folder,
                        std::vector<std::string> prefix = {});

// Waits until the child `pid` has printed its listening line into folder/output.txt. The
// error's text when it exits first or `deadline` passes; nothing once it listens.
std::optional<std::string> waitListening(pid_t pid, const fs::path& folder,
                                         Clock::time_point deadline);

// The rows as columns two spaces apart, each row a line.
std::string formatTable(const std::vector<std::vector<std::string>>& rows);

// Where server `index` is reached: 127.0.0.1 and a port of its own, or on a lab host its
// host's address and the one port of all.
std::string peerAddress(int basePort, int index, bool hosts);

// The items separated by spaces, "-" for none.
std::string joined(const std::vector<std::string>& items);

// The hostname, port and peers in a server's config.json, "?" where it cannot be read.
struct ConfigSummary {
  std::string hostname = "?";
  std::string port = "?";
  std::string peers = "?";
};
ConfigSummary configSummary(const fs::path& folder);

// The server's state from /proc: "frozen" when stopped by a signal, else "running".
std::string runState(pid_t pid);

// The link options given, applied to `link`; the error's text.
std::optional<std::string> applyLinkOptions(const NetOptions& o, int hosts, lab::Link& link);

// Removes the lab of `dir`, if any, printing what was done; false when something is left.
bool removeLab(const fs::path& dir);

// The commands, each on the network of `dir` (absolute and normal); the exit status.
int runUp(const NetOptions& o, const fs::path& dir);
int runStatus(const fs::path& dir);
int runDown(const fs::path& dir);
int runSignal(const NetOptions& o, const fs::path& dir);  // freeze, resume and kill
int runStart(const NetOptions& o, const fs::path& dir);
int runLink(const NetOptions& o, const fs::path& dir);
int runExec(const NetOptions& o, const fs::path& dir);
int runTrace(const NetOptions& o, const fs::path& dir);

}  // namespace tools::net
