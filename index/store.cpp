// The store's file and its writer. The schema is two tables keyed as the node table is:
// nodes by ID, files by node ID and name. Every text is a BLOB, so that the bytes of a
// request (any byte but white space, NUL included) come back as they went in. Each change
// is written by statements whose own conditions give the table's answer (a second
// "register" of an ID is ignored, an "add" of an ID that is not stored adds nothing), so a
// transaction needs nothing from the table, and the table, applied afterwards in the same
// order, agrees with it.
#include "index/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "index/index_metrics.hpp"

namespace nodes {

namespace {
constexpr std::string_view kStoreMessages[] = {"the store cannot be used or written"};
}  // namespace

const std::error_category& storeCategory() {
  static const base::ErrorCategory<StoreError> category("store", kStoreMessages, "store error");
  return category;
}

std::error_code make_error_code(StoreError e) { return {static_cast<int>(e), storeCategory()}; }

namespace {

constexpr const char* kSchema =
    "CREATE TABLE nodes(id BLOB PRIMARY KEY, ip BLOB NOT NULL, port BLOB NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE files(node BLOB NOT NULL, name BLOB NOT NULL, size INTEGER NOT NULL, "
    "PRIMARY KEY(node, name)) WITHOUT ROWID;";

// Free pages given back to the file system in one transaction, between two of changes.
constexpr const char* kVacuumStep = "PRAGMA incremental_vacuum(256)";

// Long enough for a backup or an inspection with the sqlite3 tool to let go of the file.
constexpr int kBusyTimeoutMs = 5000;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The failure of a store that cannot be used, or of a transaction, with the reason in words.
base::Failure storeFailure(std::string reason) {
  return base::fail(make_error_code(StoreError::unusable), "store", std::move(reason));
}
base::Failure lastFailure(sqlite3* db) { return storeFailure(sqlite3_errmsg(db)); }

// A prepared statement for `sql`.
base::Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    return lastFailure(db);
  }
  return Statement(raw);
}

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  if (text.empty()) {
    sqlite3_bind_zeroblob(statement, index, 0);
  } else {
    sqlite3_bind_blob64(statement, index, text.data(), text.size(), SQLITE_STATIC);
  }
}

std::string_view columnText(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

// Runs a statement that returns no rows and makes it ready to run again; the result code.
int run(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

// The integer of the first column of the first row `sql` gives.
base::Result<std::int64_t> queryNumber(sqlite3* db, const char* sql) {
  base::Result<Statement> statement = prepare(db, sql);
  if (!statement) return statement.failure();
  if (sqlite3_step(statement->get()) != SQLITE_ROW) return lastFailure(db);
  return sqlite3_column_int64(statement->get(), 0);
}

base::Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return lastFailure(db);
  return {};
}

// The store's format number, checked before anything is written: a failure when the file
// cannot be read, is of a newer format, or is no store of this server.
base::Result<std::int64_t> checkFormat(sqlite3* db) {
  base::Result<std::int64_t> format = queryNumber(db, "PRAGMA user_version");
  if (!format) return format;
  if (*format > Store::kFormat) {
    return storeFailure("its format " + std::to_string(*format) + " is newer than this server's " +
                        std::to_string(Store::kFormat));
  }
  if (*format == 0) {
    const base::Result<std::int64_t> tables = queryNumber(db, "SELECT count(*) FROM sqlite_schema");
    if (!tables) return tables.failure();
    if (*tables > 0) {
      return storeFailure("it holds tables but no format number; it is not a store of this server");
    }
  }
  return format;
}

}  // namespace

struct Store::Pending {
  explicit Pending(const Change& c) : change(c) {}
  virtual ~Pending() = default;
  // The executor of the waiting request.
  virtual asio::any_io_executor executor() const = 0;
  // Hands `outcome` to the waiting request; runs on its executor.
  virtual void resume() = 0;
  Change change;
  Stored outcome = true;
};

