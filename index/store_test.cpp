// Tests of the store on a real SQLite file: what concurrent requests changed comes back
// whole and in the order the table applied it, concurrent changes share transactions, and
// a file that holds what the table could not is refused, and so is a second store of a
// file, a WAL a reader holds, and space that unregistering freed.
#include "index/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "index/index_metrics.hpp"
#include "testing/support.hpp"

namespace nodes {
namespace {

using testing_support::LogCapture;
using testing_support::occurrences;
using testing_support::TempDir;

asio::awaitable<void> applyOne(Store& store, const Change& change, Stored& outcome) {
  auto storing = store.apply(change);
  outcome = co_await std::move(storing);
}

// Hands every change to the store at once from coroutines of one event loop, and waits for
// every outcome; the outcomes in the order of `changes`.
std::vector<Stored> applyAll(Store& store, const std::vector<Change>& changes) {
  asio::io_context loop;
  std::vector<Stored> outcomes(changes.size(), Stored(Outcome{}));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    asio::co_spawn(loop, applyOne(store, changes[i], outcomes[i]), asio::detached);
  }
  loop.run();
  return outcomes;
}

std::unique_ptr<Store> openOrFail(const std::string& path) {
  base::Result<std::unique_ptr<Store>> opened = Store::open(path, Sync::normal);
  EXPECT_TRUE(opened) << opened.failure().message();
  return opened ? std::move(*opened) : nullptr;
}

TEST(StoreTest, ConcurrentChangesComeBackInTheOrderTheTableApplied) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  std::deque<std::string> texts;  // the changes' views point here
  auto text = [&texts](std::string s) -> std::string_view {
    return texts.emplace_back(std::move(s));
  };
  std::vector<Change> changes;
  changes.reserve(20);
  for (int n = 0; n < 20; ++n)
    changes.push_back(Change::registering("10.0.0.1", text(std::to_string(n))));
  // Many changes of one file of one node, each of them a size of its own, with removals and
  // a second registration between them: only the order decides what is left.
  for (int i = 0; i < 400; ++i) {
    const std::string_view id = text("10.0.0.1:" + std::to_string(i % 20));
    if (i % 37 == 0) {
      changes.push_back(Change::unregistering(id));
    } else if (i % 41 == 0) {
      changes.push_back(Change::registering("10.0.0.1", text(std::to_string(i % 20))));
    } else if (i % 7 == 0) {
      changes.push_back(Change::removing(id, "f"));
    } else {
      std::string name = "g";
      name.append(std::to_string(i % 5));
      changes.push_back(Change::adding(id, i % 3 == 0 ? "f" : text(name), i));
    }
  }
  changes.push_back(Change::adding("10.9.9.9:1", "f", 1));  // no such node

