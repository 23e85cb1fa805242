// End-to-end tests of query flooding: real server processes on loopback ports, each in a
// folder of its own with its own config.json, joined into small networks, and fake peers
// played by the test that record the forwarded queries and answer as each test needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;

// The four entries of one query that passes the message table, for the id and sender given.
std::string holdEntries(std::string_view id, std::string_view sender) {
  std::string tail = std::string(id) + " " + std::string(sender) + "\n";
  return "Bloqueando mensages by " + tail + "Liberado mensages by " + tail +
         "Bloqueando mensages by " + tail + "Liberado mensages by " + tail;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::uint64_t microsecondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string escapeRegex(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

std::size_t fieldCount(std::string_view text) {
  std::size_t count = 0;
  bool inField = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !inField) ++count;
    inField = !space;
  }
  return count;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A peer server played by the test on a loopback port. For each connection it records the
// bytes received until the sender stops sending (the sender does not half-close, so a quiet
// spell after a whole query line, or one second, ends the request), records what `observe`
// returns at that moment, then acts on its behaviour. Connections are served one at a time.
class FakePeer {
 public:
  enum class Behaviour {
    answer,      // writes the reply, then closes
    closeEarly,  // closes without writing
    silent,      // holds the connection open, writing nothing, until released
  };

  explicit FakePeer(Behaviour behaviour, std::string reply = "",
                    std::function<std::string()> observe = {})
      : behaviour_(behaviour), reply_(std::move(reply)), observe_(std::move(observe)) {
    listener_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_->get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_->get(), 64) != 0 ||
        ::getsockname(listener_->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "fake peer could not listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  ~FakePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> observations() const {
    std::lock_guard lock(mutex_);
    return observations_;
  }
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }
  // A silent peer closes the connection it holds.
  void release() { released_ = true; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_->get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Fd conn(::accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      ++connections_;
      serve(conn.get());
    }
  }

  void serve(int fd) {
    std::string request;
    auto deadline = Clock::now() + 1s;
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      // A whole query line has five fields; wait a little longer for stray bytes after it.
      if (fieldCount(request) >= 5) deadline = std::min(deadline, Clock::now() + 50ms);
    }
    std::string observed = observe_ ? observe_() : std::string();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      observations_.push_back(std::move(observed));
    }
    changed_.notify_all();

    switch (behaviour_) {
      case Behaviour::answer:
        sendAll(fd);
        break;
      case Behaviour::closeEarly:
        break;
      case Behaviour::silent:
        while (!released_ && !stop_) std::this_thread::sleep_for(10ms);
        break;
    }
  }

  void sendAll(int fd) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server gave up on us
      sent += static_cast<std::size_t>(n);
    }
  }

  const Behaviour behaviour_;
  const std::string reply_;
  const std::function<std::string()> observe_;
  std::unique_ptr<Fd> listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;      // guarded by mutex_
  std::vector<std::string> observations_;  // guarded by mutex_
  std::thread thread_;                     // last: it runs on everything above
};

// One server binary in a folder of its own, on a port chosen when it is made.
class Server {
 public:
  explicit Server(int port = testing_support::freePort()) : port_(port) {}

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Writes config.json with host name 127.0.0.1 and `peers`, then starts the server; true
  // once it listens.
  bool start(const std::vector<std::string>& peers) {
    testing_support::writeFile(dir_.file("config.json"),
                               testing_support::configJson(port_, "127.0.0.1", peers));
    return restart();
  }

  // Kills a running server and starts it again in the same folder and on the same port.
  bool restart() {
    process_.reset();
    process_.emplace(P2P_SERVER_BINARY, dir_.path());
    const std::string line = "Server listening on port " + std::to_string(port_) + "\n";
    if (process_->waitForOutput(line)) return true;
    ADD_FAILURE() << "server on port " << port_ << " did not start: " << process_->output();
    return false;
  }

