// End-to-end tests of the p2p-server binary. Each test starts the real program in a folder of
// its own, with its own config.json on a free loopback port, waits for its listening line,
// talks to it over TCP and reads back its logfile.txt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;
using base::UniqueFd;
// Calls to exchange name their namespace: with a std::string argument, lookup would
// otherwise pick std::exchange.

const std::string kDefaultReply = "orden dosent exist\n";

// Regex texts of the date-time prefix of an entry and of the duration of a transfer.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string kDuration = "[0-9.]+(ns|µs|ms|s)";

// The two start-up entries, prefixes removed, for the file configJson(port) writes.
std::string configEntries(int port) {
  return "Decoded Configuration:\n{\n    \"hostname\": \"127.0.0.1\",\n    \"port\": \"" +
         std::to_string(port) + "\",\n    \"peers\": []\n}\n";
}

// The entries a server adds to its log from the moment this object is made.
class LogTail {
 public:
  explicit LogTail(const TestServer& server) : server_(server), offset_(server.log().size()) {}

  // The entries added since the last call, prefixes removed.
  std::string next() {
    std::string all = server_.log();
    std::string added = all.substr(std::min(offset_, all.size()));
    offset_ = all.size();
    return stripLogPrefixes(added);
  }

 private:
  const TestServer& server_;
  std::size_t offset_;
};

// The log text with each client's port written as PORT and each transfer time as TIME, so
// that whole entries can be compared.
std::string maskPortsAndTimes(const std::string& log) {
  static const std::regex client(R"((Client connected: |Client: )(\S+):\d+)");
  static const std::regex time("Transfer_Time: " + kDuration + " ");
  return std::regex_replace(std::regex_replace(log, client, "$1$2:PORT"), time,
                            "Transfer_Time: TIME ");
}

// The TCP port that process `pid` listens on, found through its sockets in /proc; 0 when it
// listens on none.
int listeningPort(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/net/tcp6", "/net/tcp"}) {
    std::istringstream in(readFile(proc + table));
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) {
        return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      }
    }
  }
  return 0;
}

TEST(ServerStartup, WithoutUsableConfigurationListensOnChosenPort) {
  const std::string emptyConfiguration =
      "Decoded Configuration:\n{\n    \"hostname\": \"\",\n    \"port\": \"\",\n"
      "    \"peers\": null\n}\n";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // config.json, none when absent
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, ""},
      {"port as a number", R"({"hostname": "127.0.0.1", "port": 8001, "peers": []})", ""},
      {"null", "null", emptyConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    if (c.file) writeFile(server.dir().file("config.json"), *c.file);
    ChildProcess& process = server.launch();
    ASSERT_TRUE(process.waitForOutput("\n")) << process.output();
    EXPECT_EQ(process.output(), "Server listening on port \n");
    EXPECT_EQ(server.entries(), c.logged);
    const int port = listeningPort(process.pid());
    ASSERT_NE(port, 0);
    EXPECT_EQ(testing_support::exchange(port, "state"), "");
  }
}

TEST(ServerStartup, LogsDecodedConfigurationAsIndentedJson) {
  TestServer server({.peers = {"127.0.0.1:8002", "127.0.0.1:8003"}});
  ASSERT_TRUE(server.start());
  const int port = server.port();

  // Two entries; the JSON one carries the date-time prefix before its first line only.
  const std::string log = server.log();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      log, match, std::regex(kPrefix + "Decoded Configuration:\n" + kPrefix + R"(([\s\S]*))")))
      << log;
  EXPECT_EQ(match[1].str(), "{\n    \"hostname\": \"127.0.0.1\",\n    \"port\": \"" +
                                std::to_string(port) +
                                "\",\n    \"peers\": [\n        \"127.0.0.1:8002\",\n"
                                "        \"127.0.0.1:8003\"\n    ]\n}\n");
}

TEST(ServerStartup, PortInUseFailsWithStatusOne) {
  TestServer server;
  UniqueFd holder = occupyPort(server.port());
  server.writeConfig();
  ChildProcess& process = server.launch();
  // A failure to listen must not look like success to whoever started the server.
  EXPECT_EQ(process.waitForExit(), 1);
  EXPECT_TRUE(std::regex_match(process.output(), std::regex("Error listening: .+\n")))
      << process.output();
  EXPECT_EQ(server.entries(), configEntries(server.port()));
}

