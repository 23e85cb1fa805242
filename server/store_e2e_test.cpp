// End-to-end tests of the store, as a database is tested: the binary killed with SIGKILL at
// random moments under load from several clients and restarted, every acknowledged change
// checked against the clients' own model; a SIGTERM restart; a full file system; stores the
// server must refuse (a newer format, a corrupt file) left as they were; a second server on
// a store; a server without a store writing no file; a store file removed or replaced while
// the server runs; the store beside the protections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "testing/support.hpp"

namespace {

using namespace testing_support;

const std::string kBinary = P2P_SERVER_BINARY;

// The node table as the state listing shows it: files and sizes by node ID.
using Files = std::map<std::string, std::int64_t>;
using Table = std::map<std::string, Files>;

// Parses a state listing; a line it cannot read fails the test.
Table parseState(const std::string& listing) {
  Table table;
  Files* files = nullptr;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end - at);
    at = end == std::string::npos ? listing.size() : end + 1;
    if (line.rfind("Node ID: ", 0) == 0) {
      files = &table[line.substr(9, line.find(", IP: ") - 9)];
    } else if (line.rfind("  ", 0) == 0 && files != nullptr) {
      const std::size_t colon = line.rfind(": ");
      const std::string size = line.substr(colon + 2, line.size() - colon - 2 - 6);
      (*files)[line.substr(2, colon - 2)] = std::stoll(size);
    } else if (!line.empty() && line != "Files:") {
      ADD_FAILURE() << "unexpected line in the listing: " << line;
    }
  }
  return table;
}

// A server with a store in a folder of its own, on a port of its own for all its runs.
class StoreServer {
 public:
  explicit StoreServer(std::string store = "index.db", const std::string& extra = {})
      : port_(freePort()), store_(std::move(store)) {
    writeConfig(extra);
  }

  // Rewrites config.json; `extra` is more members, each preceded by a comma.
  void writeConfig(const std::string& extra) {
    writeFile(dir_.file("config.json"), "{\"hostname\": \"127.0.0.1\", \"port\": \"" +
                                            std::to_string(port_) + "\", \"store\": \"" + store_ +
                                            "\"" + extra + "}");
  }

  [[nodiscard]] bool start() {
    process_.reset();
    process_ = std::make_unique<ChildProcess>(
        kBinary, dir_.path(),
        ChildOptions{.environment = environment, .stderrPath = dir_.file("stderr.txt")});
    const bool up = process_->waitForOutput(listening());
    EXPECT_TRUE(up) << process_->output() << errors();
    return up;
  }
  void kill() { process_->kill(); }
  std::optional<int> terminate() {
    ::kill(process_->pid(), SIGTERM);
    return process_->waitForExit(15s);
  }

  std::optional<std::string> ask(std::string_view request) const {
    return exchange(port_, request, "127.0.0.1", 10s);
  }
  Table state() const {
    const auto listing = ask("state");
    EXPECT_TRUE(listing.has_value());
    return listing ? parseState(*listing) : Table{};
  }

  std::string errors() const { return readFile(dir_.file("stderr.txt")); }
  std::string listening() const {
    return "Server listening on port " + std::to_string(port_) + "\n";
  }
  const TempDir& dir() const { return dir_; }
  ChildProcess& process() { return *process_; }
  // Variables set in the server's environment at each start.
  std::vector<std::pair<std::string, std::string>> environment;
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  std::string store_;
  std::unique_ptr<ChildProcess> process_;
};

// One request of a client and what the table looks like if it took effect.
struct Op {
  std::string request;
  std::string reply;  // the reply that acknowledges it
  std::string id;
  std::optional<Files> after;  // the node's entry once done; nothing: not registered
};

// A client of the crash test: it owns a few nodes, changes only them, and keeps the model of
// what the server acknowledged; at most one request is in doubt, the one a kill cut.
class CrashClient {
 public:
  CrashClient(int index, unsigned seed) : random_(seed) {
    for (int k = 0; k < kNodes; ++k) {
      ids_.push_back("10.9." + std::to_string(index) + "." + std::to_string(k) + ":7000");
    }
  }

