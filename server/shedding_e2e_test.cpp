// End-to-end tests of connections being served that hold descriptors and reply bytes, against
// the real binary under a low limit on open files: clients that ask for a large `state` and
// never read it are shed when descriptors run short, so that honest clients are answered; and
// past "limits": {"client_reply_bytes": B} the readers that take nothing are reset; and many
// readers of one large query reply share it, each socket holding a modest send buffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.hpp"
#include "base/unique_fd.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;
using base::UniqueFd;

std::size_t unread(int fd) {
  int available = 0;
  return ::ioctl(fd, FIONREAD, &available) == 0 ? static_cast<std::size_t>(available) : 0;
}

std::string addressOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// A table whose `state` is about `bytes` long: one node sharing files of long names.
void fillTable(TestServer& server, std::size_t bytes) {
  ASSERT_EQ(server.ask("register 10.8.0.1 1\n", 5s), "Node: 10.8.0.1:1 registered");
  const std::string stem(980, 'f');
  for (std::size_t i = 0; i * (stem.size() + 20) < bytes; ++i) {
    const std::string file = stem + std::to_string(i);
    ASSERT_EQ(server.ask("add 10.8.0.1:1 " + file + " 1\n", 5s),
              "Node 10.8.0.1:1 Added file " + file);
  }
}

// How many of `count` registers, `parallel` at a time, each from an address of its own
// (127.0.1.x, then 127.0.2.x...), are answered within `wait` each.
int honestRegisters(int port, int count, int parallel, std::chrono::milliseconds wait) {
  std::atomic<int> answered{0};
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  clients.reserve(static_cast<std::size_t>(parallel));
  for (int t = 0; t < parallel; ++t) {
    clients.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        const std::string ip = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        UniqueFd fd = connectFrom(
            "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), port);
        if (!fd || !sendAll(fd.get(), "register " + ip + " 1\n")) continue;
        if (readUntilClosed(fd.get(), wait) == "Node: " + ip + ":1 registered") ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  return answered.load();
}

TEST(SheddingE2E, UnreadStateRepliesLeaveDescriptorsForHonestRegisters) {
  constexpr long kLimit = 256;
  constexpr int kUnread = 200;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4 * kLimit) GTEST_SKIP() << "the open-file limit is too low: " << own.rlim_max;
  const int metricsPort = freePort();
  TestServer server({.limits = {ResourceLimit{RLIMIT_NOFILE, kLimit, kLimit}},
                     .metrics = addressOf(metricsPort),
                     .members = "\"limits\": {\"nodes\": 100000}"});
  ASSERT_TRUE(server.start());
  // Larger than the server's send buffer and the reader's small receive buffer together.
  fillTable(server, std::size_t{8} << 20);

  // 200 connections from 10 addresses ask for the state and never read it.
  std::vector<UniqueFd> unreadReplies;
  for (int i = 0; i < kUnread; ++i) {
    unreadReplies.push_back(
        connectFrom("127.0.0." + std::to_string(2 + i % 10), server.port(), 16 * 1024));
    if (!unreadReplies.back()) {
      unreadReplies.pop_back();
      continue;
    }
    sendAll(unreadReplies.back().get(), "state\n");
  }
  // Those the server took have their replies stuck in the buffers.
  EXPECT_TRUE(pollUntil(
      [&] {
        std::size_t started = 0;
        for (const UniqueFd& fd : unreadReplies) started += unread(fd.get()) > 0 ? 1 : 0;
        return started >= 100;
      },
      10s));

  // Each waits up to 5 s, so that a loaded machine does not count a slow answer as none; a
  // server that keeps no descriptor for them answers none at all, however long they wait.
  // From addresses of their own: newcomers must not close each other in their first moments.
  const int answered = honestRegisters(server.port(), 100, 10, 5s);
  RecordProperty("answered", answered);
  EXPECT_GE(answered, 95);
  const std::optional<std::string> page =
      exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("p2p_connections_shed_total "), std::string::npos) << *page;
  EXPECT_EQ(page->find("p2p_connections_shed_total 0\n"), std::string::npos) << *page;
}