  std::optional<std::string> ask(std::string_view request,
                                 std::chrono::milliseconds limit = 10s) const {
    return testing_support::exchange(port_, request, "127.0.0.1", limit);
  }

  // Registers the node ip:port and adds `file` to it.
  void share(std::string_view ip, std::string_view port, std::string_view file) const {
    const std::string id = std::string(ip) + ":" + std::string(port);
    EXPECT_EQ(ask("register " + std::string(ip) + " " + std::string(port)),
              "Node: " + id + " registered");
    EXPECT_EQ(ask("add " + id + " " + std::string(file) + " 1"),
              "Node " + id + " Added file " + std::string(file));
  }

  std::string log() const { return testing_support::readFile(dir_.file("logfile.txt")); }
  std::string entries() const { return testing_support::stripLogPrefixes(log()); }

 private:
  testing_support::TempDir dir_;
  int port_;
  std::optional<testing_support::ServerProcess> process_;
};

using Network = std::vector<std::unique_ptr<Server>>;

// Starts one server for each entry of `peerLists`; entry i lists, in order, the indices of
// the servers that server i has as peers. A server that does not start fails the test.
Network startNetwork(const std::vector<std::vector<std::size_t>>& peerLists) {
  Network network;
  std::set<int> ports;
  while (network.size() < peerLists.size()) {
    int port = testing_support::freePort();
    if (ports.insert(port).second) network.push_back(std::make_unique<Server>(port));
  }
  for (std::size_t i = 0; i < peerLists.size(); ++i) {
    std::vector<std::string> peers;
    for (std::size_t j : peerLists[i]) peers.push_back(network[j]->address());
    network[i]->start(peers);
  }
  return network;
}

TEST(QueryFloodingE2E, QueryWithoutHopsAnswersLocallyAfterTwoHolds) {
  FakePeer peer(FakePeer::Behaviour::answer, "x:1\n");
  Server server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");
  server.share("10.0.0.2", "7000", "b.txt");

  // "0" itself never enters the message table: the same request is answered again.
  EXPECT_EQ(server.ask("query 0 c 0 a.txt"), "10.0.0.1:7000\n");
  EXPECT_EQ(server.ask("query 0 c 0 a.txt"), "10.0.0.1:7000\n");

  EXPECT_EQ(peer.connections(), 0);
  const std::string entries = server.entries();
  EXPECT_EQ(occurrences(entries, holdEntries("0", "c")), 2u) << entries;
  EXPECT_EQ(occurrences(entries, "Connecting to:"), 0u) << entries;
}

TEST(QueryFloodingE2E, ForwardedLineCarriesNewIdThisServerAndOneHopLess) {
  const std::uint64_t before = microsecondsSinceEpoch();
  Server server;
  FakePeer peer(FakePeer::Behaviour::answer, "", [&server] { return server.log(); });
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");

  EXPECT_EQ(server.ask("query 0 c 2 a.txt"), "10.0.0.1:7000\n");
  EXPECT_EQ(server.ask("query 0 c 2 a.txt"), "10.0.0.1:7000\n");
  const std::uint64_t after = microsecondsSinceEpoch();

  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string self = escapeRegex(server.address());
  const std::regex line("query " + self + ":([0-9]+) " + self + " 1 a\\.txt");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(requests[0], match, line)) << requests[0];
  const std::uint64_t first = std::stoull(match[1].str());
  // The counter of a run starts at its start time in microseconds.
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  ASSERT_TRUE(std::regex_match(requests[1], match, line)) << requests[1];
  EXPECT_EQ(std::stoull(match[1].str()), first + 1);

  // Read when the peer had the line: the command and the connecting entry come first, the
  // latter on the line after its date prefix.
  const std::vector<std::string> seen = peer.observations();
  ASSERT_EQ(seen.size(), 2u);
  const std::string id = server.address() + ":" + std::to_string(first);
  const std::string expected = holdEntries("0", "c") + "query " + id + " " + server.address() +
                               " 1 a.txt\n\n Connecting to: " + peer.address() + " \n";
  EXPECT_NE(testing_support::stripLogPrefixes(seen[0]).find(expected), std::string::npos)
      << seen[0];
  const std::regex connecting(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n Connecting to: )" +
                              escapeRegex(peer.address()) + " \n");
  EXPECT_TRUE(std::regex_search(seen[0], connecting)) << seen[0];
}

