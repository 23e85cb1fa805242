// End-to-end tests of SIGHUP's reading of the configuration: a flood after the reload
// reaches the new peer and not the removed one, while the node table and a connection in
// flight stay as they were; a file that does not decode changes nothing; a key that needs a
// restart is named and not applied; the forwarding mode changes; --config names the file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

// A server started with `config` in a folder of its own (as config.json, or under the
// name --config gives), standard error in a file, sent SIGHUP by the test.
class Reloaded {
 public:
  explicit Reloaded(const std::string& configName = "config.json")
      : port_(freePort()), configPath_(dir_.file(configName)) {
    write(json({}));
    std::vector<std::string> args;
    if (configPath_ != dir_.file("config.json")) args = {"--config", configPath_};
    process_ = std::make_unique<ChildProcess>(
        serverBinary(), dir_.path(),
        ChildOptions{.args = args, .stderrPath = dir_.file("stderr.txt")});
    EXPECT_TRUE(process_->waitForOutput("Server listening on port " + std::to_string(port_)))
        << process_->output();
  }

  int port() const { return port_; }
  // A configuration naming this server's port.
  std::string json(const std::vector<std::string>& peers, std::string_view extra = "") const {
    std::string text =
        "{\"hostname\": \"127.0.0.1\", \"port\": \"" + std::to_string(port_) + "\", \"peers\": [";
    for (std::size_t i = 0; i < peers.size(); ++i) text += (i ? ", \"" : "\"") + peers[i] + "\"";
    return text + "]" + std::string(extra) + "}";
  }
  void write(const std::string& config) const { writeFile(configPath_, config); }

  // Sends SIGHUP and waits until the server has logged the configuration once more.
  bool reload() {
    const std::size_t before = occurrences(log(), "Decoded Configuration:\n");
    if (::kill(process_->pid(), SIGHUP) != 0) return false;
    return pollUntil([&] { return occurrences(log(), "Decoded Configuration:\n") > before; });
  }
  // Sends SIGHUP and waits until standard error holds `text`.
  bool reloadAndWaitForError(std::string_view text) {
    if (::kill(process_->pid(), SIGHUP) != 0) return false;
    return pollUntil([&] { return errors().find(text) != std::string::npos; });
  }