TEST(ServerStartup, LogFileThatCannotBeCreatedFailsWithStatusOne) {
  TestServer server({.errorsToFile = true});
  std::filesystem::create_directory(server.dir().file("logfile.txt"));
  server.writeConfig();
  ChildProcess& process = server.launch();
  EXPECT_EQ(process.waitForExit(), 1);
  EXPECT_EQ(process.output(), "");
  const std::string stderrText = server.errors();
  EXPECT_TRUE(
      std::regex_match(stderrText, std::regex(kPrefix + "Unable to open log file:[^ \n].*\n")))
      << stderrText;
}

TEST(ServerStartup, RestartOnSamePortAppendsToLog) {
  TestServer server;
  ASSERT_TRUE(server.start());
  // The server closes first, so its side of this connection lingers on the port.
  ASSERT_EQ(server.ask("state"), "");
  server.stop();
  const std::string firstRun = server.log();
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(server.ask("state"), "");
  const std::string both = server.log();
  ASSERT_TRUE(both.starts_with(firstRun)) << both;
  EXPECT_TRUE(
      stripLogPrefixes(both.substr(firstRun.size())).starts_with(configEntries(server.port())))
      << both;
}

TEST(ServerCommands, RepliesAndLogEntries) {
  struct Exchange {
    std::string request;
    std::string reply;
    std::string entries;  // logged between "Client connected:" and the summary
  };
  // In order: each exchange sees the node table the earlier ones left.
  const std::vector<Exchange> exchanges = {
      // The summary gives 30 bytes and keeps the request's newline: an empty line follows it.
      {"register 10.0.0.5 6000\n", "Node: 10.0.0.5:6000 registered",
       "Node 10.0.0.5:6000 has been registered\n"},
      {"add 10.0.0.5:6000 song.mp3 4096", "Node 10.0.0.5:6000 Added file song.mp3",
       "Node 10.0.0.5:6000 added  song.mp3: 4096 bytes\n"},
      {"register 10.0.0.5 6000", "Node: 10.0.0.5:6000 registered",
       "Node 10.0.0.5:6000 is already registered\n"},
      {"add 10.0.0.5:6000 old.txt 7", "Node 10.0.0.5:6000 Added file old.txt",
       "Node 10.0.0.5:6000 added  old.txt: 7 bytes\n"},
      {"rm 10.0.0.5:6000 old.txt and more", "removed file",
       "Node 10.0.0.5:6000 removed  old.txt\n"},
      {"add 10.9.9.9:1 song.mp3 1", "Node 10.9.9.9:1 is not registered",
       "Node 10.9.9.9:1 is not registered\n"},
      {"rm 10.9.9.9:1 song.mp3", "Node 10.9.9.9:1 is not registered",
       "Node 10.9.9.9:1 is not registered\n"},
      {"register 10.0.0.6", kDefaultReply, ""},
      {"REGISTER a b", kDefaultReply, ""},
      {"hello", kDefaultReply, ""},
      {" \t\r\n", kDefaultReply, ""},
      // The second registration kept the node's file.
      {"state",
       "Node ID: 10.0.0.5:6000, IP: 10.0.0.5, Port: 6000\nFiles:\n  song.mp3: 4096 bytes\n\n", ""},
      {"unregister 10.0.0.5:6000", "Node: 10.0.0.5:6000 unregistered",
       "Node 10.0.0.5:6000 has been unregistered\n"},
      {"unregister 10.0.0.5:6000", "Node: 10.0.0.5:6000 unregistered",
       "Node 10.0.0.5:6000 is not registered\n"},
      {"state\n", "", ""},
  };
  TestServer server;
  ASSERT_TRUE(server.start());
  LogTail log(server);
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.request);
    EXPECT_EQ(server.ask(e.request), e.reply);
    EXPECT_EQ(maskPortsAndTimes(log.next()),
              "Client connected: 127.0.0.1:PORT\n" + e.entries +
                  "Bytes: " + std::to_string(e.reply.size()) +
                  " Client: 127.0.0.1:PORT Transfer_Time: TIME Command: " + e.request + "\n");
  }

  EXPECT_EQ(server.ask("state", 10s, "::1"), "");
  EXPECT_EQ(maskPortsAndTimes(log.next()),
            "Client connected: [::1]:PORT\n"
            "Bytes: 0 Client: [::1]:PORT Transfer_Time: TIME Command: state\n");
}