  NodeTable live;
  const std::int64_t commitsBefore = static_cast<std::int64_t>(metrics::storeCommits.value());
  {
    auto store = openOrFail(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->load(live));
    store->start(live);
    const std::vector<Stored> outcomes = applyAll(*store, changes);
    for (const Stored& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.failure().message();
    ASSERT_TRUE(outcomes.back());
    EXPECT_EQ(outcomes.back()->kind, Outcome::Kind::notRegistered);
  }
  const std::int64_t commits =
      static_cast<std::int64_t>(metrics::storeCommits.value()) - commitsBefore;
  EXPECT_GT(commits, 0);
  EXPECT_LT(commits, static_cast<std::int64_t>(changes.size()) / 2) << "no group commit";

  NodeTable loaded;
  auto store = openOrFail(path);
  ASSERT_TRUE(store);
  const base::Result<StoreCounts> counts = store->load(loaded);
  ASSERT_TRUE(counts) << counts.failure().message();
  const std::string listing = live.stateListing();
  EXPECT_EQ(loaded.stateListing().size(), listing.size());
  // The listings come in no fixed order: compare them block by block.
  auto blocks = [](const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t end = s.find("\n\n", at);
      std::string block = s.substr(at, end - at);
      std::vector<std::string> lines;
      for (std::size_t l = 0; l < block.size();) {
        const std::size_t e = block.find('\n', l);
        lines.push_back(block.substr(l, e == std::string::npos ? std::string::npos : e - l));
        l = e == std::string::npos ? block.size() : e + 1;
      }
      std::sort(lines.begin() + 2, lines.end());
      std::string joined;
      for (const auto& line : lines) joined += line + "\n";
      out.push_back(joined);
      at = end + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(blocks(loaded.stateListing()), blocks(listing));
  const auto counted = Store::count(path);
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->nodes, counts->nodes);
}

// A loop whose run() has returned, its requests answered, may be destroyed at once: the
// writer that handed the outcome over has let go of it by then (under ThreadSanitizer, a
// writer still inside the post's wake-up is a race with the loop's destruction).
TEST(StoreTest, ALoopThatRanOutOfWorkIsLeftAlone) {
  LogCapture log;
  TempDir dir;
  NodeTable table;
  auto store = openOrFail(dir.file("index.db"));
  ASSERT_TRUE(store);
  store->start(table);
  const std::vector<Change> changes = {Change::registering("10.0.0.2", "7000")};
  for (int round = 0; round < 200; ++round) {
    const std::vector<Stored> outcomes = applyAll(*store, changes);
    ASSERT_TRUE(outcomes.front()) << outcomes.front().failure().message();
    EXPECT_EQ(outcomes.front()->kind, Outcome::Kind::applied);
  }
  EXPECT_TRUE(table.lookup("10.0.0.2:7000"));
}

// An empty file is a store with nothing in it yet, to the count as to open(), so that
// --check-config and start-up agree on it.
TEST(StoreTest, AnEmptyFileCountsAsAnEmptyStoreAndOpens) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  testing_support::writeFile(path, "");
  const auto counted = Store::count(path);
  ASSERT_TRUE(counted) << counted.failure().message();
  ASSERT_TRUE(*counted);
  EXPECT_EQ((*counted)->nodes, 0);
  EXPECT_EQ((*counted)->files, 0);
  NodeTable table;
  auto store = openOrFail(path);
  ASSERT_TRUE(store);
  store->start(table);
  const std::vector<Stored> outcomes = applyAll(*store, {Change::registering("10.0.0.3", "1")});
  ASSERT_TRUE(outcomes.front()) << outcomes.front().failure().message();
  store.reset();
  const auto after = Store::count(path);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->nodes, 1);
}

TEST(StoreTest, RefusesFilesOfNoNodeAndCountsNothingMissing) {
  TempDir dir;
  const std::string path = dir.file("index.db");
  const auto none = Store::count(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(openOrFail(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO files VALUES(CAST('1:2' AS BLOB), CAST('f' AS BLOB), 3)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  NodeTable table;
  auto store = openOrFail(path);
  ASSERT_TRUE(store);
  const base::Result<StoreCounts> loaded = store->load(table);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), StoreError::unusable);
  EXPECT_EQ(loaded.failure().reason, "a file of node 1:2, which is not stored");
}

// One store per file: a second open is refused while the first lives, whatever SQLite
// readers do meanwhile, and succeeds once the first is gone.
TEST(StoreTest, ASecondStoreOfTheFileIsRefusedAndReadersGoOn) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  NodeTable table;
  auto first = openOrFail(path);
  ASSERT_TRUE(first);
  first->start(table);
  const base::Result<std::unique_ptr<Store>> second = Store::open(path, Sync::normal);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), StoreError::unusable);
  EXPECT_EQ(second.failure().reason, Store::kInUse);

  const std::vector<Stored> outcomes = applyAll(*first, {Change::registering("10.0.0.3", "1")});
  ASSERT_TRUE(outcomes.front()) << outcomes.front().failure().message();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM nodes", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(reader);
  sqlite3_close(reader);
  const auto counted = Store::count(path);
  ASSERT_TRUE(counted && *counted) << counted.failure().message();
  EXPECT_EQ((*counted)->nodes, 1);

  first.reset();
  EXPECT_TRUE(openOrFail(path));
}

