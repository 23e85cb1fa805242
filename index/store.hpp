// The store: the node table kept in an SQLite file, so that a restart or a crash loses no
// change a client got its reply for.
//
// One writer thread owns the writing connection. Changes wait in a queue; the writer takes
// every change waiting at that moment, writes them in one transaction (group commit), and
// only after the commit applies them to the node table, in the order they were written, and
// hands each request its outcome on the request's own executor. The table therefore holds
// only what the store holds, the log and the store see each node's changes in one order,
// and no lock of the table is held while the disk is written. When a transaction fails (a
// full disk, an I/O error) none of its changes is applied and each request is told why.
//
// The writer posts into the requests' event loops, so each of them must outlive the store,
// or have run out of work: a post holds work on its loop until it has returned, so a loop
// whose run() returned by itself is never touched again. A loop stopped with stop() is
// still posted into until the store is destroyed.
//
// With a judge (the protections), the writer judges each change of a batch in the order it
// writes them, against the table as the earlier changes of the batch leave it (the file,
// inside the transaction), writes only those it lets through, and keeps with each node the
// address it was registered from, so that the protections hold across restarts.
//
// The file is in WAL mode; its format is the number in `PRAGMA user_version`. A file of
// format 1 (no registering addresses) is copied to PATH.v1 beside it (PATH.v1.2, .3, ...
// when that name is taken: a copy is never overwritten) and migrated on open, so that the
// build before can still be run on the copy. With
// Sync::normal a committed change is in the file before its reply (it survives a crash of
// the process); with Sync::full the file is also synced to the disk first (it survives a
// crash of the machine).
//
// Before each transaction the writer looks whether the path still names the file it opened
// (its device and inode). Once the file was removed or replaced, the store is lost: the
// writer lets go of the path's files and every change from then on is refused; the table
// keeps what it has. A transaction that fails with an I/O error (a sync the disk could not
// do) stops the store: its frames are cut from the WAL, so that they never become part of the
// file even though SQLite could read them back whole, and every change from then on is
// refused until a restart. After each transaction it looks at the WAL's size, which SQLite's
// checkpoints keep bounded unless a reader holds a read transaction. While no change waits
// it gives the pages that deletions freed back to the file system (incremental vacuum).
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/limits.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "index/change.hpp"
#include "index/nodes.hpp"

struct sqlite3;

namespace nodes {

enum class Sync { normal, full };

// Why the store could not be used or a change not written; the failure's reason says it in
// words (SQLite's, or this store's own: "its format 2 is newer than this server's 1").
enum class StoreError { unusable = 1 };
const std::error_category& storeCategory();
std::error_code make_error_code(StoreError e);

// What became of one change handed to the store: its outcome once it is judged, stored and
// applied, or why it could not be stored.
using Stored = base::Result<Outcome>;

// Bounds of the WAL (kStoreWalWarnBytes and kStoreWalKeepBytes say what each is).
struct StoreLimits {
  std::int64_t walWarnBytes = base::kStoreWalWarnBytes;
  std::int64_t walKeepBytes = base::kStoreWalKeepBytes;
};

struct StoreCounts {
  std::int64_t nodes = 0;
  std::int64_t files = 0;
};

class Store {
 public:
  // The format this binary writes; a file of a newer one is refused.
  static constexpr int kFormat = 2;
  // The reason of every change refused once the file is lost.
  static constexpr std::string_view kFileLost = "the store file was removed or replaced";
  // The reason of every change refused once a transaction failed with an I/O error.
  static constexpr std::string_view kStopped = "the store stopped writing after an I/O error";
  // The reason open() gives when another store holds the file (another server).
  static constexpr std::string_view kInUse = "another server is using it";

  // Opens the store at `path`, creating it when missing, and holds an exclusive lock of the
  // file while the store lives. Refuses, writing nothing, a file another store holds (in
  // this process or another), one that is not an SQLite database, one of a newer format,
  // and one that holds tables but no format number. A transaction a crash interrupted is
  // rolled back. A file of an older format is copied beside itself, then migrated in one
  // transaction.
  static base::Result<std::unique_ptr<Store>> open(const std::string& path, Sync sync,
                                                   StoreLimits limits = {});