  // Sends requests until one is not acknowledged, which must happen only once `killed` is
  // set; that request is then in doubt.
  void run(const StoreServer& server, const std::atomic<bool>& killed) {
    for (int sent = 0; sent < 100000; ++sent) {
      Op op = next();
      const auto reply = server.ask(op.request);
      if (reply == op.reply) {
        apply(op);
        continue;
      }
      if (!killed.load()) {
        ADD_FAILURE() << op.request << " got " << reply.value_or("no reply");
      }
      doubt_ = std::move(op);
      return;
    }
  }

  // Checks this client's nodes in `table`, the one in doubt either way, and takes what the
  // server kept as the model. Removes them from `table`, so that what is left is nobody's.
  void check(Table& table) {
    for (const std::string& id : ids_) {
      const auto found = table.find(id);
      std::optional<Files> seen;
      if (found != table.end()) seen = found->second;
      const auto known = model_.find(id);
      const std::optional<Files> before =
          known == model_.end() ? std::nullopt : std::optional<Files>(known->second);
      const bool inDoubt = doubt_ && doubt_->id == id;
      if (inDoubt && seen == doubt_->after) {
        set(id, seen);
      } else {
        EXPECT_EQ(seen, before) << id << (inDoubt ? " after " + doubt_->request : "");
      }
      if (found != table.end()) table.erase(found);
    }
    doubt_.reset();
  }

  std::size_t acknowledged() const { return acknowledged_; }

 private:
  static constexpr int kNodes = 4;

  Op next() {
    const std::string& id = ids_[pick(kNodes)];
    const auto known = model_.find(id);
    Op op{{}, {}, id, std::nullopt};
    if (known == model_.end()) {
      const std::string ip = id.substr(0, id.find(':'));
      op.request = "register " + ip + " 7000";
      op.reply = "Node: " + id + " registered";
      op.after = Files{};
      return op;
    }
    Files files = known->second;
    const int roll = pick(20);
    const std::string file = "f" + std::to_string(pick(6));
    if (roll < 12) {
      const std::int64_t size = pick(100000) - 50;
      op.request = "add " + id + " " + file + " " + std::to_string(size);
      op.reply = "Node " + id + " Added file " + file;
      files[file] = size;
      op.after = files;
    } else if (roll < 18) {
      op.request = "rm " + id + " " + file;
      op.reply = "removed file";
      files.erase(file);
      op.after = files;
    } else {
      op.request = "unregister " + id;
      op.reply = "Node: " + id + " unregistered";
    }
    return op;
  }

  void apply(const Op& op) {
    set(op.id, op.after);
    ++acknowledged_;
  }

  void set(const std::string& id, const std::optional<Files>& files) {
    if (files) {
      model_[id] = *files;
    } else {
      model_.erase(id);
    }
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::mt19937 random_;
  std::vector<std::string> ids_;
  std::map<std::string, Files> model_;
  std::optional<Op> doubt_;
  std::size_t acknowledged_ = 0;
};

// Kills the server with SIGKILL at random moments while several clients change the table,
// restarts it, and checks every acknowledged change after each restart: nothing lost,
// nothing that was never asked for. Every other run syncs in full.
TEST(StoreCrashTest, EveryAcknowledgedChangeSurvivesKills) {
  constexpr int kClients = 6;
  constexpr int kKills = 24;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  StoreServer server;
  std::vector<CrashClient> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) clients.emplace_back(c, seed + static_cast<unsigned>(c));