// The WAL stays bounded while nobody reads; a reader holding a read transaction lets it grow
// past the bound, which is said once; released, the WAL is checkpointed and cut back.
TEST(StoreTest, AReaderHoldingTheWalIsSaidAndItsReleaseCutsTheWalBack) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  const StoreLimits limits{.walWarnBytes = 6 << 20, .walKeepBytes = 1 << 20};
  base::Result<std::unique_ptr<Store>> opened = Store::open(path, Sync::normal, limits);
  ASSERT_TRUE(opened) << opened.failure().message();
  Store& store = **opened;
  NodeTable table;
  store.start(table);
  std::deque<std::string> ports;
  // One transaction of one change until `done` holds or `rounds` have passed; the largest
  // WAL seen after a transaction.
  auto write = [&](int rounds, const std::function<bool()>& done) {
    std::int64_t largest = 0;
    for (int i = 0; i < rounds && !done(); ++i) {
      const std::vector<Stored> outcomes = applyAll(
          store,
          {Change::registering("10.0.0.4", ports.emplace_back(std::to_string(ports.size())))});
      EXPECT_TRUE(outcomes.front()) << outcomes.front().failure().message();
      largest = std::max(largest, metrics::storeWalBytes.value());
    }
    return largest;
  };
  const std::string past = "Store WAL large: " + path + "-wal: ";
  const std::string under = "Store WAL checkpointed: " + path + "-wal: ";

  ::testing::internal::CaptureStderr();
  const std::int64_t unread = write(4000, [] { return false; });
  EXPECT_GT(unread, 0);
  EXPECT_LE(unread, limits.walWarnBytes);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM nodes", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(reader);
  const std::int64_t held =
      write(40000, [&] { return metrics::storeWalBytes.value() > limits.walWarnBytes; });
  EXPECT_GT(held, limits.walWarnBytes);
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  write(100, [&] { return metrics::storeWalBytes.value() <= limits.walKeepBytes; });
  EXPECT_LE(metrics::storeWalBytes.value(), limits.walKeepBytes);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(errors, past), 1u) << errors;
  EXPECT_NE(errors.find("bytes, past 6291456: a reader holds a read transaction, so no checkpoint "
                        "can empty it\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(occurrences(errors, under), 1u) << errors;
  EXPECT_LT(errors.find(past), errors.find(under));
  EXPECT_EQ(occurrences(log.text(), past), 1u);
  EXPECT_EQ(occurrences(log.text(), under), 1u);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"),
            static_cast<std::uintmax_t>(metrics::storeWalBytes.value()));
}

// A number `sql` gives, read by a connection of its own beside the store's.
std::int64_t readNumber(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::int64_t number = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    number = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return number;
}

