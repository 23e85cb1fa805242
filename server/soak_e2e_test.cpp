// A soak of the server binary: many concurrent clients send a seeded random mix of every
// command. Each client works on node IDs of its own, so what it sees of them is determinate
// even while the others run; at the end the whole node table, the query answers and the log
// are checked against a model of the requests sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 250;
constexpr int kNodesPerClient = 4;
const std::array<std::string, 6> kFiles = {"a.txt", "b.txt", "song.mp3", "x", "y.bin", "Z"};

struct NodeState {
  std::string ip;
  std::string port;
  std::map<std::string, std::int64_t> files;
  bool operator==(const NodeState&) const = default;
};
using Table = std::map<std::string, NodeState>;  // by node ID

// Node k of client c.
NodeState nodeOf(int client, int k) {
  return {"10." + std::to_string(client) + ".0." + std::to_string(k), std::to_string(7000 + k), {}};
}
std::string idOf(const NodeState& node) { return node.ip + ":" + node.port; }

// The client that owns a node ID, or -1 for an ID no client uses.
int ownerOf(std::string_view id) {
  static const std::map<std::string, int, std::less<>> owners = [] {
    std::map<std::string, int, std::less<>> m;
    for (int c = 0; c < kClients; ++c) {
      for (int k = 0; k < kNodesPerClient; ++k) m.emplace(idOf(nodeOf(c, k)), c);
    }
    return m;
  }();
  auto it = owners.find(id);
  return it == owners.end() ? -1 : it->second;
}

// Parses a state listing strictly: blocks of "Node ID: ..., IP: ..., Port: ...", "Files:",
// the file lines and an empty line. Nothing on any deviation or a node listed twice.
std::optional<Table> parseState(std::string_view listing) {
  static const std::regex header(R"(Node ID: (\S+), IP: (\S+), Port: (\S+))");
  static const std::regex file(R"(  (\S+): (-?\d+) bytes)");
  std::vector<std::string> lines;
  while (!listing.empty()) {
    std::size_t end = listing.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a newline
    lines.emplace_back(listing.substr(0, end));
    listing.remove_prefix(end + 1);
  }
  Table table;
  std::smatch m;
  for (std::size_t i = 0; i < lines.size();) {
    if (!std::regex_match(lines[i], m, header) || i + 1 >= lines.size() ||
        lines[i + 1] != "Files:") {
      return std::nullopt;
    }
    NodeState node{m[2], m[3], {}};
    if (m[1] != idOf(node) || table.count(m[1]) != 0) return std::nullopt;
    const std::string id = m[1];
    for (i += 2; i < lines.size() && std::regex_match(lines[i], m, file); ++i) {
      if (!node.files.emplace(m[1], std::stoll(m[2])).second) return std::nullopt;
    }
    if (i >= lines.size() || !lines[i].empty()) return std::nullopt;
    ++i;
    table.emplace(id, std::move(node));
  }
  return table;
}