  std::size_t acknowledged = 0;
  for (int kill = 0; kill <= kKills; ++kill) {
    server.writeConfig(kill % 2 == 0 ? "" : ", \"sync\": \"full\"");
    ASSERT_TRUE(server.start());
    Table table = server.state();
    for (CrashClient& client : clients) client.check(table);
    EXPECT_TRUE(table.empty()) << "nodes nobody registered: " << table.begin()->first;
    if (kill == kKills || ::testing::Test::HasFailure()) break;

    std::atomic<bool> killed{false};
    std::vector<std::thread> running;
    running.reserve(clients.size());
    for (CrashClient& client : clients) {
      running.emplace_back([&client, &server, &killed] { client.run(server, killed); });
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 150)(random)));
    killed = true;
    server.kill();
    for (std::thread& t : running) t.join();
  }
  for (const CrashClient& client : clients) acknowledged += client.acknowledged();
  EXPECT_GT(acknowledged, 0u);
  std::cout << "acknowledged " << acknowledged << " changes across " << kKills << " kills\n";
  server.kill();
}

// A SIGTERM stops the server in order; started again it holds every change it acknowledged.
TEST(StoreRestartTest, SigtermRestartLosesNothing) {
  StoreServer server;
  ASSERT_TRUE(server.start());
  for (int i = 0; i < 50; ++i) {
    const std::string ip = "10.1.0." + std::to_string(i);
    const std::string id = ip + ":6000";
    ASSERT_EQ(server.ask("register " + ip + " 6000"), "Node: " + id + " registered");
    ASSERT_EQ(server.ask("add " + id + " a.txt " + std::to_string(i)),
              "Node " + id + " Added file a.txt");
    ASSERT_EQ(server.ask("add " + id + " b.txt -" + std::to_string(i)),
              "Node " + id + " Added file b.txt");
    if (i % 5 == 0) {
      ASSERT_EQ(server.ask("rm " + id + " b.txt"), "removed file");
    }
    if (i % 7 == 0) {
      ASSERT_EQ(server.ask("unregister " + id), "Node: " + id + " unregistered");
    }
  }
  const Table before = server.state();
  EXPECT_EQ(before.size(), 42u);
  EXPECT_EQ(server.terminate(), 0);
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.state(), before);
  // The load is one entry of the log; the stored changes are not logged again.
  EXPECT_EQ(occurrences(readFile(server.dir().file("logfile.txt")), "has been registered"), 50u);
  EXPECT_NE(readFile(server.dir().file("logfile.txt"))
                .find("Loaded store index.db: 42 nodes, 76 files\n"),
            std::string::npos);
  server.kill();
}

// Texts of any bytes a field may hold come back as they went in.
TEST(StoreRestartTest, KeepsEveryByteOfNamesAndSizes) {
  StoreServer server;
  ASSERT_TRUE(server.start());
  const std::string ip = std::string("a\x01\xff", 3);
  const std::string id = ip + ":p";
  const std::string file = std::string("n\0m\xc3\xa9", 5);
  ASSERT_EQ(server.ask("register " + ip + " p"), "Node: " + id + " registered");
  ASSERT_EQ(server.ask("add " + id + " " + file + " -9223372036854775808"),
            "Node " + id + " Added file " + file);
  const auto before = server.ask("state");
  server.kill();
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.ask("state"), before);
  server.kill();
}

// A mounted file system of its own, unmounted with the object.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& options) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      failure_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (failure_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const std::string& failure() const { return failure_; }
  std::string file(std::string_view name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string failure_;
};

// Fills the file system that holds `path` by writing `path` until no byte more fits.
void fill(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, 'x');
  for (int i = 0;
       i < 1 << 16 && out.write(block.data(), static_cast<std::streamsize>(block.size())); ++i)
    out.flush();
  out.close();
  std::ofstream tail(path, std::ios::binary | std::ios::app);
  for (int i = 0; i < 4096 && tail.put('x'); ++i) tail.flush();
}