// The pages that unregistering freed go back to the file system while no change waits; a
// file made before that keeps working as it was, its free pages kept for later changes.
TEST(StoreTest, UnregisteringGivesTheSpaceBackToTheFileSystem) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  std::deque<std::string> texts;
  std::vector<Change> registering, unregistering;
  const std::string padding(200, 'n');
  for (int n = 0; n < 1000; ++n) {
    const std::string_view port = texts.emplace_back(std::to_string(n));
    const std::string_view id = texts.emplace_back("10.0.0.5:" + std::to_string(n));
    registering.push_back(Change::registering("10.0.0.5", port));
    for (int f = 0; f < 5; ++f) {
      registering.push_back(Change::adding(id, texts.emplace_back(std::to_string(f) + padding), f));
    }
    unregistering.push_back(Change::unregistering(id));
  }
  {
    NodeTable table;
    auto store = openOrFail(path);
    ASSERT_TRUE(store);
    store->start(table);
    for (const Stored& outcome : applyAll(*store, registering)) ASSERT_TRUE(outcome);
  }
  const std::uintmax_t full = std::filesystem::file_size(path);
  EXPECT_GT(full, 1u << 20);
  EXPECT_EQ(readNumber(path, "PRAGMA auto_vacuum"), 2);
  {
    NodeTable table;
    auto store = openOrFail(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->load(table));
    store->start(table);
    for (const Stored& outcome : applyAll(*store, unregistering)) ASSERT_TRUE(outcome);
    EXPECT_TRUE(
        testing_support::pollUntil([&] { return readNumber(path, "PRAGMA freelist_count") == 0; }));
  }
  EXPECT_LT(std::filesystem::file_size(path), full / 10);

  const std::string older = dir.file("older.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE nodes(id BLOB PRIMARY KEY, ip BLOB NOT NULL, port BLOB NOT "
                     "NULL) WITHOUT ROWID; CREATE TABLE files(node BLOB NOT NULL, name BLOB "
                     "NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(node, name)) WITHOUT "
                     "ROWID; PRAGMA user_version=1",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  {
    NodeTable table;
    auto store = openOrFail(older);
    ASSERT_TRUE(store);
    store->start(table);
    for (const Stored& outcome : applyAll(*store, registering)) ASSERT_TRUE(outcome);
    for (const Stored& outcome : applyAll(*store, unregistering)) ASSERT_TRUE(outcome);
    EXPECT_TRUE(table.stateListing().empty());
  }
  EXPECT_EQ(readNumber(older, "PRAGMA auto_vacuum"), 0);
  EXPECT_GT(readNumber(older, "PRAGMA freelist_count"), 0);
}

// A judge of its own rules, as the protections' are: a node is changed only from its IP
// field's address, and an address registers at most `perAddress` nodes; it records what
// it was told of each change's node.
class OwnerJudge final : public ChangeJudge {
 public:
  std::size_t perAddress = 2;
  std::size_t maxFiles = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> seen;  // per change: "-" for no node, else its IP and counted-for
  std::map<std::array<std::uint8_t, 16>, std::size_t> counts;  // by address

  std::optional<unsigned> judge(Change& change, const std::optional<NodeFacts>& node) override {
    seen.push_back(node ? std::string(node->ip) + (node->registeredFrom ? "+" : "") : "-");
    const std::string_view ip = change.kind == Change::Kind::registerNode ? change.ip
                                : node                                    ? node->ip
                                                                          : std::string_view();
    if (!ip.empty() && text::parseIp(ip) != change.client) return 1;
    if (change.kind == Change::Kind::add) change.maxFiles = maxFiles;
    if (change.kind != Change::Kind::registerNode || node) return std::nullopt;
    if (counts[change.client->bytes] >= perAddress) return 2;
    ++counts[change.client->bytes];
    change.countedFor = change.client;
    change.holdsPlace = true;
    return std::nullopt;
  }
  void settle(const Change& change, bool entered, const Node* removed) override {
    if (change.holdsPlace && !entered) --counts[change.countedFor->bytes];
    if (removed && removed->registeredFrom) --counts[removed->registeredFrom->bytes];
  }
};

Change from(Change change, std::string_view address) {
  change.client = text::parseIp(address);
  return change;
}