namespace {

template <typename Handler>
struct Completion final : Store::Pending {
  Completion(const Change& c, Handler h) : Pending(c), handler(std::move(h)) {}
  asio::any_io_executor executor() const override { return asio::get_associated_executor(handler); }
  void resume() override { std::move(handler)(std::move(outcome)); }
  Handler handler;
};

// Resumes every request of `batch` on its own executor, with one post per executor, not
// one per request: a batch holds the requests of a few event loops. The post counts as work
// of the loop until it has returned: the request it resumes may end the loop's last work
// while the post is still waking the loop, and a loop whose run() returned may be destroyed.
void handOver(std::vector<std::unique_ptr<Store::Pending>>& batch) {
  while (!batch.empty()) {
    const asio::any_io_executor executor = batch.front()->executor();
    const asio::any_io_executor working =
        asio::prefer(executor, asio::execution::outstanding_work.tracked);
    const auto others = [&executor](const auto& pending) {
      return pending->executor() != executor;
    };
    const auto theirs = std::stable_partition(batch.begin(), batch.end(), others);
    std::vector<std::unique_ptr<Store::Pending>> resumed(std::make_move_iterator(theirs),
                                                         std::make_move_iterator(batch.end()));
    batch.erase(theirs, batch.end());
    asio::post(working, [resumed = std::move(resumed)] {
      for (const auto& pending : resumed) pending->resume();
    });
  }
}

}  // namespace

struct Store::Statements {
  Statement begin, commit, rollback;
  Statement insertNode, deleteNodeFiles, deleteNode, putFile, deleteFile;

  base::Result<void> prepareAll(sqlite3* db) {
    const std::pair<Statement*, const char*> all[] = {
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
        {&insertNode, "INSERT OR IGNORE INTO nodes(id, ip, port) VALUES(?1, ?2, ?3)"},
        {&deleteNodeFiles, "DELETE FROM files WHERE node = ?1"},
        {&deleteNode, "DELETE FROM nodes WHERE id = ?1"},
        {&putFile,
         "INSERT INTO files(node, name, size) SELECT ?1, ?2, ?3 "
         "WHERE EXISTS (SELECT 1 FROM nodes WHERE id = ?1) "
         "ON CONFLICT(node, name) DO UPDATE SET size = excluded.size"},
        {&deleteFile, "DELETE FROM files WHERE node = ?1 AND name = ?2"},
    };
    for (const auto& [statement, sql] : all) {
      base::Result<Statement> prepared = prepare(db, sql);
      if (!prepared) return prepared.failure();
      *statement = std::move(*prepared);
    }
    return {};
  }
};

Store::Connection::~Connection() { sqlite3_close_v2(db); }

Store::Store(Key, sqlite3* db, std::string path, StoreLimits limits)
    : connection_{db},
      path_(std::move(path)),
      walPath_(path_ + "-wal"),
      limits_(limits),
      statements_(std::make_unique<Statements>()) {}

Store::~Store() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  metrics::storeWalBytes.add(-walBytes_);
}