// A full disk: the change that cannot be stored is refused with a reply that says so and
// left out of the table, reads go on, and once there is room writes succeed again.
TEST(StoreFullDiskTest, RefusesWhatCannotBeStoredAndRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  SmallFileSystem disk("size=512k");
  if (!disk.failure().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.failure();
  const int metricsPort = freePort();
  StoreServer server(disk.file("index.db"),
                     ", \"metrics\": \"127.0.0.1:" + std::to_string(metricsPort) + "\"");
  ASSERT_TRUE(server.start());
  ASSERT_EQ(server.ask("register 10.2.0.1 6000"), "Node: 10.2.0.1:6000 registered");
  fill(disk.file("filler"));

  const std::string padding(900, 'p');
  std::string refused;
  int stored = 1;
  for (int i = 0; i < 2000 && refused.empty(); ++i) {
    const std::string ip = "10.2.1." + std::to_string(i) + padding;
    const auto reply = server.ask("register " + ip + " 6000");
    ASSERT_TRUE(reply.has_value());
    if (*reply == "Node: " + ip + ":6000 registered") {
      ++stored;
    } else {
      refused = *reply;
    }
  }
  EXPECT_EQ(refused, "Not stored: database or disk is full");
  const Table kept = server.state();
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(stored));
  EXPECT_EQ(server.ask("add 10.2.0.1:6000 x.txt 1"), "Not stored: database or disk is full");
  EXPECT_EQ(server.state(), kept);
  const std::string log = readFile(server.dir().file("logfile.txt"));
  EXPECT_NE(log.find(" Error storing: database or disk is full\n"), std::string::npos);
  EXPECT_EQ(log.find("x.txt: 1 bytes"), std::string::npos);
  EXPECT_NE(server.errors().find("Error storing: " + disk.file("index.db") +
                                 ": database or disk is full\n"),
            std::string::npos);
  const auto page = exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("\np2p_store_failures_total 2\n"), std::string::npos) << *page;

  std::filesystem::remove(disk.file("filler"));
  EXPECT_EQ(server.ask("add 10.2.0.1:6000 x.txt 1"), "Node 10.2.0.1:6000 Added file x.txt");
  Table expected = kept;
  expected["10.2.0.1:6000"]["x.txt"] = 1;
  EXPECT_EQ(server.state(), expected);
  server.kill();
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.state(), expected);
  server.kill();
}

// Writes a database at `path` with `sql` run in it, as another program might have.
void writeDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A store the server cannot use stops it before it listens, with one line on standard error
// and exit status 1, and the file is left as it was.
TEST(StoreRefusedTest, NewerFormatForeignAndCorruptFilesAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"newer format", [](const std::string& p) { writeDatabase(p, "PRAGMA user_version=3;"); },
       "its format 3 is newer than this server's 2"},
      {"another program's tables",
       [](const std::string& p) { writeDatabase(p, "CREATE TABLE t(x);"); },
       "it holds tables but no format number; it is not a store of this server"},
      {"not a database", [](const std::string& p) { writeFile(p, std::string(8192, '\x5a')); },
       "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreServer server;
    c.make(server.dir().file("index.db"));
    const std::string before = readFile(server.dir().file("index.db"));
    ChildProcess child(kBinary, server.dir().path(), {.captureErrors = true});
    EXPECT_EQ(child.waitForExit(10s), 1);
    EXPECT_EQ(child.output(), "");
    EXPECT_EQ(child.errors(), "Unable to open store: index.db: " + c.reason + "\n");
    EXPECT_EQ(readFile(server.dir().file("index.db")), before);

    const ToolRun check = runToEnd(kBinary, server.dir().path(), {"--check-config"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "Unable to open store: index.db: " + c.reason + "\n");
  }
}

// Two servers on one store: the second refuses to start, the first goes on writing, and
// once it has stopped the second starts on what it wrote.
TEST(StoreRefusedTest, ASecondServerOnTheStoreRefusesToStart) {
  StoreServer first;
  ASSERT_TRUE(first.start());
  ASSERT_EQ(first.ask("register 10.7.0.1 1"), "Node: 10.7.0.1:1 registered");
  const std::string path = first.dir().file("index.db");
  StoreServer second(path);
  ChildProcess refused(kBinary, second.dir().path(), {.captureErrors = true});
  EXPECT_EQ(refused.waitForExit(10s), 1);
  EXPECT_EQ(refused.output(), "");
  EXPECT_EQ(refused.errors(), "Unable to open store: " + path + ": another server is using it\n");
  EXPECT_EQ(first.ask("register 10.7.0.2 1"), "Node: 10.7.0.2:1 registered");
  EXPECT_EQ(first.terminate(), 0);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.state(), (Table{{"10.7.0.1:1", {}}, {"10.7.0.2:1", {}}}));
  second.kill();
}

