// The server binary under faults: clients that vanish, reset or stay silent, peers that
// refuse, hang, trickle, reset or flood, descriptors running out, and thousands of idle
// connections. Each test starts the real server in a folder of its own on a free loopback
// port; fake peers are loopback listeners served by a thread of the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::UniqueFd;
using testing_support::ResourceLimit;
using testing_support::ServerProcess;
using testing_support::TempDir;

constexpr std::string_view kAcceptError = "Error accepting connection: ";

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

using testing_support::loopback;

// A blocking connection to 127.0.0.1:port; empty when the connect fails.
UniqueFd connectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the close of `fd` reset the connection instead of ending it in order.
void resetOnClose(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

// Everything the other end sends until it closes; nothing on a failure or after `limit`.
std::optional<std::string> readUntilClosed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// True when nothing, not even the end of the stream, has arrived on `fd` within `wait`.
bool quietFor(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

// A reply for a failure message: its size and its start, however long it is.
std::string shown(const std::optional<std::string>& reply) {
  if (!reply) return "no reply";
  return std::to_string(reply->size()) + " bytes: " + reply->substr(0, 200);
}

// The CPU time the process `pid` has used so far, user and system together.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  // After the command name: state is field 3, utime 14 and stime 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The server binary in a fresh folder, started with the given peers and resource limits.
class Server {
 public:
  explicit Server(const std::vector<std::string>& peers = {},
                  std::vector<ResourceLimit> limits = {})
      : port_(testing_support::freePort()),
        process_(P2P_SERVER_BINARY, configured(dir_, port_, peers), std::move(limits)) {}

  // Waits for the listening line; false when it does not come.
  [[nodiscard]] bool ready() {
    return process_.waitForOutput("Server listening on port " + std::to_string(port_) + "\n");
  }
  int port() const { return port_; }
  ServerProcess& process() { return process_; }
  std::string log() const { return testing_support::readFile(dir_.file("logfile.txt")); }

  // Waits until `done` holds for the log; false when `limit` passes first.
  bool waitForLog(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = 5s) const {
    const auto deadline = Clock::now() + limit;
    while (!done(log())) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::optional<std::string> exchange(std::string_view request,
                                      std::chrono::milliseconds limit = 5s) const {
    return testing_support::exchange(port_, request, "127.0.0.1", limit);
  }

  // Registers the node 10.4.0.1:1 here with the file "f", the local answer of queries.
  void registerLocalNode() const {
    EXPECT_EQ(exchange("register 10.4.0.1 1\n"), "Node: 10.4.0.1:1 registered");
    EXPECT_EQ(exchange("add 10.4.0.1:1 f 5\n"), "Node 10.4.0.1:1 Added file f");
  }

  bool running() { return !process_.waitForExit(0ms).has_value(); }

 private:
  static const std::string& configured(const TempDir& dir, int port,
                                       const std::vector<std::string>& peers) {
    testing_support::writeFile(dir.file("config.json"),
                               testing_support::configJson(port, "127.0.0.1", peers));
    return dir.path();
  }

  TempDir dir_;
  int port_;
  ServerProcess process_;
};

constexpr std::string_view kLocalAnswer = "10.4.0.1:1\n";
constexpr std::string_view kNextPeerAnswer = "10.2.0.2:2\n";

// A peer server played by the test: a loopback listener whose thread takes connections one
// at a time, reads the forwarded query and hands the connection to its answer.
class FakePeer {
 public:
  using Answer = std::function<void(int fd, FakePeer& peer)>;

  explicit FakePeer(Answer answer) : answer_(std::move(answer)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      ADD_FAILURE() << "fake peer cannot listen";
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  ~FakePeer() {
    release();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The queries received so far, once `count` have come or `limit` has passed.
  std::vector<std::string> waitForQueries(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return queries_.size() >= count; });
    return queries_;
  }

  // Lets an answer that waits for it go on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitForRelease(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return released_; });
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void run() {
    while (!stopping()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      pollfd in{conn.get(), POLLIN, 0};
      char buffer[1024];
      ssize_t n = ::poll(&in, 1, 5000) == 1 ? ::recv(conn.get(), buffer, sizeof buffer, 0) : -1;
      {
        std::lock_guard lock(mutex_);
        queries_.emplace_back(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        changed_.notify_all();
      }
      answer_(conn.get(), *this);
    }
  }

  Answer answer_;
  UniqueFd listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> queries_;  // guarded by mutex_
  bool released_ = false;             // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::thread thread_;
};

FakePeer::Answer replyWith(std::string reply) {
  return [reply](int fd, FakePeer&) { sendAll(fd, reply); };
}

FakePeer::Answer replyInPieces(std::string reply, std::size_t piece) {
  return [reply, piece](int fd, FakePeer&) {
    for (std::size_t at = 0; at < reply.size(); at += piece) {
      if (!sendAll(fd, std::string_view(reply).substr(at, piece))) return;
      std::this_thread::sleep_for(30ms);
    }
  };
}

FakePeer::Answer resetAfter(std::string partial) {
  return [partial](int fd, FakePeer&) {
    sendAll(fd, partial);
    std::this_thread::sleep_for(50ms);  // the server reads the first bytes before the reset
    resetOnClose(fd);
  };
}

FakePeer::Answer replyOfSize(std::size_t size) {
  return [size](int fd, FakePeer&) {
    const std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
      // The server hangs up once the reply is over its limit.
      if (!sendAll(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), size - sent)))) {
        return;
      }
    }
  };
}