TEST(ServerConnection, ClientClosingWithoutSendingGetsNothing) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const int port = server.port();
  LogTail log(server);

  UniqueFd client = connectTo(port);
  ASSERT_TRUE(client);
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  pollfd ready{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  char byte;
  EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // closed with nothing written

  // The server logs before it closes, so the entries are there once the client sees the end.
  EXPECT_EQ(maskPortsAndTimes(log.next()),
            "Client connected: 127.0.0.1:PORT\nError reading: EOF\n");
}

TEST(ServerConnection, LongRequestServesFirstReadOnly) {
  TestServer server;
  ASSERT_TRUE(server.start());
  LogTail log(server);

  const std::string request = "register a b " + std::string(2000, 'x');
  // No reply at all would mean the unread rest reset the connection.
  EXPECT_EQ(server.ask(request), "Node: a:b registered");

  const std::string entries = maskPortsAndTimes(log.next());
  const std::string head =
      "Client connected: 127.0.0.1:PORT\nNode a:b has been registered\n"
      "Bytes: 20 Client: 127.0.0.1:PORT Transfer_Time: TIME Command: ";
  ASSERT_TRUE(entries.starts_with(head) && entries.ends_with("\n")) << entries;
  const std::string command = entries.substr(head.size(), entries.size() - head.size() - 1);
  EXPECT_LE(command.size(), 1024u);
  EXPECT_TRUE(request.starts_with(command)) << command;
}

TEST(ServerConnection, ManyClientsAtOnce) {
  constexpr int kClients = 200;
  auto ip = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  TestServer server;
  ASSERT_TRUE(server.start());
  const int port = server.port();

  std::vector<std::optional<std::string>> replies(kClients);
  {
    std::latch start(kClients);
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const std::string request = "register " + ip(i) + " 7000\n";
        start.arrive_and_wait();
        replies[i] = server.ask(request);
      });
    }
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[i], "Node: " + ip(i) + ":7000 registered") << i;
  }

  // The listing comes in no particular order: compare its blocks as sorted lists.
  const std::optional<std::string> state = server.ask("state\n");
  ASSERT_TRUE(state);
  std::vector<std::string> blocks;
  for (std::size_t start = 0; start < state->size();) {
    const std::size_t end = std::min(state->find("\n\n", start), state->size() - 2) + 2;
    blocks.push_back(state->substr(start, end - start));
    start = end;
  }
  std::vector<std::string> expected;
  expected.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    expected.push_back("Node ID: " + ip(i) + ":7000, IP: " + ip(i) + ", Port: 7000\nFiles:\n\n");
  }
  std::sort(blocks.begin(), blocks.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(blocks, expected);

  // After the start-up entries, every line is a whole entry of a kind these requests make,
  // or the empty line that follows a summary whose request ended in a newline.
  const std::string raw = server.log();
  const std::size_t configEnd = raw.find("\n}\n") + 3;
  ASSERT_EQ(stripLogPrefixes(raw.substr(0, configEnd)), configEntries(port));
  const std::regex entry(kPrefix +
                         R"((Client connected: 127\.0\.0\.1:\d+)"
                         R"(|Node 10\.1\.\d+\.\d+:7000 has been registered)"
                         R"(|(Bytes: \d+ Client: 127\.0\.0\.1:\d+ Transfer_Time: )" +
                         kDuration + R"( Command: (register 10\.1\.\d+\.\d+ 7000|state))))");
  std::istringstream lines(raw.substr(configEnd));
  int connected = 0, registered = 0, summaries = 0;
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, entry)) << line;
    if (match[2].matched) {
      ++summaries;
      ASSERT_TRUE(std::getline(lines, line));
      ASSERT_EQ(line, "") << "after summary " << summaries;
    } else if (line.find("Client connected: ") != std::string::npos) {
      ++connected;
    } else {
      ++registered;
    }
  }
  EXPECT_EQ(connected, kClients + 1);
  EXPECT_EQ(summaries, kClients + 1);
  EXPECT_EQ(registered, kClients);
}

}  // namespace