// A store whose pages were damaged after it was written is refused with the reason.
TEST(StoreRefusedTest, DamagedPagesAreRefusedWithTheReason) {
  StoreServer server;
  ASSERT_TRUE(server.start());
  for (int i = 0; i < 300; ++i) {
    const std::string ip = "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    ASSERT_EQ(server.ask("register " + ip + " 6000"), "Node: " + ip + ":6000 registered");
  }
  EXPECT_EQ(server.terminate(), 0);
  std::string bytes = readFile(server.dir().file("index.db"));
  ASSERT_GT(bytes.size(), 3u * 4096);
  for (std::size_t i = 4096 + 100; i < bytes.size(); i += 97) bytes[i] = '\x7f';
  // The kind of every page but the first, where the tables' pages say what they are (the
  // pointer map of the free pages, after the first, says nothing that a load reads).
  for (std::size_t i = 4096; i < bytes.size(); i += 4096) bytes[i] = '\x7f';
  writeFile(server.dir().file("index.db"), bytes);
  ChildProcess child(kBinary, server.dir().path(), {.captureErrors = true});
  EXPECT_EQ(child.waitForExit(10s), 1);
  EXPECT_EQ(child.output(), "");
  EXPECT_EQ(child.errors(), "Unable to open store: index.db: database disk image is malformed\n");
  EXPECT_EQ(readFile(server.dir().file("index.db")), bytes);
}

// A store file removed or replaced while the server runs is noticed at the next change:
// from then on every change is refused with a reply, a log entry, a line on standard error
// and a metric that say so, the table is still served, and a restart opens what the path
// names then (nothing: a new store; a copy put in its place: the copy).
TEST(StoreLostTest, RemovedOrReplacedFileRefusesChangesUntilARestart) {
  struct Case {
    const char* name;
    std::function<void(const StoreServer&)> lose;
    Table afterRestart;
  } cases[] = {
      {"removed",
       [](const StoreServer& s) { std::filesystem::remove(s.dir().file("index.db")); },
       {}},
      {"replaced by a copy",
       [](const StoreServer& s) {
         std::filesystem::rename(s.dir().file("copy.db"), s.dir().file("index.db"));
       },
       {{"10.6.0.1:1", {{"a", 1}}}}},
  };
  const std::string lost = "the store file was removed or replaced";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int metricsPort = freePort();
    StoreServer server("index.db",
                       ", \"metrics\": \"127.0.0.1:" + std::to_string(metricsPort) + "\"");
    ASSERT_TRUE(server.start());
    auto page = [metricsPort] {
      return exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n").value_or("");
    };
    ASSERT_EQ(server.ask("register 10.6.0.1 1"), "Node: 10.6.0.1:1 registered");
    ASSERT_EQ(server.ask("add 10.6.0.1:1 a 1"), "Node 10.6.0.1:1 Added file a");
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(server.dir().file("index.db").c_str(), &db), SQLITE_OK);
      const std::string copy = "VACUUM INTO '" + server.dir().file("copy.db") + "'";
      EXPECT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    ASSERT_EQ(server.ask("register 10.6.0.2 1"), "Node: 10.6.0.2:1 registered");
    EXPECT_NE(page().find("\np2p_store_file_lost 0\n"), std::string::npos) << page();
    EXPECT_NE(page().find("\n# TYPE p2p_store_wal_bytes gauge\np2p_store_wal_bytes "),
              std::string::npos)
        << page();
    const Table before = server.state();

    c.lose(server);
    EXPECT_EQ(server.ask("register 10.6.0.3 1"), "Not stored: " + lost);
    EXPECT_EQ(server.ask("add 10.6.0.1:1 b 2"), "Not stored: " + lost);
    EXPECT_EQ(server.ask("unregister 10.6.0.1:1"), "Not stored: " + lost);
    EXPECT_EQ(server.state(), before);
    const std::string line =
        "Store file lost: index.db: " + lost + "; changes are refused until a restart\n";
    EXPECT_EQ(occurrences(server.errors(), line), 1u) << server.errors();
    const std::string log = readFile(server.dir().file("logfile.txt"));
    EXPECT_EQ(occurrences(log, " " + line), 1u) << log;
    EXPECT_EQ(occurrences(log, " Error storing: " + lost + "\n"), 3u) << log;
    EXPECT_NE(page().find("\np2p_store_file_lost 1\n"), std::string::npos) << page();
    EXPECT_NE(page().find("\np2p_store_failures_total 3\n"), std::string::npos) << page();

    EXPECT_EQ(server.terminate(), 0);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.state(), c.afterRestart);
    EXPECT_EQ(server.ask("register 10.6.0.4 1"), "Node: 10.6.0.4:1 registered");
    EXPECT_NE(page().find("\np2p_store_file_lost 0\n"), std::string::npos) << page();
    server.kill();
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.state().count("10.6.0.4:1"), 1u);
    server.kill();
  }
}