// The changes of one batch are judged in the order they are written, each against the
// file as the changes before it left it; the refused ones are neither written nor applied,
// and each node keeps the address it was counted for across a reopening.
TEST(StoreJudgeTest, JudgesEachChangeOfABatchAgainstTheOnesBefore) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  OwnerJudge judge;
  judge.maxFiles = 1;
  const std::vector<Change> changes = {
      from(Change::registering("10.0.0.1", "1"), "10.0.0.1"),
      from(Change::registering("10.0.0.1", "2"), "10.0.0.1"),
      from(Change::registering("10.0.0.1", "3"), "10.0.0.1"),  // a third: over the bound
      from(Change::registering("10.0.0.1", "1"), "10.0.0.1"),  // there: takes no place
      from(Change::adding("10.0.0.1:1", "f", 1), "10.0.0.2"),  // not the owner
      from(Change::adding("10.0.0.1:1", "f", 2), "10.0.0.1"),
      from(Change::adding("10.0.0.1:1", "g", 3), "10.0.0.1"),  // past the file bound
      from(Change::adding("10.0.0.1:1", "f", 4), "10.0.0.1"),  // a name it has: not past it
      from(Change::unregistering("10.0.0.1:2"), "10.0.0.2"),   // not the owner
      from(Change::unregistering("10.0.0.1:2"), "10.0.0.1"),
      from(Change::adding("10.0.0.1:2", "f", 5), "10.0.0.1"),  // gone
      from(Change::registering("10.0.0.3", "1"), "10.0.0.3"),
  };
  NodeTable table;
  {
    auto store = openOrFail(path);
    ASSERT_TRUE(store);
    store->start(table, &judge);
    // One coroutine each, all queued before the writer wakes: most land in one batch, and
    // the answers are the same however they are split.
    const std::vector<Stored> outcomes = applyAll(*store, changes);
    const auto kind = [](const Stored& s) { return s ? s->kind : Outcome::Kind::refused; };
    using K = Outcome::Kind;
    const std::vector<K> expected = {K::applied, K::applied, K::refused,       K::applied,
                                     K::refused, K::applied, K::tooManyFiles,  K::applied,
                                     K::refused, K::applied, K::notRegistered, K::applied};
    ASSERT_EQ(outcomes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(outcomes[i]) << i << ": " << outcomes[i].failure().message();
      EXPECT_EQ(kind(outcomes[i]), expected[i]) << "change " << i;
    }
    EXPECT_EQ(outcomes[2]->refusal, 2u);
    EXPECT_EQ(outcomes[4]->refusal, 1u);
    // The judge saw the nodes the changes before had made, with their counted address.
    EXPECT_EQ(judge.seen[3], "10.0.0.1+");
    EXPECT_EQ(judge.seen[0], "-");
  }
  // The unregistered node's place is given back once it is applied.
  EXPECT_EQ(judge.counts[text::parseIp("10.0.0.1")->bytes], 1u);
  EXPECT_FALSE(table.lookup("10.0.0.1:3"));
  EXPECT_FALSE(table.lookup("10.0.0.1:2"));

  NodeTable loaded;
  auto store = openOrFail(path);
  ASSERT_TRUE(store);
  const base::Result<StoreCounts> counts = store->load(loaded);
  ASSERT_TRUE(counts) << counts.failure().message();
  EXPECT_EQ(counts->nodes, 2);
  EXPECT_EQ(counts->files, 1);
  EXPECT_EQ(loaded.stateListing().size(), table.stateListing().size());
  for (const char* id : {"10.0.0.1:1", "10.0.0.3:1"}) {
    const std::shared_ptr<Node> node = loaded.lookup(id);
    ASSERT_TRUE(node) << id;
    EXPECT_EQ(node->registeredFrom, text::parseIp(node->IP)) << id;
  }
  EXPECT_NE(loaded.lookup("10.0.0.1:1")->printInfo().find("f: 4 bytes"), std::string::npos);
}

// The first format's schema, as the builds before this one wrote it.
constexpr const char* kFormat1Schema =
    "CREATE TABLE nodes(id BLOB PRIMARY KEY, ip BLOB NOT NULL, port BLOB NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE files(node BLOB NOT NULL, name BLOB NOT NULL, size INTEGER NOT NULL, "
    "PRIMARY KEY(node, name)) WITHOUT ROWID;"
    "PRAGMA user_version=1;";

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  int exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::int64_t number(const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }
};

