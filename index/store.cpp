// The store's file and its writer. The schema (store_format.hpp) is two tables keyed as the
// node table is: nodes by ID, files by node ID and name. Every text is a BLOB, so that the bytes of
// a request (any byte but white space, NUL included) come back as they went in. Each change is
// written by statements whose own conditions give the table's answer (a second "register" of an ID
// is ignored, an "add" of an ID that is not stored adds nothing), so a transaction needs nothing
// from the table, and the table, applied afterwards in the same order, agrees with it.
#include "index/store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "index/index_metrics.hpp"
#include "index/sqlite_calls.hpp"
#include "index/store_format.hpp"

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

using namespace sqlite;

// The WAL's own header, before its first frame.
constexpr std::int64_t kWalHeader = 32;

// Long enough for a backup or an inspection with the sqlite3 tool to let go of the file.
constexpr int kBusyTimeoutMs = 5000;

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
  Stored outcome = Outcome{};
  bool refused = false;  // by the judge: not written, not applied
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
  Statement selectNode, hasFile, countFiles;  // the judging's

  base::Result<void> prepareAll(sqlite3* db) {
    const std::pair<Statement*, const char*> all[] = {
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
        {&insertNode,
         "INSERT OR IGNORE INTO nodes(id, ip, port, registered_from) VALUES(?1, ?2, ?3, ?4)"},
        {&deleteNodeFiles, "DELETE FROM files WHERE node = ?1"},
        {&deleteNode, "DELETE FROM nodes WHERE id = ?1"},
        {&putFile,
         "INSERT INTO files(node, name, size) SELECT ?1, ?2, ?3 "
         "WHERE EXISTS (SELECT 1 FROM nodes WHERE id = ?1) "
         "ON CONFLICT(node, name) DO UPDATE SET size = excluded.size"},
        {&deleteFile, "DELETE FROM files WHERE node = ?1 AND name = ?2"},
        {&selectNode, "SELECT ip, registered_from FROM nodes WHERE id = ?1"},
        {&hasFile, "SELECT 1 FROM files WHERE node = ?1 AND name = ?2"},
        {&countFiles, "SELECT count(*) FROM files WHERE node = ?1"},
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
  if (stopped_) metrics::storeStopped.add(-1);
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
  // A checkpoint once the WAL holds as much as is kept of it, not SQLite's 1000 pages: half
  // as many checkpoints (each a sync of the WAL and of the file under "normal", which the
  // changes queued meanwhile wait for), and a WAL that reaches the kept size without
  // passing it, so that it is not cut back and grown again after each one.
  const base::Result<std::int64_t> pageSize = queryNumber(db, "PRAGMA page_size");
  if (!pageSize) return pageSize.failure();
  constexpr std::int64_t kFrameHeader = 24;
  const std::int64_t pages =
      std::max<std::int64_t>(1, (limits.walKeepBytes - kWalHeader) / (*pageSize + kFrameHeader));
  sqlite3_wal_autocheckpoint(db, static_cast<int>(std::min<std::int64_t>(pages, INT32_MAX)));
  if (*format == 1) {
    if (base::Result<void> migrated = migrateFromFormat1(db, path); !migrated) {
      return migrated.failure();
    }
  }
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
  const base::Result<std::int64_t> format = checkFormat(raw);
  if (!format) return format.failure();
  // A file with no tables yet (an empty one, say) is one that open() makes a store of.
  if (*format == 0) return std::optional<StoreCounts>(StoreCounts{});
  const base::Result<std::int64_t> nodes = queryNumber(raw, "SELECT count(*) FROM nodes");
  if (!nodes) return nodes.failure();
  const base::Result<std::int64_t> files = queryNumber(raw, "SELECT count(*) FROM files");
  if (!files) return files.failure();
  return std::optional<StoreCounts>(StoreCounts{*nodes, *files});
}

void Store::start(NodeTable& table, ChangeJudge* judge) {
  metrics::storeOpen.store(true, std::memory_order_relaxed);
  watchWal();
  writer_ = std::thread([this, &table, judge] {
    // A batch thread: woken, it waits for its turn instead of taking the core from the
    // event loop that woke it, which goes on reading requests that join the group.
    const sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal);
    writeLoop(table, judge);
  });
}

// The operation itself, not a coroutine around it: the caller's co_await starts it, and no
// frame of its own is made for each change.
asio::awaitable<Stored> Store::apply(const Change& change) {
  auto initiation = [this, &change](auto handler) {
    using Handler = decltype(handler);
    enqueue(std::make_unique<Completion<Handler>>(change, std::move(handler)));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Stored)>(std::move(initiation),
                                                                            asio::use_awaitable);
}

// The first change of a group wakes the writer only once its event loop has run the
// handlers ready before it: the changes those make (the requests read in the same round)
// join the group instead of waiting for the next one, and on a core shared with the writer
// the wake no longer hands the core over after every change. Those handlers are the
// loop's, so the wait is as short as the loop is busy, and nothing when it is idle.
void Store::enqueue(std::unique_ptr<Pending> pending) {
  const asio::any_io_executor executor = pending->executor();
  bool wasEmpty = false;
  {
    std::lock_guard lock(mu_);
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(pending));
  }
  if (wasEmpty) asio::post(executor, [this] { wake_.notify_one(); });
}