  std::optional<std::string> ask(std::string_view request) const {
    return exchange(port_, request);
  }
  std::string log() const { return readFile(dir_.file("logfile.txt")); }
  std::string errors() const { return readFile(dir_.file("stderr.txt")); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  int port_;
  std::string configPath_;
  std::unique_ptr<ChildProcess> process_;
};

// Two peers, each with a node of its own sharing "f".
struct Peers {
  TestServer a, b;
  Peers() {
    EXPECT_TRUE(a.start());
    EXPECT_TRUE(b.start());
    a.share("10.0.0.1", "1", "f");
    b.share("10.0.0.2", "2", "f");
  }
};

TEST(ReloadTest, FloodAfterReloadReachesTheNewPeerNotTheRemovedOne) {
  Peers peers;
  Reloaded server;
  server.write(server.json({peers.a.address()}));
  ASSERT_TRUE(server.reload());
  ASSERT_EQ(server.ask("register 10.0.0.9 9"), "Node: 10.0.0.9:9 registered");
  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.1:1\n");

  // A connection accepted before the reload is served after it.
  base::UniqueFd held = connectTo(server.port());
  ASSERT_TRUE(held);
  server.write(server.json({peers.b.address()}));
  ASSERT_TRUE(server.reload());
  ASSERT_TRUE(sendAll(held.get(), "query 0 client 1 f"));
  EXPECT_EQ(readUntilClosed(held.get(), 10s), "10.0.0.2:2\n");

  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.2:2\n");
  EXPECT_EQ(occurrences(peers.a.entries(), "Bloqueando mensages by "), 2u) << peers.a.entries();
  // The node table is as it was.
  EXPECT_NE(server.ask("state").value_or("").find("Node ID: 10.0.0.9:9,"), std::string::npos);
  // The reload logs the configuration it read; standard error has nothing to say.
  EXPECT_NE(server.log().find("Decoded Configuration:\n"), std::string::npos);
  EXPECT_NE(server.log().find("\n        \"" + peers.b.address() + "\"\n"), std::string::npos);
  EXPECT_EQ(server.errors().find("./config.json"), std::string::npos) << server.errors();
}

TEST(ReloadTest, FileThatDoesNotDecodeChangesNothing) {
  Peers peers;
  Reloaded server;
  server.write(server.json({peers.a.address()}));
  ASSERT_TRUE(server.reload());
  const std::string logBefore = server.log();

  server.write("{\"peers\": [\"" + peers.b.address() + "\"],}");
  ASSERT_TRUE(server.reloadAndWaitForError("./config.json: parse error at line 1, column "));
  EXPECT_NE(server.errors().find("; keeping the running configuration\n"), std::string::npos)
      << server.errors();
  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.1:1\n");
  EXPECT_EQ(occurrences(server.log(), "Decoded Configuration:\n"),
            occurrences(logBefore, "Decoded Configuration:\n"));

  std::filesystem::remove(server.dir().file("config.json"));
  ASSERT_TRUE(server.reloadAndWaitForError(
      "./config.json: No such file or directory; keeping the running configuration\n"));
  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.1:1\n");
}

TEST(ReloadTest, KeysThatNeedARestartAreNamedAndNotApplied) {
  Peers peers;
  Reloaded server;
  const int otherPort = freePort();
  server.write(R"({"hostname": "192.0.2.1", "port": ")" + std::to_string(otherPort) +
               R"(", "metrics": "127.0.0.1:1", "sync": "full", "peers": [")" + peers.a.address() +
               "\"]}");
  ASSERT_TRUE(server.reload());
  for (const char* key : {"hostname", "port", "metrics", "sync"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(server.errors().find("./config.json: key \"" + std::string(key) +
                                   "\" needs a restart to change; not applied\n"),
              std::string::npos)
        << server.errors();
  }
  // The peers are applied; the forwarded query still names the server as it started.
  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.1:1\n");
  EXPECT_NE(peers.a.entries().find(
                "Bloqueando mensages by 127.0.0.1:" + std::to_string(server.port()) + ":"),
            std::string::npos)
      << peers.a.entries();
  EXPECT_FALSE(connectTo(otherPort));
}

TEST(ReloadTest, ForwardingModeChanges) {
  Peers peers;
  Reloaded server;
  server.write(server.json({peers.a.address()}, R"(, "forwarding": "parallel")"));
  ASSERT_TRUE(server.reload());
  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.1:1\n");
  // Forwarding to all at once tests and enters the id in one step: one entry of each.
  EXPECT_EQ(occurrences(stripLogPrefixes(server.log()), "\nBloqueando mensages by 0 client\n"), 1u);

  server.write(server.json({peers.a.address()}));
  ASSERT_TRUE(server.reload());
  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.1:1\n");
  EXPECT_EQ(occurrences(stripLogPrefixes(server.log()), "\nBloqueando mensages by 0 client\n"), 3u);
}

TEST(ConfigOptionTest, ServesAndReloadsFromTheNamedFile) {
  Peers peers;
  Reloaded server("elsewhere.json");
  EXPECT_FALSE(std::filesystem::exists(server.dir().file("config.json")));
  server.write(server.json({peers.a.address()}));
  ASSERT_TRUE(server.reload());
  EXPECT_EQ(server.ask("query 0 client 1 f"), "10.0.0.1:1\n");
  // The log stays in the working directory.
  EXPECT_TRUE(std::filesystem::exists(server.dir().file("logfile.txt")));
}

// The name that finds the peers, from a reload on: a flood reaches the server it gives. A
// look-up that fails keeps the peers found before and says so once, however often it fails;
// the name resolving again says so too. The name is an address and the failure a service
// name that /etc/services lacks, so nothing leaves the machine.
TEST(ReloadTest, PeersFoundByNameFollowTheReloadAndOutliveAFailedLookUp) {
  TestServer holder;
  ASSERT_TRUE(holder.start());
  holder.share("10.0.0.7", "7000", "song.mp3");
  Reloaded server;
  const auto discover = [&](const std::string& port) {
    return server.json({}, R"(, "discover": {"name": "127.0.0.1", "port": ")" + port + "\"}");
  };
  const auto finds = [&] {
    return pollUntil([&] { return server.ask("query 0 x 3 song.mp3") == "10.0.0.7:7000\n"; });
  };
  server.write(discover(std::to_string(holder.port())));
  ASSERT_TRUE(server.reload());
  EXPECT_TRUE(finds());

  server.write(discover("no-such-service"));
  const std::string failed = "discover 127.0.0.1: ";
  ASSERT_TRUE(server.reloadAndWaitForError(failed)) << server.errors();
  ASSERT_TRUE(server.reload());  // a second look-up, failing as well
  EXPECT_TRUE(finds());

  server.write(discover(std::to_string(holder.port())));
  ASSERT_TRUE(server.reloadAndWaitForError("discover 127.0.0.1: resolves again, 1 members\n"));
  const std::string errors = server.errors();
  EXPECT_EQ(occurrences(errors, "; keeping the 1 peers found before\n"), 1u) << errors;
  EXPECT_EQ(occurrences(errors, failed), 2u) << errors;  // the failure, and the recovery
}

}  // namespace
