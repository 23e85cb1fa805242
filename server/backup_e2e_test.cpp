// End-to-end tests of p2p-server --backup: a copy made while clients keep changing the
// table of a running server holds every change acknowledged before the backup started and
// is the table as one moment left it; the server goes on answering and its WAL is
// checkpointed after it; and each refusal (no store configured, no store file, the copy's
// path taken) says why and leaves the path as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace {

using namespace testing_support;

const std::string kBinary = P2P_SERVER_BINARY;

// The node table as a store holds it: files and sizes by node ID.
using Files = std::map<std::string, std::int64_t>;
using Table = std::map<std::string, Files>;

std::string blobText(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  return bytes == nullptr
             ? std::string()
             : std::string(static_cast<const char*>(bytes),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The table a store file holds, read with SQLite itself; a failure fails the test.
Table readStore(const std::string& path) {
  Table table;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return table;
  }
  for (const char* sql : {"SELECT id FROM nodes", "SELECT node, name, size FROM files"}) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Files& files = table[blobText(statement, 0)];
      if (sqlite3_column_count(statement) == 3) {
        files[blobText(statement, 1)] = sqlite3_column_int64(statement, 2);
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return table;
}

// The checkpoint sequence number in a WAL's header, which grows each time the writer starts
// the WAL over after a checkpoint that no reader held back.
std::uint32_t walRestarts(const std::string& wal) {
  const std::string header = readFile(wal).substr(0, 16);
  if (header.size() < 16) return 0;
  std::uint32_t n = 0;
  for (int i = 12; i < 16; ++i) n = (n << 8) | static_cast<unsigned char>(header[i]);
  return n;
}

// A server with a store in a folder of its own.
class StoreServer {
 public:
  StoreServer() : port_(freePort()) {
    writeFile(dir_.file("config.json"),
              configJson(port_, "127.0.0.1", {}, {{"store", "index.db"}}));
  }
  [[nodiscard]] bool start() {
    process_ = std::make_unique<ChildProcess>(kBinary, dir_.path(),
                                              ChildOptions{.stderrPath = dir_.file("stderr.txt")});
    const bool up =
        process_->waitForOutput("Server listening on port " + std::to_string(port_) + "\n");
    EXPECT_TRUE(up) << process_->output() << readFile(dir_.file("stderr.txt"));
    return up;
  }
  std::optional<int> stop() { return process_->stop(); }
  std::optional<std::string> ask(std::string_view request) const {
    return exchange(port_, request, "127.0.0.1", 10s);
  }
  ToolRun backup(const std::vector<std::string>& args) const {
    return runToEnd(kBinary, dir_.path(), args);
  }
  const TempDir& dir() const { return dir_; }
  bool running() { return process_ && process_->running(); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// A client that changes only nodes of its own and keeps each state of them the server
// acknowledged: states()[k] is what its nodes hold after its first k acknowledged changes.
class LoadClient {
 public:
  LoadClient(int index, unsigned seed) : random_(seed) {
    for (int k = 0; k < 4; ++k) {
      ids_.push_back("10.8." + std::to_string(index) + "." + std::to_string(k) + ":7000");
    }
    states_.emplace_back();
  }

  // Sends changes, one at a time, until `stop` is set or one is not acknowledged.
  void run(const StoreServer& server, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      Table next = states_.back();
      const std::string& id = ids_[pick(ids_.size())];
      std::string request;
      std::string reply;
      const std::string file = "f" + std::to_string(pick(5));
      if (!next.contains(id)) {
        request = "register " + id.substr(0, id.find(':')) + " 7000";
        reply = "Node: " + id + " registered";
        next[id];
      } else if (const std::size_t roll = pick(10); roll < 6) {
        const auto size = static_cast<std::int64_t>(pick(100000));
        request = "add " + id + " " + file + " " + std::to_string(size);
        reply = "Node " + id + " Added file " + file;
        next[id][file] = size;
      } else if (roll < 9) {
        request = "rm " + id + " " + file;
        reply = "removed file";
        next[id].erase(file);
      } else {
        request = "unregister " + id;
        reply = "Node: " + id + " unregistered";
        next.erase(id);
      }
      const std::optional<std::string> got = server.ask(request);
      if (got != reply) {
        ADD_FAILURE() << request << " got " << got.value_or("no reply");
        return;
      }
      states_.push_back(std::move(next));
      acknowledged_.store(states_.size() - 1);
    }
  }

  std::size_t acknowledged() const { return acknowledged_.load(); }
  // Only once run() has returned.
  const std::vector<Table>& states() const { return states_; }

  // This client's nodes in `table`, taken out of it.
  Table takeOwn(Table& table) const {
    Table own;
    for (const std::string& id : ids_) {
      if (const auto found = table.find(id); found != table.end()) {
        own.insert(*found);
        table.erase(found);
      }
    }
    return own;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::mt19937 random_;
  std::vector<std::string> ids_;
  std::vector<Table> states_;
  std::atomic<std::size_t> acknowledged_{0};
};

// A backup taken while six clients change the table ends while they go on; the copy holds,
// for each client, one of the states the server acknowledged to it while the backup ran,
// none older, and nothing else; the server keeps answering and checkpoints its WAL after it.
TEST(BackupTest, CopiesARunningStoreUnderLoad) {
  constexpr int kClients = 6;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  StoreServer server;
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<LoadClient>> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<LoadClient>(c, seed + static_cast<unsigned>(c)));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  running.reserve(clients.size());
  for (auto& client : clients) {
    running.emplace_back([&client, &server, &stop] { client->run(server, stop); });
  }
  const auto total = [&] {
    std::size_t sum = 0;
    for (const auto& client : clients) sum += client->acknowledged();
    return sum;
  };
  EXPECT_TRUE(pollUntil([&] { return total() >= 3000; }, 60s));

  std::vector<std::size_t> before;
  before.reserve(clients.size());
  for (const auto& client : clients) before.push_back(client->acknowledged());
  const ToolRun backup = server.backup({"--backup", "copy.db"});
  std::vector<std::size_t> after;
  after.reserve(clients.size());
  for (const auto& client : clients) after.push_back(client->acknowledged());
  const std::string wal = server.dir().file("index.db-wal");
  const std::uint32_t restarts = walRestarts(wal);
  // The writer starts its WAL over once a checkpoint has passed every frame, which a reader
  // still holding a read transaction would keep from happening.
  EXPECT_TRUE(pollUntil([&] { return walRestarts(wal) > restarts; }, 60s))
      << "no checkpoint after the backup";
  stop = true;
  for (std::thread& t : running) t.join();
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(server.ask("state").has_value());

  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.err, "");
  std::smatch counts;
  ASSERT_TRUE(
      std::regex_match(backup.out, counts,
                       std::regex("Backed up index.db to copy.db: (\\d+) nodes, (\\d+) files\n")))
      << backup.out;
  Table copy = readStore(server.dir().file("copy.db"));
  std::size_t files = 0;
  for (const auto& [id, its] : copy) files += its.size();
  EXPECT_EQ(std::to_string(copy.size()), counts[1].str());
  EXPECT_EQ(std::to_string(files), counts[2].str());
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    const std::vector<Table>& states = clients[c]->states();
    const Table own = clients[c]->takeOwn(copy);
    // The change in flight when the backup ended may be in the copy, unacknowledged yet.
    const std::size_t last = std::min(after[c] + 1, states.size() - 1);
    bool found = false;
    for (std::size_t k = before[c]; k <= last && !found; ++k) found = states[k] == own;
    EXPECT_TRUE(found) << "the copy holds none of the states acknowledged from change " << before[c]
                       << " to " << last;
  }
  EXPECT_TRUE(copy.empty()) << "nodes nobody registered: " << copy.begin()->first;
  EXPECT_EQ(server.stop(), 0);
}

// Each refusal is one line on standard error and exit status 1, and leaves the path as it
// was; a store of a stopped server, named by --config, is copied as well.
TEST(BackupTest, EachRefusalSaysWhyAndLeavesThePathAsItWas) {
  StoreServer server;
  ASSERT_TRUE(server.start());
  ASSERT_EQ(server.ask("register 10.7.0.1 7000"), "Node: 10.7.0.1:7000 registered");
  ASSERT_EQ(server.ask("add 10.7.0.1:7000 a.txt 5"), "Node 10.7.0.1:7000 Added file a.txt");
  EXPECT_EQ(server.stop(), 0);
  const TempDir& dir = server.dir();
  writeFile(dir.file("taken.db"), "kept");
  std::filesystem::create_directory(dir.file("etc"));
  writeFile(dir.file("etc/none.json"), configJson(freePort()));
  writeFile(dir.file("etc/missing.json"),
            configJson(freePort(), "127.0.0.1", {}, {{"store", "gone.db"}}));
  writeFile(dir.file("etc/p2p.json"),
            configJson(freePort(), "127.0.0.1", {}, {{"store", "index.db"}}));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"no store configured",
       {"--backup", "none-copy.db", "--config", "etc/none.json"},
       1,
       "",
       "Unable to back up to none-copy.db: etc/none.json names no store\n"},
      {"no store file",
       {"--config", "etc/missing.json", "--backup", "missing-copy.db"},
       1,
       "",
       "Unable to back up gone.db to missing-copy.db: gone.db: No such file or directory\n"},
      {"path taken",
       {"--backup", "taken.db"},
       1,
       "",
       "Unable to back up index.db to taken.db: taken.db: File exists\n"},
      {"no configuration",
       {"--backup", "unread-copy.db", "--config", "etc/absent.json"},
       1,
       "",
       "etc/absent.json: No such file or directory\n"},
      {"stopped server",
       {"--backup", "copy.db", "--config", "etc/p2p.json"},
       0,
       "Backed up index.db to copy.db: 1 nodes, 1 files\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = server.backup(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(readFile(dir.file("taken.db")), "kept");
  EXPECT_EQ(readStore(dir.file("copy.db")), (Table{{"10.7.0.1:7000", {{"a.txt", 5}}}}));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  // Nothing of a refused copy is left; SQLite's reader leaves an empty WAL and its index
  // beside a store whose server has stopped, as --check-config's does.
  EXPECT_EQ(names,
            (std::vector<std::string>{"config.json", "copy.db", "index.db", "index.db-shm",
                                      "index.db-wal", "logfile.txt", "stderr.txt", "taken.db"}));
  EXPECT_EQ(std::filesystem::file_size(dir.file("index.db-wal")), 0u);
}

}  // namespace