FakePeer::Answer holdUntilReleased() {
  return [](int, FakePeer& peer) { peer.waitForRelease(20s); };
}

// The forwarded query a peer of `server` receives for "query 0 c 1 f".
void expectForwardedQuery(const std::vector<std::string>& queries, const Server& server) {
  ASSERT_EQ(queries.size(), 1u);
  const std::string self = "127\\.0\\.0\\.1:" + std::to_string(server.port());
  EXPECT_TRUE(std::regex_match(queries[0], std::regex("query " + self + ":\\d+ " + self + " 0 f")))
      << queries[0];
}

TEST(FaultE2E, ClientsThatVanishBeforeTheReplyEndOnlyTheirOwnTask) {
  Server server;
  ASSERT_TRUE(server.ready());
  constexpr int kEach = 20;
  for (bool reset : {false, true}) {
    for (int i = 0; i < kEach; ++i) {
      UniqueFd fd = connectTo(server.port());
      ASSERT_TRUE(fd);
      ASSERT_TRUE(sendAll(fd.get(), "register 10.3.0." + std::to_string(i) + " 1\n"));
      if (reset) resetOnClose(fd.get());
    }
  }
  // Each connection ends in its summary entry or in a failed read or write, nothing else.
  auto ended = [](const std::string& log) {
    return countOf(log, "Bytes: ") + countOf(log, "Error reading: ") +
               countOf(log, "Error writing: ") ==
           2 * kEach;
  };
  EXPECT_TRUE(server.waitForLog(ended)) << server.log();
  EXPECT_EQ(countOf(server.log(), "Client connected: "), 2u * kEach);
  EXPECT_EQ(server.exchange("register 10.3.1.1 1\n"), "Node: 10.3.1.1:1 registered");
  EXPECT_TRUE(server.running());
}

TEST(FaultE2E, AReplyWrittenToAClientThatLeftFailsAloneAndServingGoesOn) {
  // 16 MiB cannot fit the socket buffers, so the write meets the client's departure.
  constexpr std::size_t kReplySize = 16 << 20;
  FakePeer big(replyOfSize(kReplySize));
  Server server({big.address()});
  ASSERT_TRUE(server.ready());
  std::size_t asked = 0;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      UniqueFd client = connectTo(server.port());
      ASSERT_TRUE(sendAll(client.get(), "query 0 c 1 f\n"));
      // Once the peer is asked, the request has been read: leave before the reply comes.
      ASSERT_EQ(big.waitForQueries(++asked).size(), asked);
      if (reset) resetOnClose(client.get());
    }
    EXPECT_TRUE(server.waitForLog([&](const std::string& log) {
      return countOf(log, "Error writing: ") == asked;
    })) << server.log();
  }
  EXPECT_EQ(countOf(server.log(), "Bytes: " + std::to_string(kReplySize)), 0u);
  EXPECT_EQ(server.exchange("register 10.3.1.1 1\n"), "Node: 10.3.1.1:1 registered");
}

TEST(FaultE2E, AResetRightAfterConnectingIsAReadError) {
  Server server;
  ASSERT_TRUE(server.ready());
  {
    UniqueFd client = connectTo(server.port());
    ASSERT_TRUE(client);
    resetOnClose(client.get());
  }
  const std::regex resetEntry("\\d{2}:\\d{2}:\\d{2} Error reading: [^\n]*reset[^\n]*\n",
                              std::regex::icase);
  EXPECT_TRUE(server.waitForLog([&](const std::string& log) {
    return std::regex_search(log, resetEntry);
  })) << server.log();
  EXPECT_EQ(countOf(server.log(), "Client connected: "), 1u);
  EXPECT_EQ(server.exchange("state\n"), "");
}