// The lines of a query reply, sorted; nothing when the reply does not end with a newline.
std::optional<std::vector<std::string>> parseQuery(std::string_view reply) {
  std::vector<std::string> ids;
  while (!reply.empty()) {
    std::size_t end = reply.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    ids.emplace_back(reply.substr(0, end));
    reply.remove_prefix(end + 1);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> holdersOf(const Table& table, const std::string& file) {
  std::vector<std::string> ids;
  for (const auto& [id, node] : table) {
    if (node.files.count(file) != 0) ids.push_back(id);
  }
  return ids;  // sorted, as the table is
}

// What one client did and what it found wrong.
struct ClientRun {
  Table model;                        // its registered nodes
  std::vector<std::string> requests;  // every request it sent
  std::vector<std::string> faults;    // the first few mismatches
  int answered = 0;
};

void note(ClientRun& run, const std::string& what) {
  if (run.faults.size() < 10) run.faults.push_back(what);
}

void runClient(int client, int port, ClientRun& run) {
  std::mt19937 random(20240601u + static_cast<unsigned>(client));
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int r = 0; r < kRequestsPerClient; ++r) {
    const NodeState node = nodeOf(client, pick(kNodesPerClient));
    const std::string id = idOf(node);
    const std::string& file = kFiles[pick(static_cast<int>(kFiles.size()))];
    const auto known = run.model.find(id);
    const bool registered = known != run.model.end();
    std::string request;
    std::optional<std::string> expected;  // the reply, when it is determinate
    const int kind = pick(100);
    if (kind < 20) {
      request = "register " + node.ip + " " + node.port + "\n";
      expected = "Node: " + id + " registered";
      run.model.emplace(id, node);  // keeps the files of a node already registered
    } else if (kind < 30) {
      request = "unregister " + id + "\n";
      expected = "Node: " + id + " unregistered";
      run.model.erase(id);
    } else if (kind < 60) {
      // Sizes as numbers, signed ones and one that is not a number at all.
      static const std::array<std::pair<std::string_view, std::int64_t>, 3> odd = {
          {{"+12", 12}, {"-7", -7}, {"size", 0}}};
      std::string sizeText;
      std::int64_t size;
      if (pick(4) == 0) {
        std::tie(sizeText, size) = odd[static_cast<std::size_t>(pick(3))];
      } else {
        size = pick(100000);
        sizeText = std::to_string(size);
      }
      request = "add " + id + " " + file + " " + sizeText + "\n";
      if (registered) {
        expected = "Node " + id + " Added file " + file;
        known->second.files[file] = size;
      }
    } else if (kind < 75) {
      request = "rm " + id + " " + file + "\n";
      if (registered) {
        expected = "removed file";
        known->second.files.erase(file);
      }
    } else if (kind < 85) {
      request = "state\n";
    } else {
      request = "query 0 c 0 " + file + "\n";
    }
    run.requests.push_back(request);

    auto reply = testing_support::exchange(port, request, "127.0.0.1", 10s);
    if (!reply) {
      note(run, "no reply to " + request);
      continue;
    }
    ++run.answered;
    if (expected) {
      if (*reply != *expected) note(run, request + " got " + *reply);
    } else if (request == "state\n") {
      // Its own nodes are exactly as it left them; every other block is someone else's.
      auto table = parseState(*reply);
      if (!table) {
        note(run, "malformed state listing: " + *reply);
        continue;
      }
      Table own;
      for (auto& [listed, state] : *table) {
        const int owner = ownerOf(listed);
        if (owner == client) own.emplace(listed, state);
        if (owner < 0) note(run, "state lists a stranger " + listed);
      }
      if (own != run.model) note(run, "state disagrees with the model: " + *reply);
    } else if (request.starts_with("query")) {
      auto ids = parseQuery(*reply);
      if (!ids || std::adjacent_find(ids->begin(), ids->end()) != ids->end()) {
        note(run, "malformed query reply: " + *reply);
        continue;
      }
      std::vector<std::string> own;
      for (const std::string& listed : *ids) {
        if (ownerOf(listed) == client) own.push_back(listed);
        if (ownerOf(listed) < 0) note(run, "query names a stranger " + listed);
      }
      if (own != holdersOf(run.model, file)) note(run, request + " got " + *reply);
    }
  }
}

struct LogCheck {
  std::vector<std::string> requests;  // of the summary entries, each with its newline
  std::vector<std::string> faults;    // the first few lines out of place
  std::size_t faultCount = 0;
};

// Reads the log line by line: every line starts an entry with the date-time prefix unless
// it is a known continuation, and each summary entry keeps its request's newline (an empty
// line after it).
LogCheck checkLog(const std::string& log) {
  static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  static const std::regex summary(
      R"(Bytes: \d+ Client: 127\.0\.0\.1:\d+ Transfer_Time: \S+ Command: (.*))");
  LogCheck check;
  std::size_t lineNumber = 0;
  auto fault = [&](std::string_view what, const std::string& line) {
    if (++check.faultCount <= 5) {
      check.faults.push_back(std::string(what) + " at line " + std::to_string(lineNumber) + ": " +
                             line);
    }
  };
  enum class Expect { entry, emptyLine, configuration, connecting } expect = Expect::entry;
  std::size_t start = 0;
  while (start < log.size()) {
    ++lineNumber;
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) {
      fault("an unfinished last line", log.substr(start));
      break;
    }
    const std::string line = log.substr(start, end - start);
    start = end + 1;

    if (expect == Expect::emptyLine) {
      if (!line.empty()) fault("no empty line after a summary entry", line);
      expect = Expect::entry;
      continue;
    }
    if (expect == Expect::configuration) {  // the indented JSON up to its closing brace
      if (line != "}" && !line.starts_with("    ")) fault("not a configuration line", line);
      if (line == "}") expect = Expect::entry;
      continue;
    }
    if (expect == Expect::connecting) {
      if (!line.starts_with(" Connecting to: ")) fault("not a connecting line", line);
      expect = Expect::entry;
      continue;
    }
    if (line.size() < 20 || !std::regex_match(line.substr(0, 20), prefix)) {
      fault("a line that starts no entry", line);
      continue;
    }
    const std::string message = line.substr(20);
    std::smatch m;
    if (std::regex_search(message, prefix)) {
      fault("entries run together", line);
    } else if (message == "{") {
      expect = Expect::configuration;
    } else if (message.empty()) {
      expect = Expect::connecting;
    } else if (message.starts_with("Bytes: ")) {
      if (std::regex_match(message, m, summary)) {
        check.requests.push_back(m[1].str() + "\n");
      } else {
        fault("a malformed summary entry", line);
      }
      expect = Expect::emptyLine;
    }
  }
  if (expect != Expect::entry) fault("the log ends inside an entry", "");
  return check;
}

