// The server under test; see test_server.hpp.
#include "testing/test_server.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace testing_support {

// Starting is layered: start() writes the configuration and goes on to restart(), which calls
// launch() and waits for the listening line; launch() alone neither writes nor waits. The port is
// chosen once, at construction, and shared by the configuration, the awaited line and the
// requests. Every launch runs in the same temporary folder, so a configuration written earlier
// still serves after a restart.
std::string serverBinary() { return P2P_SERVER_BINARY; }

TestServer::TestServer(ServerOptions options) : options_(std::move(options)), port_(freePort()) {}

// The peers replace those in the options for good, so a later plain start() or writeConfig() uses
// them too.
bool TestServer::start(std::vector<std::string> peers) {
  options_.peers = std::move(peers);
  return start();
}

void TestServer::writeConfig() const {
  std::vector<std::pair<std::string, std::string>> more;
  if (options_.forwarding != Forwarding::unset) {
    more.emplace_back("forwarding",
                      options_.forwarding == Forwarding::parallel ? "parallel" : "sequential");
  }
  if (!options_.metrics.empty()) more.emplace_back("metrics", options_.metrics);
  std::string config = configJson(port_, "127.0.0.1", options_.peers, more);
  if (!options_.members.empty()) {
    // Works only while configJson's text ends exactly in that brace. With members `"a": 1`, `{"k":
    // 2}` becomes `{"k": 2, "a": 1}`, so members carries no outer braces or leading comma.
    config.pop_back();  // the object's closing brace
    config.append(", ").append(options_.members).append("}");
  }
  writeFile(dir_.file("config.json"), config);
}

bool TestServer::start() {
  writeConfig();
  return restart();
}

bool TestServer::restart() {
  launch();
  // The closing newline makes the whole number match: port 500 is not found in a line naming 5000.
  if (process_->waitForOutput("Server listening on port " + std::to_string(port_) + "\n")) {
    return true;
  }
  ADD_FAILURE() << "the server on port " << port_ << " did not start: " << process_->output();
  return false;
}

ChildProcess& TestServer::launch() {
  ChildOptions child{.limits = options_.limits};
  std::string binary = serverBinary();
  if (options_.shortLimits) {
    binary = P2P_SHORT_LIMITS_SERVER_BINARY;
    const std::pair<const char*, std::chrono::milliseconds> limits[] = {
        {"P2P_TEST_PEER_IDLE_MS", options_.shortLimits->peerIdle},
        {"P2P_TEST_PEER_CONNECT_MS", options_.shortLimits->peerConnect},
        {"P2P_TEST_SUMMARY_PERIOD_MS", options_.shortLimits->summaryPeriod}};
    for (const auto& [name, limit] : limits) {
      if (limit.count() > 0) child.environment.emplace_back(name, std::to_string(limit.count()));
    }
    if (options_.shortLimits->clientAddresses > 0) {
      child.environment.emplace_back("P2P_TEST_CLIENT_ADDRESSES",
                                     std::to_string(options_.shortLimits->clientAddresses));
    }
  }
  if (options_.errorsToFile) child.stderrPath = dir_.file("stderr.txt");
  // Destroying the old ChildProcess kills its server before the next one needs the port.
  process_.reset();
  process_.emplace(binary, dir_.path(), std::move(child));
  return *process_;
}

void TestServer::stop() {
  // The ended process stays in process_, so its output can still be read.
  if (process_) process_->kill();
}

bool TestServer::running() { return process_ && process_->running(); }

std::optional<std::string> TestServer::ask(std::string_view request,
                                           std::chrono::milliseconds limit,
                                           std::string_view host) const {
  return exchange(port_, request, host, limit);
}

void TestServer::share(std::string_view ip, std::string_view port, std::string_view file) const {
  const std::string id = std::string(ip) + ":" + std::string(port);
  // A failed expectation does not return, so the add request is sent even after a failed
  // registration.
  EXPECT_EQ(ask("register " + std::string(ip) + " " + std::string(port)),
            "Node: " + id + " registered");
  EXPECT_EQ(ask("add " + id + " " + std::string(file) + " 1"),
            "Node " + id + " Added file " + std::string(file));
}

std::string TestServer::log() const { return readFile(dir_.file("logfile.txt")); }

std::string TestServer::entries() const { return stripLogPrefixes(log()); }

std::string TestServer::errors() const { return readFile(dir_.file("stderr.txt")); }

bool TestServer::waitForLog(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds limit) const {
  // Each poll reads the whole file again, so `done` may see a last line still being written.
  return pollUntil([&] { return done(log()); }, limit);
}

}  // namespace testing_support