TEST(QueryFloodingE2E, PeerRepliesFollowLocalLinesInPeerOrder) {
  enum class Kind { answer, closeEarly, unreachable };
  struct PeerPlan {
    Kind kind;
    std::string reply;
  };
  struct Case {
    const char* name;
    std::vector<PeerPlan> peers;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"answers", {{Kind::answer, "x:1\n"}}, "x:1\n"},
      {"bytes without newline", {{Kind::answer, "half"}}, "half"},
      {"closes without answering", {{Kind::closeEarly, ""}}, ""},
      {"two peers", {{Kind::answer, "p:1\n"}, {Kind::answer, "p:2\n"}}, "p:1\np:2\n"},
      {"unreachable first", {{Kind::unreachable, ""}, {Kind::answer, "x:1\n"}}, "x:1\n"},
      {"closing first", {{Kind::closeEarly, ""}, {Kind::answer, "y:2\n"}}, "y:2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakePeer>> fakes;
    std::vector<std::string> peers;
    for (const PeerPlan& plan : c.peers) {
      if (plan.kind == Kind::unreachable) {
        peers.push_back("127.0.0.1:" + std::to_string(testing_support::freePort()));
        continue;
      }
      auto behaviour =
          plan.kind == Kind::answer ? FakePeer::Behaviour::answer : FakePeer::Behaviour::closeEarly;
      fakes.push_back(std::make_unique<FakePeer>(behaviour, plan.reply));
      peers.push_back(fakes.back()->address());
    }
    Server server;
    ASSERT_TRUE(server.start(peers));
    server.share("10.0.0.1", "7000", "a.txt");

    EXPECT_EQ(server.ask("query 0 c 2 a.txt"), "10.0.0.1:7000\n" + c.tail);
    for (const auto& fake : fakes) EXPECT_EQ(fake->connections(), 1);
    const std::string entries = server.entries();
    for (const std::string& peer : peers) {
      EXPECT_NE(entries.find("\n Connecting to: " + peer + " \n"), std::string::npos) << entries;
    }
  }
}

TEST(QueryFloodingE2E, ReplyBeyondLimitAddsNothing) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case& c : {Case{kReplyLimit, true}, Case{kReplyLimit + 1, false}}) {
    SCOPED_TRACE(c.size);
    FakePeer peer(FakePeer::Behaviour::answer, std::string(c.size, 'x'));
    Server server;
    ASSERT_TRUE(server.start({peer.address()}));
    server.share("10.0.0.1", "7000", "a.txt");

    const std::string local = "10.0.0.1:7000\n";
    auto reply = server.ask("query 0 c 1 a.txt", 30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), local.size() + (c.kept ? c.size : 0));
    EXPECT_EQ(reply->compare(0, local.size(), local), 0);
  }
}

TEST(QueryFloodingE2E, SeenIdGetsEmptyReplyAfterOneHold) {
  FakePeer peer(FakePeer::Behaviour::answer, "x:1\n");
  Server server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "f");

  EXPECT_EQ(server.ask("query dup-7 c 1 f"), "10.0.0.1:7000\nx:1\n");
  EXPECT_EQ(server.ask("query dup-7 c 1 f"), "");

  // An id that is not "0" travels on unchanged.
  EXPECT_EQ(peer.requests(), std::vector<std::string>{"query dup-7 " + server.address() + " 0 f"});
  const std::string entries = server.entries();
  EXPECT_EQ(occurrences(entries, "Bloqueando mensages by dup-7 c\n"), 3u) << entries;
  EXPECT_EQ(occurrences(entries, "Liberado mensages by dup-7 c\n"), 2u) << entries;
}

