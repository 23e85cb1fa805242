// The p2p-server binary under test: started in a temporary folder of its own with a
// config.json on a free loopback port, asked one request at a time, its log and standard
// error read back, and restarted or stopped by its id. Options choose the peers, the
// forwarding mode, a metrics listener, resource limits, and the build with short peer limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support.hpp"

namespace testing_support {

// The path of this build's p2p-server.
std::string serverBinary();

// The "forwarding" key of the configuration; left out when unset.
enum class Forwarding { unset, sequential, parallel };

// The limits on peer exchanges of p2p-server-short-limits (a zero leaves that build's own).
struct ShortLimits {
  std::chrono::milliseconds peerIdle{0};
  std::chrono::milliseconds peerConnect{0};
  std::size_t clientAddresses = 0;             // the client addresses the protections keep
  std::chrono::milliseconds summaryPeriod{0};  // the period of the summaries' pulls
};

struct ServerOptions {
  std::vector<std::string> peers{};
  std::vector<ResourceLimit> limits{};
  Forwarding forwarding = Forwarding::unset;
  std::string metrics{};  // the "metrics" key's address; left out when empty
  std::string members{};  // more members of the configuration's object, as JSON text
  // Runs p2p-server-short-limits with these limits in its environment instead of p2p-server.
  std::optional<ShortLimits> shortLimits{};
  // Standard error to stderr.txt in the server's folder, read by errors(); else the test's own.
  bool errorsToFile = false;
};

class TestServer {
 public:
  // A server with these options, on a free port; nothing runs until start() or launch().
  explicit TestServer(ServerOptions options = {});
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Writes config.json (host name 127.0.0.1, this port, the options' keys).
  void writeConfig() const;
  // Writes config.json and starts the server; true once it has said that it listens, else a
  // test failure with what it printed.
  [[nodiscard]] bool start();
  [[nodiscard]] bool start(std::vector<std::string> peers);
  // Kills a running server by its id and starts it again in the same folder on the same port.
  [[nodiscard]] bool restart();
  // Starts the server in its folder as the folder stands (config.json as the test left it,
  // or none) without waiting for anything; a server still running is killed first.
  ChildProcess& launch();
  // Kills the server by its id.
  void stop();
  bool running();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const TempDir& dir() const { return dir_; }
  ChildProcess& process() { return *process_; }

  // One request and the whole reply (the server closes after it); nothing when the
  // connection fails or `limit` passes first.
  std::optional<std::string> ask(std::string_view request, std::chrono::milliseconds limit = 10s,
                                 std::string_view host = "127.0.0.1") const;

  // Registers the node ip:port and adds `file` to it, expecting the replies that succeed.
  void share(std::string_view ip, std::string_view port, std::string_view file) const;

  std::string log() const;      // logfile.txt as it is
  std::string entries() const;  // the same with each entry's date-time prefix removed
  std::string errors() const;   // stderr.txt as it is (with `errorsToFile`)
  // Waits until `done` holds for log(); false when `limit` passes first.
  bool waitForLog(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = 5s) const;

 private:
  ServerOptions options_;
  TempDir dir_;
  int port_;
  std::optional<ChildProcess> process_;
};

}  // namespace testing_support