// --check-config counts what the store holds, also while the server runs, and creates no
// file when there is none yet.
TEST(StoreCheckConfigTest, PrintsTheStoresCounts) {
  StoreServer server;
  const std::string config = "{\n    \"hostname\": \"127.0.0.1\",\n    \"port\": \"" +
                             std::to_string(server.port()) +
                             "\",\n    \"peers\": null,\n    \"store\": \"index.db\"\n}\n";
  const ToolRun none = runToEnd(kBinary, server.dir().path(), {"--check-config"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, config + "Store index.db: no file yet\n");
  EXPECT_FALSE(std::filesystem::exists(server.dir().file("index.db")));

  ASSERT_TRUE(server.start());
  server.ask("register 10.4.0.1 1");
  server.ask("register 10.4.0.2 1");
  server.ask("add 10.4.0.2:1 a 1");
  const ToolRun running = runToEnd(kBinary, server.dir().path(), {"--check-config"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, config + "Store index.db: 2 nodes, 1 files\n");
  EXPECT_EQ(running.err, "");
  EXPECT_EQ(server.terminate(), 0);
  const ToolRun stopped = runToEnd(kBinary, server.dir().path(), {"--check-config"});
  EXPECT_EQ(stopped.out, config + "Store index.db: 2 nodes, 1 files\n");
}

// Without the key the server writes no file but its log.
TEST(StoreAbsentTest, WritesNoFile) {
  TempDir dir;
  const int port = freePort();
  writeFile(dir.file("config.json"), configJson(port));
  ChildProcess child(kBinary, dir.path());
  ASSERT_TRUE(child.waitForOutput("Server listening on port " + std::to_string(port) + "\n"));
  EXPECT_EQ(exchange(port, "register 10.5.0.1 1"), "Node: 10.5.0.1:1 registered");
  EXPECT_EQ(exchange(port, "add 10.5.0.1:1 a 1"), "Node 10.5.0.1:1 Added file a");
  child.kill();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "logfile.txt"}));
}

// One exchange with the server from the loopback address `source`; nothing when it fails.
std::optional<std::string> askFrom(const std::string& source, int port, std::string_view request) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (!fd || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return std::nullopt;
  const sockaddr_in to = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      !sendAll(fd.get(), request)) {
    return std::nullopt;
  }
  return readUntilClosed(fd.get(), 10s);
}

