// The server under test; see test_server.hpp.
#include "testing/test_server.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace testing_support {

TestServer::TestServer(std::vector<std::string> peers, std::vector<ResourceLimit> limits,
                       std::string binary)
    : binary_(binary.empty() ? std::string(P2P_SERVER_BINARY) : std::move(binary)),
      peers_(std::move(peers)),
      limits_(std::move(limits)),
      port_(freePort()) {}

bool TestServer::start(std::vector<std::string> peers) {
  peers_ = std::move(peers);
  return start();
}

bool TestServer::start() {
  writeFile(dir_.file("config.json"), configJson(port_, "127.0.0.1", peers_));
  return restart();
}

bool TestServer::restart() {
  process_.reset();
  process_.emplace(binary_, dir_.path(), ChildOptions{.limits = limits_});
  if (process_->waitForOutput("Server listening on port " + std::to_string(port_) + "\n")) {
    return true;
  }
  ADD_FAILURE() << "the server on port " << port_ << " did not start: " << process_->output();
  return false;
}

void TestServer::stop() {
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
  EXPECT_EQ(ask("register " + std::string(ip) + " " + std::string(port)),
            "Node: " + id + " registered");
  EXPECT_EQ(ask("add " + id + " " + std::string(file) + " 1"),
            "Node " + id + " Added file " + std::string(file));
}

std::string TestServer::log() const { return readFile(dir_.file("logfile.txt")); }

std::string TestServer::entries() const { return stripLogPrefixes(log()); }

bool TestServer::waitForLog(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds limit) const {
  return pollUntil([&] { return done(log()); }, limit);
}

}  // namespace testing_support