TEST(QueryFloodingE2E, NoHopsLeftForwardsNothing) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"query 0 c 0 a.txt", "10.0.0.1:7000\n"},
      {"query 0 c x a.txt", "10.0.0.1:7000\n"},
      {"query 0 c -1 a.txt", "10.0.0.1:7000\n"},
      {"query 0 c 1", ""},
  };
  FakePeer peer(FakePeer::Behaviour::answer, "x:1\n");
  Server server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(server.ask(c.request), c.reply);
    EXPECT_EQ(peer.connections(), 0);
  }
}

TEST(QueryFloodingE2E, PeerNamedAsSenderIsNotAsked) {
  FakePeer first(FakePeer::Behaviour::answer, "f:1\n");
  FakePeer second(FakePeer::Behaviour::answer, "f:2\n");
  Server server;
  ASSERT_TRUE(server.start({first.address(), second.address()}));
  struct Case {
    std::string sender;
    std::string tail;
  };
  const std::string firstPort = first.address().substr(first.address().find(':') + 1);
  const Case cases[] = {
      {first.address(), "f:2\n"},
      {second.address(), "f:1\n"},
      {"localhost:" + firstPort, "f:1\nf:2\n"},  // the same peer in other words is asked
      {"c", "f:1\nf:2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(server.ask("query 0 " + c.sender + " 1 a.txt"), c.tail);
  }
}

TEST(QueryFloodingE2E, FourServersAnswerDepthFirstOncePerServer) {
  // A lists B then C, B lists C, C lists D.
  Network net = startNetwork({{1, 2}, {2}, {3}, {}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Server& a = *net[0];
  const Server& b = *net[1];
  const Server& c = *net[2];
  const Server& d = *net[3];
  c.share("10.0.0.3", "7000", "f.txt");
  d.share("10.0.0.4", "7000", "f.txt");

  EXPECT_EQ(a.ask("query 0 c 2 f.txt", 5s), "10.0.0.3:7000\n");

  // C is reached through B with no hops left, then asked by A and finds the id.
  const std::string bEntries = b.entries();
  const std::regex viaB("query " + escapeRegex(a.address()) + ":[0-9]+ " +
                        escapeRegex(b.address()) + " 0 f\\.txt\n");
  EXPECT_TRUE(std::regex_search(bEntries, viaB)) << bEntries;
  const std::string cEntries = c.entries();
  EXPECT_EQ(occurrences(cEntries, "Bloqueando mensages by "), 3u) << cEntries;
  EXPECT_EQ(occurrences(cEntries, "Liberado mensages by "), 2u) << cEntries;
  EXPECT_EQ(occurrences(cEntries, "Connecting to:"), 0u) << cEntries;
  const std::string dEntries = d.entries();
  EXPECT_EQ(occurrences(dEntries, "mensages by"), 0u) << dEntries;
  EXPECT_EQ(occurrences(dEntries, "query "), 0u) << dEntries;
}

TEST(QueryFloodingE2E, ChainsAndCyclesAnswerEachNodeOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> peers;
    std::size_t holder;
    const char* ttl;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"chain", {{1}, {2}, {}}, 2, "2", "10.0.0.9:7000\n"},
      {"chain, hops to spare", {{1}, {2}, {}}, 2, "9", "10.0.0.9:7000\n"},
      {"chain, one hop short", {{1}, {2}, {}}, 2, "1", ""},
      {"cycle", {{1}, {2}, {0}}, 2, "9", "10.0.0.9:7000\n"},
      {"cycle back to the asked server", {{1}, {2}, {0}}, 0, "9", "10.0.0.9:7000\n"},
      {"both ways round", {{1, 2}, {2, 0}, {0, 1}}, 2, "9", "10.0.0.9:7000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network net = startNetwork(c.peers);
    ASSERT_FALSE(::testing::Test::HasFailure());
    net[c.holder]->share("10.0.0.9", "7000", "f.txt");
    EXPECT_EQ(net[0]->ask("query 0 c " + std::string(c.ttl) + " f.txt", 5s), c.reply);
  }
}

TEST(QueryFloodingE2E, RestartedServerIsAnsweredInFull) {
  Network net = startNetwork({{1}, {}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  Server& a = *net[0];
  const Server& b = *net[1];
  b.share("10.0.0.2", "7000", "f");

  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");
  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");
  EXPECT_EQ(a.ask("query 0 c 1 f"), "10.0.0.2:7000\n");

  // B saw four distinct ids from A, the second run's all above the first run's.
  const std::string entries = b.entries();
  const std::regex held("Liberado mensages by " + escapeRegex(a.address()) + ":([0-9]+) " +
                        escapeRegex(a.address()) + "\n");
  std::vector<std::uint64_t> counters;
  for (auto it = std::sregex_iterator(entries.begin(), entries.end(), held);
       it != std::sregex_iterator(); ++it) {
    counters.push_back(std::stoull((*it)[1].str()));
  }
  ASSERT_EQ(counters.size(), 8u) << entries;  // two entries per id
  EXPECT_EQ(counters[2], counters[0] + 1);
  EXPECT_EQ(counters[6], counters[4] + 1);
  EXPECT_GT(counters[4], counters[2]);
}

TEST(QueryFloodingE2E, ManyConcurrentQueriesAllAnsweredInFull) {
  // Each server lists the next two round the ring.
  Network net = startNetwork({{1, 2}, {2, 0}, {0, 1}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string ids[] = {"10.0.0.0:7000\n", "10.0.0.1:7000\n", "10.0.0.2:7000\n"};
  for (std::size_t i = 0; i < 3; ++i) {
    net[i]->share("10.0.0." + std::to_string(i), "7000", "common.txt");
  }

  constexpr std::size_t kClients = 50;
  std::latch go(kClients);
  std::vector<std::future<std::optional<std::string>>> replies;
  for (std::size_t n = 0; n < kClients; ++n) {
    const Server* server = net[n % 3].get();
    replies.push_back(std::async(std::launch::async, [server, n, &go] {
      go.arrive_and_wait();
      return server->ask("query 0 c" + std::to_string(n) + " 2 common.txt", 20s);
    }));
  }
  for (std::size_t n = 0; n < kClients; ++n) {
    SCOPED_TRACE(n);
    // The asked server, then the next one with what it heard from the last one.
    const std::size_t k = n % 3;
    const std::string expected = ids[k] + ids[(k + 1) % 3] + ids[(k + 2) % 3];
    ASSERT_EQ(replies[n].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(replies[n].get(), expected);
  }
}

TEST(QueryFloodingE2E, WaitingOnSilentPeerLeavesOtherRequestsServed) {
  FakePeer peer(FakePeer::Behaviour::silent);
  Server server;
  ASSERT_TRUE(server.start({peer.address()}));
  server.share("10.0.0.1", "7000", "a.txt");

  auto held =
      std::async(std::launch::async, [&server] { return server.ask("query 0 c 1 a.txt", 20s); });
  ASSERT_TRUE(peer.waitForRequests(1, 5s));

  EXPECT_EQ(server.ask("state", 2s),
            "Node ID: 10.0.0.1:7000, IP: 10.0.0.1, Port: 7000\nFiles:\n  a.txt: 1 bytes\n\n");
  EXPECT_EQ(server.ask("query 0 d 0 a.txt", 2s), "10.0.0.1:7000\n");
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  peer.release();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get(), "10.0.0.1:7000\n");
}

}  // namespace