void Store::writeLoop(NodeTable& table, ChangeJudge* judge) {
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
    const base::Result<void> committed =
        lost_ ? base::Result<void>(storeFailure(std::string(kFileLost))) : commit(batch, judge);
    if (committed) {
      metrics::storeCommits.add();
      // The group's entries in one write, before any of its replies.
      const base::LogGroup entries(base::processLog());
      for (const auto& pending : batch) {
        if (pending->refused) continue;
        // Only these free pages; a table that only grows has none to give back.
        const Change::Kind kind = pending->change.kind;
        if (kind == Change::Kind::unregisterNode || kind == Change::Kind::rm) vacuumDue_ = true;
        const Applied applied = applyChange(table, pending->change);
        pending->outcome = applied.outcome;
        if (judge) judge->settle(pending->change, applied.entered, applied.removed.get());
      }
    } else {
      reportFailure(committed.failure().reason, batch.size());
      for (const auto& pending : batch) {
        // Gives back the places of the registrations judged; a no-op for the rest.
        if (judge) judge->settle(pending->change, false, nullptr);
        pending->outcome = committed.failure();
      }
    }
    if (!lost_) watchWal();
    handOver(batch);
    if (incremental_ && vacuumDue_ && !lost_ && !stopped_) vacuumWhileQuiet();
  }
}

std::optional<Store::Verdict> Store::judgeStored(ChangeJudge& judge, Pending& pending) {
  Statements& s = *statements_;
  Change& change = pending.change;
  const std::string id = change.nodeId();
  // The node as the earlier changes of the batch left it: the transaction holds them.
  std::optional<NodeFacts> facts;
  std::string ip;
  bindText(s.selectNode.get(), 1, id);
  int rc = sqlite3_step(s.selectNode.get());
  if (rc == SQLITE_ROW) {
    ip = columnText(s.selectNode.get(), 0);
    base::Result<std::optional<text::IpAddress>> from = columnAddress(s.selectNode.get(), 1);
    facts = NodeFacts{ip, from ? *from : std::nullopt};
    rc = SQLITE_DONE;
  }
  if (run(s.selectNode.get()) != SQLITE_DONE || rc != SQLITE_DONE) return std::nullopt;

  const bool ofFiles = change.kind == Change::Kind::add || change.kind == Change::Kind::rm;
  if (ofFiles && !facts) return Verdict::skip;  // applied, it logs that the ID is not registered
  if (const std::optional<unsigned> refusal = judge.judge(change, facts)) {
    pending.refused = true;
    pending.outcome = Outcome::refusedFor(*refusal);
    return Verdict::refused;
  }
  if (change.kind != Change::Kind::add ||
      change.maxFiles == std::numeric_limits<std::size_t>::max()) {
    return Verdict::write;
  }
  // The bound on files, as Node::addFile holds it: only a new name counts.
  bindText(s.hasFile.get(), 1, change.id);
  bindText(s.hasFile.get(), 2, change.file);
  const bool has = sqlite3_step(s.hasFile.get()) == SQLITE_ROW;
  if (run(s.hasFile.get()) != SQLITE_DONE) return std::nullopt;
  if (has) return Verdict::write;
  bindText(s.countFiles.get(), 1, change.id);
  if (sqlite3_step(s.countFiles.get()) != SQLITE_ROW) {
    run(s.countFiles.get());
    return std::nullopt;
  }
  const auto files = static_cast<std::uint64_t>(sqlite3_column_int64(s.countFiles.get(), 0));
  if (run(s.countFiles.get()) != SQLITE_DONE) return std::nullopt;
  return files >= change.maxFiles ? Verdict::skip : Verdict::write;
}

base::Result<void> Store::commit(const std::vector<std::unique_ptr<Pending>>& batch,
                                 ChangeJudge* judge) {
  // Stopped, the store has closed its connection and dropped its statements.
  if (stopped_) return storeFailure(std::string(kStopped));
  sqlite3* db = connection_.db;
  Statements& s = *statements_;
  auto failed = [&] {
    base::Failure failure = lastFailure(db);
    const bool ioError = (sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR;
    if (!sqlite3_get_autocommit(db)) run(s.rollback.get());
    if (ioError) stopAfterIoError(failure.reason);
    return failure;
  };
  if (run(s.begin.get()) != SQLITE_DONE) return failed();
  std::string id;
  for (const auto& pending : batch) {
    if (judge) {
      const std::optional<Verdict> verdict = judgeStored(*judge, *pending);
      if (!verdict) return failed();
      if (*verdict != Verdict::write) continue;
    }
    const Change& change = pending->change;
    int rc = SQLITE_DONE;
    switch (change.kind) {
      case Change::Kind::registerNode:
        id.assign(change.ip).append(":").append(change.port);
        bindText(s.insertNode.get(), 1, id);
        bindText(s.insertNode.get(), 2, change.ip);
        bindText(s.insertNode.get(), 3, change.port);
        bindAddress(s.insertNode.get(), 4, change.countedFor);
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
  if (db == nullptr) return;  // closed already, by stopAfterIoError
  (void)exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  closeConnection();
}

void Store::closeConnection() {
  statements_.reset();
  sqlite3_close_v2(connection_.db);
  connection_.db = nullptr;
}

}  // namespace nodes