TEST(SheddingE2E, ClientReplyBytesResetsTheReadersThatTakeNothing) {
  const int metricsPort = freePort();
  TestServer server({.metrics = addressOf(metricsPort),
                     .members = "\"limits\": {\"client_reply_bytes\": 1000000}"});
  ASSERT_TRUE(server.start());
  fillTable(server, std::size_t{6} << 20);
  // Twenty replies of 6 MiB, more than a send buffer holds (a modest one under this bound),
  // left unread would hold far more than the bound.
  std::vector<UniqueFd> unreadReplies;
  for (int i = 0; i < 20; ++i) {
    unreadReplies.push_back(connectFrom("127.0.0.2", server.port(), 16 * 1024));
    ASSERT_TRUE(unreadReplies.back());
    ASSERT_TRUE(sendAll(unreadReplies.back().get(), "state\n"));
  }
  EXPECT_TRUE(server.waitForLog([](const std::string& log) {
    return log.find("Error writing: reset as the slowest reader, past client_reply_bytes\n") !=
           std::string::npos;
  }));
  // A reader that takes its reply is not among the slowest.
  UniqueFd reader = connectFrom("127.0.0.3", server.port());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(sendAll(reader.get(), "state\n"));
  const std::optional<std::string> state = readUntilClosed(reader.get(), 10s);
  ASSERT_TRUE(state);
  EXPECT_GT(state->size(), std::size_t{6'000'000});  // whole: the reset cuts with an error
  const std::optional<std::string> page =
      exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("p2p_client_replies_reset_total "), std::string::npos) << *page;
  EXPECT_EQ(page->find("p2p_client_replies_reset_total 0\n"), std::string::npos) << *page;
  EXPECT_NE(page->find("p2p_client_reply_bytes "), std::string::npos) << *page;
}

// The resident memory of process `pid`, in KiB.
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The largest send queue of the sockets on local port `port`, in any state (/proc/net/tcp's
// and tcp6's tx_queue): a socket the server has closed keeps what it had queued.
std::size_t largestSendQueue(int port) {
  std::size_t largest = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
      const std::size_t queued = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
      largest = std::max(largest, queued);
    }
  }
  return largest;
}

// The lines of `text`, sorted.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SheddingE2E, UnreadReadersOfOneLargeQueryReplyShareItAndHoldSmallSendBuffers) {
  TestServer server({.members =
                         "\"trusted\": [\"127.0.0.1/32\"], "
                         "\"limits\": {\"nodes\": 100000, \"client_reply_bytes\": 1000000000}"});
  ASSERT_TRUE(server.start());
  // 10,000 nodes of host names near the longest a name may be share one file: one query of
  // 20 bytes returns about 2.5 MB.
  std::string host;
  for (int label = 0; label < 4; ++label) host.append(60, 'a').append(".");
  std::vector<std::string> expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string ip = host + "n" + std::to_string(i);
    ASSERT_EQ(server.ask("register " + ip + " 1\n", 5s), "Node: " + ip + ":1 registered");
    ASSERT_EQ(server.ask("add " + ip + ":1 f 1\n", 5s), "Node " + ip + ":1 Added file f");
    expected.push_back(ip + ":1");
  }
  std::sort(expected.begin(), expected.end());
  const std::string query = "query 0 client 0 f\n";
  const std::optional<std::string> alone = server.ask(query, 10s);
  ASSERT_TRUE(alone);
  ASSERT_EQ(sortedLines(*alone), expected);

  // 40 readers ask and leave their replies unread, so that the server holds all of them.
  const long before = residentKib(server.process().pid());
  std::vector<UniqueFd> readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back(connectFrom("127.0.0.2", server.port(), 16 * 1024));
    ASSERT_TRUE(readers.back());
    ASSERT_TRUE(sendAll(readers.back().get(), query));
  }
  ASSERT_TRUE(pollUntil(
      [&] {
        return std::all_of(readers.begin(), readers.end(),
                           [](const UniqueFd& fd) { return unread(fd.get()) > 0; });
      },
      10s));
  // A copy each would be 100 MB; one shared answer is 2.5 MB. The kernel, which doubles the
  // send buffer asked for, holds no more than that of each reply (its own sizing would take
  // each reply whole).
  EXPECT_LT(residentKib(server.process().pid()) - before, 12 * 1024);
  EXPECT_LE(largestSendQueue(server.port()), std::size_t{2} * base::kClientSendBuffer);

  // Each reader then takes its reply whole, and each is the answer.
  for (const UniqueFd& reader : readers) {
    const std::optional<std::string> reply = readUntilClosed(reader.get(), 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, *alone);
  }
}

}  // namespace