TEST(SoakE2E, ConcurrentMixedRequestsLeaveTheTableAndLogExact) {
  testing_support::TestServer server;
  ASSERT_TRUE(server.start());
  const int port = server.port();

  std::vector<ClientRun> runs(kClients);
  {
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([c, port, &runs] { runClient(c, port, runs[static_cast<size_t>(c)]); });
    }
  }

  Table model;
  std::vector<std::string> sent;
  int answered = 0;
  for (const ClientRun& run : runs) {
    for (const std::string& fault : run.faults) ADD_FAILURE() << fault;
    model.insert(run.model.begin(), run.model.end());
    sent.insert(sent.end(), run.requests.begin(), run.requests.end());
    answered += run.answered;
  }

  auto state = server.ask("state\n");
  sent.push_back("state\n");
  ASSERT_TRUE(state.has_value());
  ++answered;
  EXPECT_EQ(parseState(*state), model) << *state;
  for (const std::string& file : kFiles) {
    const std::string request = "query 0 c 0 " + file + "\n";
    auto reply = server.ask(request);
    sent.push_back(request);
    ASSERT_TRUE(reply.has_value());
    ++answered;
    EXPECT_EQ(parseQuery(*reply), holdersOf(model, file)) << request;
  }

  // One summary entry for each answered connection, for exactly the requests sent.
  const std::string log = server.log();
  LogCheck check = checkLog(log);
  EXPECT_EQ(check.faultCount, 0u);
  for (const std::string& fault : check.faults) ADD_FAILURE() << fault;
  const std::vector<std::string>& summarised = check.requests;
  EXPECT_EQ(static_cast<int>(summarised.size()), answered);
  int connected = 0;
  for (std::size_t at = log.find("Client connected: "); at != std::string::npos;
       at = log.find("Client connected: ", at + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, answered);
  std::multiset<std::string> expected(sent.begin(), sent.end());
  std::multiset<std::string> logged(summarised.begin(), summarised.end());
  EXPECT_TRUE(expected == logged) << "the summary entries are not those of the requests sent";
}

}  // namespace