base::Result<std::unique_ptr<Store>> Store::open(const std::string& path, Sync sync,
                                                 StoreLimits limits) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto store = std::make_unique<Store>(Key{}, raw, path, limits);
  if (rc != SQLITE_OK) return storeFailure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3* db = store->connection_.db;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // SQLite opens a file it may not write read-only, which would fail every change later.
  if (sqlite3_db_readonly(db, "main") == 1) return storeFailure("the file cannot be written");
  store->file_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat opened {};
  if (!store->file_ || ::fstat(store->file_.get(), &opened) != 0) {
    return storeFailure(std::strerror(errno));
  }
  store->device_ = opened.st_dev;
  store->inode_ = opened.st_ino;
  // One writer per file: the lock is flock's, which SQLite's fcntl locks do not see, so
  // readers (the sqlite3 tool, --check-config) go on as before.
  if (::flock(store->file_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return storeFailure(std::string(kInUse));
    return storeFailure(std::strerror(errno));
  }

  const base::Result<std::int64_t> format = checkFormat(db);
  if (!format) return format.failure();
  // Before the first page is written, or never: pages freed go back to the file system.
  const char* incremental = *format == 0 ? "PRAGMA auto_vacuum=INCREMENTAL" : "";
  if (base::Result<void> set = exec(db, incremental); !set) return set.failure();
  {
    base::Result<Statement> mode = prepare(db, "PRAGMA journal_mode=WAL");
    if (!mode) return mode.failure();
    if (sqlite3_step(mode->get()) != SQLITE_ROW) return lastFailure(db);
    if (columnText(mode->get(), 0) != "wal")
      return storeFailure("the file cannot be put in WAL mode");
  }
  const std::string settings =
      std::string(sync == Sync::full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;") +
      "PRAGMA journal_size_limit=" + std::to_string(limits.walKeepBytes);
  if (base::Result<void> set = exec(db, settings.c_str()); !set) return set.failure();
  if (*format == 0) {
    const std::string create = std::string("BEGIN;") + kSchema +
                               "PRAGMA user_version=" + std::to_string(kFormat) + ";COMMIT";
    if (base::Result<void> created = exec(db, create.c_str()); !created) {
      (void)exec(db, "ROLLBACK");
      return created.failure();
    }
  }
  const base::Result<std::int64_t> vacuum = queryNumber(db, "PRAGMA auto_vacuum");
  if (!vacuum) return vacuum.failure();
  store->incremental_ = *vacuum == 2;
  if (base::Result<void> prepared = store->statements_->prepareAll(db); !prepared) {
    return prepared.failure();
  }
  return store;
}

base::Result<std::optional<StoreCounts>> Store::count(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<StoreCounts>();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Connection connection{raw};
  if (rc != SQLITE_OK) return storeFailure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (const base::Result<std::int64_t> format = checkFormat(raw); !format) {
    return format.failure();
  }
  const base::Result<std::int64_t> nodes = queryNumber(raw, "SELECT count(*) FROM nodes");
  if (!nodes) return nodes.failure();
  const base::Result<std::int64_t> files = queryNumber(raw, "SELECT count(*) FROM files");
  if (!files) return files.failure();
  return std::optional<StoreCounts>(StoreCounts{*nodes, *files});
}

base::Result<StoreCounts> Store::load(NodeTable& table) {
  sqlite3* db = connection_.db;
  StoreCounts counts;
  base::Result<Statement> nodes = prepare(db, "SELECT id, ip, port FROM nodes");
  if (!nodes) return nodes.failure();
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(nodes->get())) == SQLITE_ROW) {
    auto node = NewNode(columnText(nodes->get(), 1), columnText(nodes->get(), 2));
    if (node->ID != columnText(nodes->get(), 0)) {
      return storeFailure("node " + std::string(columnText(nodes->get(), 0)) +
                          " is stored with another address and port");
    }
    table.restoreNode(std::move(node));
    ++counts.nodes;
  }
  if (rc != SQLITE_DONE) return lastFailure(db);

  base::Result<Statement> files = prepare(db, "SELECT node, name, size FROM files");
  if (!files) return files.failure();
  std::shared_ptr<Node> node;  // the files come by node, so one lookup serves a run of them
  while ((rc = sqlite3_step(files->get())) == SQLITE_ROW) {
    const std::string_view id = columnText(files->get(), 0);
    if (!node || node->ID != id) node = table.lookup(id);
    if (!node) return storeFailure("a file of node " + std::string(id) + ", which is not stored");
    node->restoreFile(columnText(files->get(), 1), sqlite3_column_int64(files->get(), 2));
    ++counts.files;
  }
  if (rc != SQLITE_DONE) return lastFailure(db);
  return counts;
}

void Store::start(NodeTable& table) {
  metrics::storeOpen.store(true, std::memory_order_relaxed);
  watchWal();
  writer_ = std::thread([this, &table] { writeLoop(table); });
}

asio::awaitable<Stored> Store::apply(const Change& change) {
  auto initiation = [this, &change](auto handler) {
    using Handler = decltype(handler);
    enqueue(std::make_unique<Completion<Handler>>(change, std::move(handler)));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Stored)>(
      std::move(initiation), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

void Store::enqueue(std::unique_ptr<Pending> pending) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mu_);
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(pending));
  }
  if (wasEmpty) wake_.notify_one();
}

void Store::writeLoop(NodeTable& table) {
  std::vector<std::unique_ptr<Pending>> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    if (!lost_ && fileLost()) letGo();
    const std::string failure = lost_ ? std::string(kFileLost) : commit(batch);
    if (failure.empty()) {
      metrics::storeCommits.add();
      for (const auto& pending : batch) {
        pending->outcome = applyChange(table, pending->change);
      }
    } else {
      reportFailure(failure, batch.size());
      for (const auto& pending : batch) pending->outcome = storeFailure(failure);
    }
    if (!lost_) watchWal();
    handOver(batch);
    if (incremental_ && !lost_) vacuumWhileQuiet();
  }
}