TEST(FaultE2E, SilentClientsDoNotHoldUpOthers) {
  Server server;
  ASSERT_TRUE(server.ready());
  // More silent clients than the server has threads.
  constexpr std::size_t kSilent = 64;
  std::vector<UniqueFd> silent;
  for (std::size_t i = 0; i < kSilent; ++i) silent.push_back(connectTo(server.port()));
  ASSERT_TRUE(server.waitForLog(
      [](const std::string& log) { return countOf(log, "Client connected: ") == kSilent; }));
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.7.0." + std::to_string(i);
    EXPECT_EQ(server.exchange("register " + ip + " 1\n", 2s), "Node: " + ip + ":1 registered");
  }
  EXPECT_TRUE(server.exchange("state\n", 2s).has_value());
  for (const UniqueFd& fd : silent) EXPECT_TRUE(quietFor(fd.get(), 0ms));
  EXPECT_EQ(countOf(server.log(), "Error reading:"), 0u);
}

// A client that goes on sending after a request that filled the read buffer: the server
// discards what follows up to a bound of bytes or of time, then closes.
TEST(FaultE2E, AClientThatKeepsSendingIsCutOff) {
  Server server;
  ASSERT_TRUE(server.ready());
  std::string request = "register 10.1.1.1 1";
  request.resize(1024, ' ');
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a byte at a time" : "as fast as it can");
    UniqueFd client = connectTo(server.port());
    ASSERT_TRUE(sendAll(client.get(), request));
    const auto started = Clock::now();
    const std::string piece(trickle ? 1 : 16 * 1024, '.');
    std::string reply;
    bool endOfReply = false;  // the server has shut its sending side
    bool closed = false;      // the server has closed: a send or receive fails
    while (!closed && Clock::now() - started < 8s) {
      if (::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN && errno != EWOULDBLOCK) {
        closed = true;
      }
      pollfd p{client.get(), POLLIN, 0};
      if (!closed && !endOfReply && ::poll(&p, 1, 0) == 1) {
        char buffer[256];
        ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
        endOfReply = n == 0;
        closed = n < 0;
      }
      std::this_thread::sleep_for(trickle ? 50ms : 1ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - started, 5s);
    // A slow sender reads the reply and its end intact; a fast one may lose them to the
    // reset of the close.
    if (trickle) {
      EXPECT_EQ(reply, "Node: 10.1.1.1:1 registered");
      EXPECT_TRUE(endOfReply);
    }
  }
  EXPECT_EQ(countOf(server.log(), "Bytes: 27 "), 2u);
  EXPECT_TRUE(server.running());
}