// A store beside each of the protections starts, and each change goes through both.
TEST(StoreProtectedTest, StartsBesideEachProtection) {
  struct Case {
    const char* keys;
    const char* strangersAdd;  // the reply to an "add" to another's node
  } cases[] = {
      {R"(, "owners": "source-address")", "refused: not the node's address"},
      {R"(, "trusted": ["10.0.0.0/8"])", "Node 127.0.0.2:7000 Added file b"},
      {R"(, "limits": {"nodes": 10})", "Node 127.0.0.2:7000 Added file b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    StoreServer server("index.db", c.keys);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(askFrom("127.0.0.2", server.port(), "register 127.0.0.2 7000"),
              "Node: 127.0.0.2:7000 registered");
    EXPECT_EQ(askFrom("127.0.0.2", server.port(), "add 127.0.0.2:7000 a 1"),
              "Node 127.0.0.2:7000 Added file a");
    EXPECT_EQ(askFrom("127.0.0.3", server.port(), "add 127.0.0.2:7000 b 2"), c.strangersAdd);
    server.kill();
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.state().at("127.0.0.2:7000").count("a"), 1u);
    server.kill();
  }
}

// The crash test with the protections on: owners change only their own nodes, each address
// registers at most two and each node shares at most three files, while strangers try to
// plant files and unregister nodes; after every SIGKILL and restart, ownership and the
// bounds hold for the nodes the store kept.
TEST(StoreProtectedTest, OwnershipAndBoundsHoldAcrossKills) {
  constexpr int kKills = 10;
  constexpr std::size_t kPerAddress = 2;
  constexpr std::size_t kFiles = 3;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> owners = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  const std::string stranger = "127.0.0.66";
  StoreServer server("index.db",
                     R"(, "owners": "source-address", "limits": {"nodes_per_address": 2, )"
                     R"("files_per_node": 3, "nodes": 100})");
  const std::string tooMany = "refused: too many nodes for address";
  const std::string notOwner = "refused: not the node's address";
  std::size_t ownerRefusals = 0;

  for (int kill = 0; kill <= kKills; ++kill) {
    ASSERT_TRUE(server.start());
    const Table table = server.state();
    for (const auto& [id, files] : table) {
      const std::string ip = id.substr(0, id.find(':'));
      EXPECT_NE(std::find(owners.begin(), owners.end(), ip), owners.end()) << "planted " << id;
      EXPECT_LE(files.size(), kFiles) << id;
      EXPECT_EQ(files.count("planted"), 0u) << id;
      // Ownership holds after the restart: a stranger changes nothing.
      EXPECT_EQ(askFrom(stranger, server.port(), "unregister " + id), notOwner) << id;
      EXPECT_EQ(askFrom(stranger, server.port(), "add " + id + " planted 1"), notOwner) << id;
    }
    for (const std::string& owner : owners) {
      const auto held =
          static_cast<std::size_t>(std::count_if(table.begin(), table.end(), [&](const auto& node) {
            return node.first.rfind(owner + ":", 0) == 0;
          }));
      EXPECT_LE(held, kPerAddress) << owner;
      // The count of an address holds after the restart: one at its bound registers no more.
      if (held == kPerAddress) {
        EXPECT_EQ(askFrom(owner, server.port(), "register " + owner + " 9999"), tooMany) << owner;
      }
    }
    if (kill == kKills || ::testing::Test::HasFailure()) break;

    std::atomic<bool> killed{false};
    std::atomic<std::size_t> refusals{0};
    std::vector<std::thread> running;
    for (std::size_t c = 0; c <= owners.size(); ++c) {
      const bool strange = c == owners.size();
      const std::string source = strange ? stranger : owners[c];
      const unsigned clientSeed =
          seed + static_cast<unsigned>(kill) * 10 + static_cast<unsigned>(c);
      running.emplace_back([&, strange, source, clientSeed] {
        std::mt19937 pick(clientSeed);
        for (int sent = 0; sent < 100000 && !killed.load(); ++sent) {
          const std::string& owner = owners[pick() % owners.size()];
          const std::string id = (strange ? owner : source) + ":" + std::to_string(pick() % 4);
          const std::string ip = id.substr(0, id.find(':'));
          std::string request;
          switch (pick() % 4) {
            case 0:
              request = "register " + ip + " " + id.substr(id.find(':') + 1);
              break;
            case 1:
              request = "unregister " + id;
              break;
            default:
              request = "add " + id + " f" + std::to_string(pick() % 5) + " 1";
              break;
          }
          const auto reply = askFrom(source, server.port(), request);
          if (!reply || (reply->empty() && killed.load())) break;  // the kill cut it
          if (strange && reply->rfind("refused", 0) == 0) ++refusals;
          EXPECT_TRUE(!strange || *reply == notOwner ||
                      reply->find("is not registered") != std::string::npos ||
                      reply->find(" unregistered") != std::string::npos)
              << request << " from a stranger got " << *reply;
        }
      });
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(random)));
    killed = true;
    server.kill();
    for (std::thread& t : running) t.join();
    ownerRefusals += refusals.load();
  }
  EXPECT_GT(ownerRefusals, 0u);
  server.kill();
}

}  // namespace

