// End-to-end tests of the server's stop with the store on: SIGTERM under load from several
// clients, again and again; a stop whose bound is spent with a connection still in flight;
// and start-ups that fail after the store's writer has started. Each ends with status 0 (1
// for a failed start) and no report on standard error, so that in a sanitizer build a report
// of the server's own (a race of a thread that posts into an event loop being destroyed, a
// use after free) fails the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peer.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

constexpr const char* kStore = R"("store": "index.db")";

// The files a client was told it added, by node ID and name.
using Acknowledged = std::map<std::string, std::map<std::string, std::string>>;

// A client that registers nodes of its own and adds files to them until a request is not
// answered as it should be, which must happen only once `stopping` is set.
void changeUntilStopped(const TestServer& server, int client, int round,
                        const std::atomic<bool>& stopping, std::atomic<int>& answered,
                        Acknowledged& acknowledged) {
  for (int n = 0; n < 100000; ++n) {
    const std::string ip = "10.8." + std::to_string(client) + "." + std::to_string(n % 8);
    const std::string id = ip + ":6000";
    const bool registering = n < 8;
    const std::string file = "r" + std::to_string(round) + "n" + std::to_string(n);
    const std::string size = std::to_string(n * 7 + client);
    const std::string request =
        registering ? "register " + ip + " 6000" : "add " + id + " " + file + " " + size;
    const std::string expected =
        registering ? "Node: " + id + " registered" : "Node " + id + " Added file " + file;
    const std::optional<std::string> reply = server.ask(request, 10s);
    if (reply != expected) {
      if (!stopping.load()) ADD_FAILURE() << request << " got " << reply.value_or("no reply");
      return;
    }
    if (!registering) acknowledged[id][file] = size;
    answered.fetch_add(1);
  }
}

// Every file in `acknowledged` is in the state listing `listing`, with its size.
void expectKept(const Acknowledged& acknowledged, const std::string& listing) {
  for (const auto& [id, files] : acknowledged) {
    const std::size_t node = listing.find("Node ID: " + id + ",");
    ASSERT_NE(node, std::string::npos) << id;
    const std::size_t end = listing.find("\n\n", node);
    const std::string block = listing.substr(node, end - node);
    for (const auto& [name, size] : files) {
      EXPECT_NE(block.find("  " + name + ": " + size + " bytes"), std::string::npos)
          << id << " " << name;
    }
  }
}

// SIGTERM while six clients change the table through the store: the server exits with 0 and
// says nothing on standard error, and started again it holds every change it acknowledged.
// The stop comes at a different moment of the load in each round.
TEST(StopTest, UnderLoadWithTheStoreExitsCleanAndKeepsEveryChange) {
  constexpr int kClients = 6;
  constexpr int kRounds = 6;
  TestServer server({.members = kStore, .errorsToFile = true});
  std::vector<Acknowledged> acknowledged(kClients);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.start());
    const std::optional<std::string> listing = server.ask("state");
    ASSERT_TRUE(listing);
    for (const Acknowledged& client : acknowledged) expectKept(client, *listing);

    std::atomic<bool> stopping{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(
          [&, c] { changeUntilStopped(server, c, round, stopping, answered, acknowledged[c]); });
    }
    const int before = 100 + 150 * round;  // answers before the stop
    EXPECT_TRUE(pollUntil([&] { return answered.load() >= before; }, 60s));
    stopping = true;
    ASSERT_EQ(::kill(server.process().pid(), SIGTERM), 0);
    EXPECT_EQ(server.process().waitForExit(30s), 0);
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(server.errors(), "");
    if (::testing::Test::HasFailure()) break;
  }
}

// A stop whose bound is spent while a connection that never sends its request is still in
// flight, and a query waited on a peer that never answers when the stop began. The stalled
// connection's task goes with the event loops, after the store's writer has stopped; the
// server exits with 0, and standard error holds no report (the flood's failure is there).
TEST(StopTest, ConnectionsLeftAtTheBoundGoWithTheLoops) {
  FakePeer silent(FakePeer::silence());
  TestServer server({.members = kStore, .errorsToFile = true});
  ASSERT_TRUE(server.start({silent.address()}));
  ASSERT_EQ(server.ask("register 10.0.0.1 7000"), "Node: 10.0.0.1:7000 registered");
  base::UniqueFd stalled = connectTo(server.port());
  ASSERT_TRUE(stalled);
  base::UniqueFd querying = connectTo(server.port());
  ASSERT_TRUE(querying);
  ASSERT_TRUE(sendAll(querying.get(), "query 0 c 2 a.txt"));
  ASSERT_EQ(silent.waitForRequests(1).size(), 1u);
  ASSERT_EQ(::kill(server.process().pid(), SIGTERM), 0);
  EXPECT_EQ(server.process().waitForExit(30s), 0);
  silent.release();
  const std::string errors = server.errors();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

// Start-ups that fail once the store is loaded and its writer runs, and the event loops are
// made: the process exits with 1, and nothing but the reason is written.
TEST(StopTest, FailedStartsAfterTheStoreOpenedExitClean) {
  struct Case {
    const char* name;
    bool metricsTaken;  // else the server's own port is taken
    const char* printed;
  };
  const Case cases[] = {
      {"metrics address taken", true, "Error listening for metrics: "},
      {"port taken", false, "Error listening: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd metrics = listenOnLoopback();
    ASSERT_TRUE(metrics);
    const std::string metricsAddress = "127.0.0.1:" + std::to_string(boundPort(metrics.get()));
    TestServer server({.metrics = c.metricsTaken ? metricsAddress : std::string(),
                       .members = kStore,
                       .errorsToFile = true});
    base::UniqueFd port;
    if (!c.metricsTaken) port = occupyPort(server.port());
    server.writeConfig();
    ChildProcess& process = server.launch();
    EXPECT_EQ(process.waitForExit(30s), 1);
    EXPECT_NE(process.output().find(c.printed), std::string::npos) << process.output();
    EXPECT_EQ(server.errors(), "");
  }
}

}  // namespace