// A failing first peer adds nothing, a slow one adds its whole reply; either way the next
// peer is still asked and its reply follows.
TEST(FaultE2E, EachPeerAddsItsWholeReplyOrNothing) {
  struct Case {
    const char* name;
    std::function<FakePeer::Answer()> answer;  // none: nothing listens, the connect is refused
    std::string_view adds;
  };
  const std::vector<Case> cases = {
      {"refuses", nullptr, ""},
      {"answers slowly in small pieces",
       [] { return replyInPieces("10.5.0.1:1\n10.5.0.2:2\n", 3); }, "10.5.0.1:1\n10.5.0.2:2\n"},
      {"resets in the middle of its reply", [] { return resetAfter("10.6.0.1:1\n10.6."); }, ""},
      {"sends more than the reply limit", [] { return replyOfSize(65 << 20); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakePeer> first;
    std::string firstAddress = "127.0.0.1:" + std::to_string(testing_support::freePort());
    if (c.answer) {
      first = std::make_unique<FakePeer>(c.answer());
      firstAddress = first->address();
    }
    FakePeer next(replyWith(std::string(kNextPeerAnswer)));
    Server server({firstAddress, next.address()});
    ASSERT_TRUE(server.ready());
    server.registerLocalNode();

    auto reply = server.exchange("query 0 c 1 f\n", 10s);
    const std::string expected =
        std::string(kLocalAnswer) + std::string(c.adds) + std::string(kNextPeerAnswer);
    EXPECT_TRUE(reply == expected) << "expected " << expected << "got " << shown(reply);
    if (first) expectForwardedQuery(first->waitForQueries(1), server);
    expectForwardedQuery(next.waitForQueries(1), server);
  }
}

TEST(FaultE2E, APeerThatNeverAnswersHoldsOnlyItsOwnQuery) {
  FakePeer silent(holdUntilReleased());
  FakePeer next(replyWith(std::string(kNextPeerAnswer)));
  Server server({silent.address(), next.address()});
  ASSERT_TRUE(server.ready());
  server.registerLocalNode();

  UniqueFd asking = connectTo(server.port());
  ASSERT_TRUE(sendAll(asking.get(), "query 0 c 1 f\n"));
  ASSERT_EQ(silent.waitForQueries(1).size(), 1u);
  // Meanwhile other clients are served, a query that stays local included.
  for (int i = 0; i < 10; ++i) {
    const std::string ip = "10.7.0." + std::to_string(i);
    EXPECT_EQ(server.exchange("register " + ip + " 1\n", 2s), "Node: " + ip + ":1 registered");
  }
  EXPECT_EQ(server.exchange("query 0 d 0 f\n", 2s), kLocalAnswer);
  EXPECT_TRUE(quietFor(asking.get(), 100ms));
  EXPECT_TRUE(next.waitForQueries(0).empty());

  silent.release();  // closes its side without a byte of reply
  EXPECT_EQ(readUntilClosed(asking.get(), 5s),
            std::string(kLocalAnswer) + std::string(kNextPeerAnswer));
  expectForwardedQuery(next.waitForQueries(1), server);
}

// A listener whose queue of connections not yet accepted is full: the system drops further
// connection requests, so a connect to it neither succeeds nor fails.
struct FullListener {
  UniqueFd listener;
  std::vector<UniqueFd> queued;
  int port = 0;
};

FullListener fullListener() {
  FullListener full;
  full.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  EXPECT_EQ(::bind(full.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(full.listener.get(), 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(full.listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  full.port = ntohs(address.sin_port);
  // The first connection fills the queue; the later ones make sure it stays full.
  full.queued.push_back(connectTo(full.port));
  for (int i = 0; i < 2; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    full.queued.push_back(std::move(fd));
  }
  return full;
}

TEST(FaultE2E, APeerWhoseConnectHangsIsGivenUpAfterTheConnectLimit) {
  FullListener hanging = fullListener();
  {
    // The premise: a connect to it hangs.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(hanging.port);
    ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd p{probe.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 200), 0) << "the system does not drop connects to a full queue";
  }
  FakePeer next(replyWith(std::string(kNextPeerAnswer)));
  Server server({"127.0.0.1:" + std::to_string(hanging.port), next.address()});
  ASSERT_TRUE(server.ready());
  server.registerLocalNode();

  const auto started = Clock::now();
  auto reply = server.exchange("query 0 c 1 f\n", 15s);
  const auto took = Clock::now() - started;
  EXPECT_EQ(reply, std::string(kLocalAnswer) + std::string(kNextPeerAnswer));
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
  expectForwardedQuery(next.waitForQueries(1), server);
}

TEST(FaultE2E, RunningOutOfDescriptorsBacksOffCheaplyAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // This build's undefined-behaviour checker probes memory through a pipe; with no descriptor
  // left the probe fails and it reports valid objects as invalid, stopping the server.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
  Server server({}, {ResourceLimit{RLIMIT_NOFILE, 64, 64}});
  ASSERT_TRUE(server.ready());
  // More connections than the server can hold open; the kernel queues the rest.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(connectTo(server.port()));
    ASSERT_TRUE(held.back());
  }
  ASSERT_TRUE(server.process().waitForOutput(kAcceptError));

  const std::size_t linesBefore = countOf(server.process().output(), kAcceptError);
  const auto cpuBefore = cpuTime(server.process().pid());
  server.process().waitForOutput("no such line", 1500ms);  // reads the output for 1.5 s
  const auto cpuUsed = cpuTime(server.process().pid()) - cpuBefore;
  const std::size_t lines = countOf(server.process().output(), kAcceptError) - linesBefore;
  // Pauses of 5 ms doubling up to 1 s give about nine lines in 1.5 s; a loop that does not
  // pause gives thousands.
  EXPECT_GE(lines, 3u);
  EXPECT_LE(lines, 40u);
  EXPECT_LT(cpuUsed, 250ms);
  EXPECT_TRUE(server.running());

  held.clear();
  for (int i = 0; i < 5; ++i) {
    const std::string ip = "10.8.0." + std::to_string(i);
    EXPECT_EQ(server.exchange("register " + ip + " 1\n", 5s), "Node: " + ip + ":1 registered");
  }
}

TEST(FaultE2E, ThousandsOfIdleConnectionsDoNotStopService) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Both this process and the server (which inherits the limit) hold one descriptor each.
  const std::size_t idle = std::min<rlim_t>(3000, limit.rlim_max > 300 ? limit.rlim_max - 300 : 0);
  if (idle < 1000) GTEST_SKIP() << "the open-file limit is too low: " << limit.rlim_max;

  Server server;
  ASSERT_TRUE(server.ready());
  std::vector<UniqueFd> held;
  held.reserve(idle);
  for (std::size_t i = 0; i < idle; ++i) {
    held.push_back(connectTo(server.port()));
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  ASSERT_TRUE(server.waitForLog(
      [&](const std::string& log) { return countOf(log, "Client connected: ") == idle; }, 15s));
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.9.0." + std::to_string(i);
    EXPECT_EQ(server.exchange("register " + ip + " 1\n", 2s), "Node: " + ip + ":1 registered");
  }
  for (const UniqueFd& fd : held) ASSERT_TRUE(quietFor(fd.get(), 0ms));
  EXPECT_EQ(countOf(server.process().output(), kAcceptError), 0u);
}

}  // namespace
