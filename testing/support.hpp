// Helpers shared by the tests: temporary folders and files, the log's entries read back,
// loopback sockets and one request/reply exchange, bounded waits, and a child process
// started in a folder of its own and stopped by its id. test_server.hpp and fake_peer.hpp
// build the server under test and the peers it talks to on these.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/socket_options.hpp"
#include "base/unique_fd.hpp"

namespace testing_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file, or empty text when it cannot be read (a test then fails on its content).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

// Whether `line` starts with a log entry's "YYYY/MM/DD HH:MM:SS " prefix.
bool hasLogPrefix(std::string_view line);

// The log with the "YYYY/MM/DD HH:MM:SS " prefix removed from every line that has one.
std::string stripLogPrefixes(std::string_view log);

// Points the process log at a fresh file for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;  // the log so far, prefixes stripped
  std::string raw() const;   // the log so far as it stands

 private:
  TempDir dir_;
};

// The milliseconds left until `deadline`, 0 once it has passed: the timeout of a poll.
int remainingMs(Clock::time_point deadline);

// How many times `needle` occurs in `text`, without overlaps.
std::size_t occurrences(std::string_view text, std::string_view needle);

// Asks `done` every `interval` until it holds; false when `limit` passes first.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s,
               std::chrono::milliseconds interval = 10ms);

// The IPv4 loopback address 127.0.0.1 with `port`.
sockaddr_in loopback(int port);

// A TCP port free on every address, IPv4 and IPv6, and kept from any other use while this
// process runs; a server may listen on it (a connection to it is refused until one does).
int freePort();

// Keeps `port` from any other use while this process runs, as freePort does; false when
// something holds it already.
bool reservePort(int port);

// The local port a socket is bound to.
int boundPort(int fd);

// A socket listening on 127.0.0.1:port (port 0: one the system picks); empty when it cannot.
base::UniqueFd listenOnLoopback(int port = 0, int backlog = 16);

// A socket listening on `port` on every local address, IPv4 and IPv6, as the server would
// (with address re-use, as the server has, so that it binds beside freePort's reservation).
base::UniqueFd occupyPort(int port);

// A listener on loopback whose queue of connections not yet accepted is full: the system
// drops further connection requests, so a connect to it neither succeeds nor fails.
struct FullListener {
  base::UniqueFd listener;
  std::vector<base::UniqueFd> queued;
  int port = 0;
};
FullListener fullListener();

// A blocking connection to 127.0.0.1:port; empty when the connect fails.
base::UniqueFd connectTo(int port);

// A blocking connection to 127.0.0.1:port from the loopback IPv4 address `from`, with a
// receive buffer of `receiveBuffer` bytes when not zero; empty when the bind or the connect
// fails.
base::UniqueFd connectFrom(const std::string& from, int port, int receiveBuffer = 0);

// Writes all of `bytes`; false when the other end has gone.
bool sendAll(int fd, std::string_view bytes);

// Makes the close of `fd` reset the connection instead of ending it in order.
using base::resetOnClose;

// Everything the other end sends until it closes; nothing on a failure or after `limit`.
std::optional<std::string> readUntilClosed(int fd, std::chrono::milliseconds limit);

// Connects to host:port, sends `request` (nothing when empty), and reads until the server
// closes. Returns nothing when the connection fails or `limit` passes first.
std::optional<std::string> exchange(int port, std::string_view request,
                                    std::string_view host = "127.0.0.1",
                                    std::chrono::milliseconds limit = 10s);

// One exchange as `exchange` makes it, from the source address `source` on loopback: an
// IPv4 address (127.0.0.0/8) to 127.0.0.1, an IPv6 one to ::1, or an IPv4-mapped one to
// ::ffff:127.0.0.1. Nothing when the bind, the connection or the exchange fails.
std::optional<std::string> exchangeFrom(std::string_view source, int port, std::string_view request,
                                        std::chrono::milliseconds limit = 10s);

// A configuration file's text for the given port, host name and peers, followed by the
// `more` keys with string values, in order.
std::string configJson(int port, std::string_view hostname = "127.0.0.1",
                       const std::vector<std::string>& peers = {},
                       const std::vector<std::pair<std::string, std::string>>& more = {});

struct ResourceLimit {
  int resource;
  long soft;
  long hard;
};

struct ChildOptions {
  std::vector<std::string> args{};  // after the program's name
  std::vector<ResourceLimit> limits{};
  // Variables set in the child's environment, beside (or instead of) the test's own.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Standard input: this file when a path is given; else /dev/null.
  std::string stdinPath{};
  // Standard error: to this file (created or emptied) when a path is given; else into
  // errors() when `captureErrors`; else the test's own.
  std::string stderrPath{};
  bool captureErrors = false;
};

// A program running in a folder of its own, standard input from /dev/null (or a file) and
// standard output to a pipe that this object reads. The program is killed when the thread
// that started it ends, so that a test killed midway leaves none behind.
class ChildProcess {
 public:
  // `binary` is a path, or a name without a slash looked up on PATH.
  ChildProcess(const std::string& binary, const std::string& dir, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the process by its id if still running

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `text`, the process exits, or `limit` passes.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 10s);
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

  // Waits for the process to exit and its output to end; its exit status (-1 when a signal
  // ended it), or nothing when `limit` passes first.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = 10s);
  // Asks the process to end (SIGTERM) and waits for it as waitForExit does; kills it by its
  // id when `limit` passes first.
  std::optional<int> stop(std::chrono::milliseconds limit = 10s);
  // Whether the process has not exited yet.
  bool running();
  // Kills the process by its id and reaps it.
  void kill();

 private:
  void readAvailable(std::chrono::milliseconds wait);
  bool reap(int options);
  pid_t pid_ = -1;
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
  std::string output_;
  std::string errors_;
  std::optional<int> status_;
};

// What a program run to its end left behind.
struct ToolRun {
  int status = -1;  // the exit status; -1 when a signal ended it or it outlasted the limit
  std::string out;  // its standard output
  std::string err;  // its standard error
  // Standard output followed by standard error.
  std::string combined() const { return out + err; }
};

// Runs `binary` with `args` in `dir` as a ChildProcess, standard input from the file `input`
// (none: /dev/null), and collects its output until it exits; a run still going after `limit`
// is killed by its id.
ToolRun runToEnd(const std::string& binary, const std::string& dir,
                 const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s,
                 const std::string& input = {});

// Whether process `pid` has ended (gone, or a zombie nobody reaped), asking until `limit`
// passes: a process still releasing its memory has lost its command line but not yet ended.
bool processGone(pid_t pid, std::chrono::milliseconds limit = 1s);

}  // namespace testing_support