std::string Store::commit(const std::vector<std::unique_ptr<Pending>>& batch) {
  sqlite3* db = connection_.db;
  Statements& s = *statements_;
  auto failed = [&] {
    std::string reason = sqlite3_errmsg(db);
    if (!sqlite3_get_autocommit(db)) run(s.rollback.get());
    return reason;
  };
  if (run(s.begin.get()) != SQLITE_DONE) return failed();
  std::string id;
  for (const auto& pending : batch) {
    const Change& change = pending->change;
    int rc = SQLITE_DONE;
    switch (change.kind) {
      case Change::Kind::registerNode:
        id.assign(change.ip).append(":").append(change.port);
        bindText(s.insertNode.get(), 1, id);
        bindText(s.insertNode.get(), 2, change.ip);
        bindText(s.insertNode.get(), 3, change.port);
        rc = run(s.insertNode.get());
        break;
      case Change::Kind::unregisterNode:
        bindText(s.deleteNodeFiles.get(), 1, change.id);
        rc = run(s.deleteNodeFiles.get());
        if (rc != SQLITE_DONE) break;
        bindText(s.deleteNode.get(), 1, change.id);
        rc = run(s.deleteNode.get());
        break;
      case Change::Kind::add:
        bindText(s.putFile.get(), 1, change.id);
        bindText(s.putFile.get(), 2, change.file);
        sqlite3_bind_int64(s.putFile.get(), 3, change.size);
        rc = run(s.putFile.get());
        break;
      case Change::Kind::rm:
        bindText(s.deleteFile.get(), 1, change.id);
        bindText(s.deleteFile.get(), 2, change.file);
        rc = run(s.deleteFile.get());
        break;
    }
    if (rc != SQLITE_DONE) return failed();
  }
  if (run(s.commit.get()) != SQLITE_DONE) return failed();
  return {};
}

bool Store::fileLost() const {
  struct stat named {};
  return ::stat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_;
}

void Store::letGo() {
  lost_ = true;
  metrics::storeFileLost.add(1);
  const std::string line =
      path_ + ": " + std::string(kFileLost) + "; changes are refused until a restart";
  base::processLog().print({"Store file lost:", line});
  base::printErr({"Store file lost: ", line, "\n"});
  // The WAL at the path may be handed to another file at the next start: leave it empty,
  // and keep the close from removing what the path names by then.
  sqlite3* db = connection_.db;
  (void)exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  statements_.reset();
  sqlite3_close_v2(db);
  connection_.db = nullptr;
}

void Store::vacuumWhileQuiet() {
  sqlite3* db = connection_.db;
  std::int64_t before = -1;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !queue_.empty()) return;
    }
    const base::Result<std::int64_t> free = queryNumber(db, "PRAGMA freelist_count");
    if (!free || *free == 0 || *free == before) return;
    before = *free;
    if (!exec(db, kVacuumStep)) return;
  }
}

void Store::watchWal() {
  struct stat wal {};
  const std::int64_t bytes = ::stat(walPath_.c_str(), &wal) == 0 ? wal.st_size : 0;
  metrics::storeWalBytes.add(bytes - walBytes_);
  walBytes_ = bytes;
  if (walPastBound_ == (bytes > limits_.walWarnBytes)) return;
  walPastBound_ = !walPastBound_;
  const std::string line =
      walPastBound_ ? walPath_ + ": " + std::to_string(bytes) + " bytes, past " +
                          std::to_string(limits_.walWarnBytes) +
                          ": a reader holds a read transaction, so no checkpoint can empty it"
                    : walPath_ + ": " + std::to_string(bytes) + " bytes, back under " +
                          std::to_string(limits_.walWarnBytes);
  const std::string_view title = walPastBound_ ? "Store WAL large:" : "Store WAL checkpointed:";
  base::processLog().print({title, line});
  base::printErr({title, " ", line, "\n"});
}

void Store::reportFailure(const std::string& reason, std::size_t changes) {
  base::processLog().print({"Error storing:", reason});
  metrics::storeFailures.add(changes);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastReported_ < std::chrono::seconds(1)) return;
  lastReported_ = now;
  base::printErr({"Error storing: ", path_, ": ", reason, "\n"});
}

}  // namespace nodes