// A file of format 1, made as the build before made one (in WAL mode, its last rows in the
// WAL, the writer still open).
void makeFormat1(Db& v1) {
  ASSERT_EQ(v1.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
  ASSERT_EQ(v1.exec(std::string("BEGIN;") + kFormat1Schema + "COMMIT"), SQLITE_OK);
  ASSERT_EQ(v1.exec("INSERT INTO nodes VALUES(CAST('10.0.0.1:1' AS BLOB), CAST('10.0.0.1' AS "
                    "BLOB), CAST('1' AS BLOB));"
                    "INSERT INTO files VALUES(CAST('10.0.0.1:1' AS BLOB), CAST('f' AS BLOB), 7)"),
            SQLITE_OK);
  ASSERT_EQ(v1.exec("PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
  ASSERT_EQ(v1.exec("INSERT INTO nodes VALUES(CAST('10.0.0.2:2' AS BLOB), CAST('10.0.0.2' AS "
                    "BLOB), CAST('2' AS BLOB))"),
            SQLITE_OK);
}

// Opening a file of format 1 keeps a copy of it beside it, which the build before opens as
// its own, never over an earlier copy, and migrates the file: its nodes counted for no
// address, the next registrations keeping theirs.
TEST(StoreMigrationTest, Format1IsCopiedBesideItAndMigrated) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  const std::string copy = path + ".v1";
  {
    Db v1(path);
    makeFormat1(v1);
    auto store = openOrFail(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(v1.number("PRAGMA user_version"), 2);
  }
  ASSERT_TRUE(std::filesystem::exists(copy));
  {
    Db old(copy);
    EXPECT_EQ(old.number("PRAGMA user_version"), 1);
    EXPECT_EQ(old.number("SELECT count(*) FROM nodes"), 2);
    EXPECT_EQ(old.number("SELECT count(*) FROM files"), 1);
    // The columns of format 1 and no other: the build before writes its rows as ever.
    EXPECT_EQ(old.number("SELECT count(*) FROM pragma_table_info('nodes')"), 3);
    EXPECT_EQ(old.exec("INSERT INTO nodes(id, ip, port) VALUES(CAST('10.0.0.3:3' AS BLOB), "
                       "CAST('10.0.0.3' AS BLOB), CAST('3' AS BLOB))"),
              SQLITE_OK);
  }
  const auto copyCounts = Store::count(copy);
  ASSERT_TRUE(copyCounts && *copyCounts) << copyCounts.failure().message();
  EXPECT_EQ((*copyCounts)->nodes, 3);

  NodeTable table;
  {
    auto store = openOrFail(path);
    ASSERT_TRUE(store);
    const base::Result<StoreCounts> counts = store->load(table);
    ASSERT_TRUE(counts) << counts.failure().message();
    EXPECT_EQ(counts->nodes, 2);
    EXPECT_EQ(counts->files, 1);
    for (const char* id : {"10.0.0.1:1", "10.0.0.2:2"}) {
      ASSERT_TRUE(table.lookup(id)) << id;
      EXPECT_FALSE(table.lookup(id)->registeredFrom) << id;
    }
    OwnerJudge judge;
    store->start(table, &judge);
    const std::vector<Stored> outcomes =
        applyAll(*store, {from(Change::registering("10.0.0.4", "4"), "10.0.0.4")});
    ASSERT_TRUE(outcomes.front()) << outcomes.front().failure().message();
  }
  NodeTable reloaded;
  auto store = openOrFail(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->load(reloaded));
  ASSERT_TRUE(reloaded.lookup("10.0.0.4:4"));
  EXPECT_EQ(reloaded.lookup("10.0.0.4:4")->registeredFrom, text::parseIp("10.0.0.4"));
  EXPECT_NE(reloaded.lookup("10.0.0.1:1")->printInfo().find("f: 7 bytes"), std::string::npos);

  // Back to the build before on its copy, then forward again: the first copy stays as it is.
  std::filesystem::copy_file(copy, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  store.reset();
  {
    auto again = openOrFail(path);
    ASSERT_TRUE(again);
  }
  ASSERT_TRUE(std::filesystem::exists(copy + ".2"));
  Db first(copy);
  EXPECT_EQ(first.number("SELECT count(*) FROM nodes"), 3);
  EXPECT_EQ(first.number("PRAGMA user_version"), 1);
  Db second(copy + ".2");
  EXPECT_EQ(second.number("SELECT count(*) FROM nodes"), 3);
  EXPECT_EQ(second.number("PRAGMA user_version"), 1);
}

}  // namespace
}  // namespace nodes
