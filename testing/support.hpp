// Helpers shared by the tests: temporary folders, files, a client for one exchange, and a
// server process started in a folder of its own and stopped by its id.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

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

 private:
  TempDir dir_;
};

// The IPv4 loopback address 127.0.0.1 with `port`.
sockaddr_in loopback(int port);

// A TCP port free on every address, IPv4 and IPv6, and kept from any other use while this
// process runs; a server may listen on it (a connection to it is refused until one does).
int freePort();

// Connects to host:port, sends `request` (nothing when empty), and reads until the server
// closes. Returns nothing when the connection fails or `limit` passes first.
std::optional<std::string> exchange(int port, std::string_view request,
                                    std::string_view host = "127.0.0.1",
                                    std::chrono::milliseconds limit = 10s);

// A configuration file's text for the given port, host name and peers.
std::string configJson(int port, std::string_view hostname = "127.0.0.1",
                       const std::vector<std::string>& peers = {});

struct ResourceLimit {
  int resource;
  long soft;
  long hard;
};

// The server binary running in a folder of its own.
class ServerProcess {
 public:
  // Starts `binary` with `dir` as working directory and standard output to a pipe. Standard
  // error goes to the file `stderrPath` (created or emptied) when one is given, else it stays
  // the test's own.
  ServerProcess(const std::string& binary, const std::string& dir,
                std::vector<ResourceLimit> limits = {}, const std::string& stderrPath = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();  // kills the process by its id if still running

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `text`, the process exits, or `limit` passes.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 10s);
  const std::string& output() const { return output_; }

  // Waits for the process to exit; its exit status, or nothing when `limit` passes.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = 10s);
  void kill();

 private:
  void readAvailable(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace testing_support