namespace {

// A disk whose syncs fail on demand under the real binary: testing/failing_sync.cpp,
// preloaded, fails fdatasync and fsync while a file of the test exists. Under "full" each
// round stores a few changes, makes the syncs fail for one change, which must be answered
// `Not stored: disk I/O error`, lets them work again, and crashes the server (SIGKILL) or
// stops it (SIGTERM); after the restart every change answered as stored is there and the
// refused one is not. The builds before kept the refused change in 4 rounds of 20.
TEST(StoreSyncFailureE2ETest, ANotStoredReplyIsFinalAcrossRestarts) {
  const int metricsPort = freePort();
  StoreServer server("index.db", ", \"sync\": \"full\", \"metrics\": \"127.0.0.1:" +
                                     std::to_string(metricsPort) + "\"");
  const std::string flag = server.dir().file("fail-syncs");
  const char* asan = std::getenv("ASAN_OPTIONS");
  server.environment = {
      {"LD_PRELOAD", P2P_FAILING_SYNC},
      {"P2P_FAIL_SYNC_WHEN", flag},
      // The preloaded shim comes before the sanitizer's runtime in the sanitizer builds.
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
  };
  std::mt19937 random(30);
  Table model;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.state(), model);
    const std::string node = "10.30.0." + std::to_string(round) + ":1";
    const std::string ip = node.substr(0, node.find(':'));
    ASSERT_EQ(server.ask("register " + ip + " 1"), "Node: " + node + " registered");
    model[node];
    const int stored = std::uniform_int_distribution<int>(0, 4)(random);
    for (int i = 0; i < stored; ++i) {
      const std::string file = "f" + std::to_string(i);
      ASSERT_EQ(server.ask("add " + node + " " + file + " " + std::to_string(i)),
                "Node " + node + " Added file " + file);
      model[node][file] = i;
    }
    writeFile(flag, "");
    EXPECT_EQ(server.ask("register 10.31.0." + std::to_string(round) + " 1"),
              "Not stored: disk I/O error");
    EXPECT_EQ(server.ask("add " + node + " refused 1"),
              "Not stored: the store stopped writing after an I/O error");
    std::filesystem::remove(flag);
    EXPECT_EQ(server.ask("add " + node + " refused 1"),
              "Not stored: the store stopped writing after an I/O error");
    EXPECT_EQ(server.state(), model);
    const auto page = exchange(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("\np2p_store_stopped 1\n"), std::string::npos) << *page;
    EXPECT_NE(page->find("\np2p_store_failures_total 3\n"), std::string::npos) << *page;
    const std::string line =
        "Store stopped: index.db: disk I/O error; changes are refused until a restart";
    EXPECT_EQ(occurrences(server.errors(), line), 1u) << server.errors();
    const std::string log = readFile(server.dir().file("logfile.txt"));
    EXPECT_EQ(occurrences(log, " " + line), round + 1u) << log;
    if (round % 2 == 0) {
      server.kill();
    } else {
      EXPECT_EQ(server.terminate(), 0);
    }
  }
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.state(), model);
  server.kill();
}

}  // namespace