  // Opens the store at `path` read-only and counts its nodes and files; nothing when there
  // is no such file, none of either for a file that holds no tables yet (an empty one),
  // which open() makes a store of. Fails as open() does.
  static base::Result<std::optional<StoreCounts>> count(const std::string& path);

  // Writes a consistent copy of the store at `from` to `to` and returns the copy's counts.
  // Reads `from` read-only, with SQLite's locks only, so it works beside the server that
  // holds the file; its read transaction lasts as long as the copy is written (VACUUM INTO)
  // and no longer. The copy is written to a temporary file beside `to`, checked (SQLite's
  // integrity check, and count()'s format check and counts), synced, and only then linked
  // under `to`; the temporary file is removed whatever fails, so `to` names a whole copy or
  // nothing. Fails, leaving `to` as it was, when `from` does not exist or is no store, when
  // `to` exists (also when it appears meanwhile), or when the copy cannot be written (a
  // full disk) or fails its check.
  static base::Result<StoreCounts> backup(const std::string& from, const std::string& to);

  struct Key {};  // lets only open() make a store
  Store(Key, sqlite3* db, std::string path, StoreLimits limits);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops the writer after the changes already queued; their outcomes are still handed over.
  ~Store();

  // Enters every node and file of the store into `table`, which should be empty, without log
  // entries. Returns the counts, or the reason when the file cannot be read (a corrupt
  // file) or holds what the table could not (a file of no node).
  base::Result<StoreCounts> load(NodeTable& table);

  // Starts the writer, which applies the stored changes to `table` and asks `judge`, when
  // given, of each before it writes it; both must outlive the store.
  void start(NodeTable& table, ChangeJudge* judge = nullptr);

  // Writes `change` in the next transaction and, once committed, applies it to the table.
  // The views of `change` must stay valid until the outcome is back (the caller waits).
  asio::awaitable<Stored> apply(const Change& change);

  struct Pending;  // a queued change and whom to tell

 private:
  struct Statements;
  void enqueue(std::unique_ptr<Pending> pending);
  void writeLoop(NodeTable& table, ChangeJudge* judge);
  enum class Verdict { write, skip, refused };
  // Judges the change of `pending` inside the batch's transaction; nothing when the file
  // could not be read.
  std::optional<Verdict> judgeStored(ChangeJudge& judge, Pending& pending);
  // Writes the changes of `batch` that `judge` lets through in one transaction; the failure,
  // with SQLite's reason, when it is rolled back.
  base::Result<void> commit(const std::vector<std::unique_ptr<Pending>>& batch, ChangeJudge* judge);
  void reportFailure(const std::string& reason, std::size_t changes);
  bool fileLost() const;    // whether the path no longer names the file opened
  void watchWal();          // after a transaction: the WAL's size, and a line past the bound
  void vacuumWhileQuiet();  // gives free pages back, a step at a time, while no change waits
  void letGo();             // after the loss: empties the WAL and closes the connection
  // After a transaction failed with an I/O error: cuts its frames from the WAL, closes the
  // connection and refuses every change from then on (store_stop.cpp).
  void stopAfterIoError(const std::string& reason);
  void closeConnection();  // the statements, then the connection; SQLite checkpoints at the close

  // The file as opened, held open so that its identity can be compared with the path's,
  // and locked.
  // Declared before the connection, so that it closes after SQLite has let go: closing
  // any descriptor of a file drops the process's fcntl locks on it, SQLite's among them.
  base::UniqueFd file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  struct Connection {
    sqlite3* db = nullptr;
    ~Connection();
  } connection_;
  const std::string path_;
  const std::string walPath_;
  const StoreLimits limits_;
  std::unique_ptr<Statements> statements_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Pending>> queue_;           // guarded by mu_
  bool stopping_ = false;                                 // guarded by mu_
  std::chrono::steady_clock::time_point lastReported_{};  // the writer's own
  bool lost_ = false;                                     // the writer's own
  bool stopped_ = false;                                  // the writer's own
  bool incremental_ = false;   // auto_vacuum is INCREMENTAL (a file made by this format)
  bool vacuumDue_ = false;     // pages may be free: an unregister or rm was committed since
  std::int64_t walBytes_ = 0;  // the writer's own
  bool walPastBound_ = false;  // the writer's own
  std::thread writer_;
};

}  // namespace nodes

template <>
struct std::is_error_code_enum<nodes::StoreError> : std::true_type {};
