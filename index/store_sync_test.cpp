// Tests of the store on a disk whose syncs fail. The failing disk is an SQLite VFS of the
// test's own, registered as the default over the "unix" one that every other call goes to:
// its xSync fails while the test says so. In the process, with no root and no device of its
// own, it fails exactly the syncs SQLite asks for (the WAL's at a commit under Sync::full,
// the WAL's and the file's at a checkpoint) while every write still reaches the files, which
// is what a disk whose write-back failed leaves behind: frames that read back whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "index/index_metrics.hpp"
#include "index/store.hpp"
#include "testing/support.hpp"

namespace nodes {
namespace {

using testing_support::LogCapture;
using testing_support::occurrences;
using testing_support::TempDir;

// The VFS whose syncs fail while `failing` holds. Each file is the default VFS's own, kept
// right after the shim's header; every method but xSync goes straight to it.
class FailingSyncVfs {
 public:
  FailingSyncVfs() : real_(sqlite3_vfs_find(nullptr)) {
    self() = this;
    vfs_ = *real_;
    vfs_.zName = "failing-sync";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FailingSyncVfs::open;
    vfs_.pNext = nullptr;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~FailingSyncVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    self() = nullptr;
  }
  FailingSyncVfs(const FailingSyncVfs&) = delete;
  FailingSyncVfs& operator=(const FailingSyncVfs&) = delete;

  void fail(bool on) { failing_.store(on); }
  int syncsFailed() const { return failed_.load(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static FailingSyncVfs*& self() {
    static FailingSyncVfs* vfs = nullptr;
    return vfs;
  }
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
  static const sqlite3_io_methods& of(sqlite3_file* file) { return *real(file)->pMethods; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* shim = reinterpret_cast<File*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    sqlite3_vfs* underneath = self()->real_;
    const int rc = underneath->xOpen(underneath, name, shim->real, flags, outFlags);
    shim->base.pMethods = shim->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    if (self()->failing_.load()) {
      self()->failed_.fetch_add(1);
      return SQLITE_IOERR_FSYNC;
    }
    return of(file).xSync(real(file), flags);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return of(f).xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
        return of(f).xRead(real(f), b, n, at);
      },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
        return of(f).xWrite(real(f), b, n, at);
      },
      [](sqlite3_file* f, sqlite3_int64 size) { return of(f).xTruncate(real(f), size); },
      &FailingSyncVfs::sync,
      [](sqlite3_file* f, sqlite3_int64* size) { return of(f).xFileSize(real(f), size); },
      [](sqlite3_file* f, int lock) { return of(f).xLock(real(f), lock); },
      [](sqlite3_file* f, int lock) { return of(f).xUnlock(real(f), lock); },
      [](sqlite3_file* f, int* out) { return of(f).xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return of(f).xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return of(f).xSectorSize(real(f)); },
      [](sqlite3_file* f) { return of(f).xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return of(f).xShmMap(real(f), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return of(f).xShmLock(real(f), offset, n, flags);
      },
      [](sqlite3_file* f) { of(f).xShmBarrier(real(f)); },
      [](sqlite3_file* f, int remove) { return of(f).xShmUnmap(real(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return of(f).xFetch(real(f), at, n, out);
      },
      [](sqlite3_file* f, sqlite3_int64 at, void* p) { return of(f).xUnfetch(real(f), at, p); },
  };

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  std::atomic<bool> failing_{false};
  std::atomic<int> failed_{0};
};

asio::awaitable<void> applyOne(Store& store, const Change& change, Stored& outcome) {
  auto storing = store.apply(change);
  outcome = co_await std::move(storing);
}

// One transaction of `change`: its outcome as the request gets it.
Stored applyAlone(Store& store, const Change& change) {
  asio::io_context loop;
  Stored outcome = Outcome{};
  asio::co_spawn(loop, applyOne(store, change, outcome), asio::detached);
  loop.run();
  return outcome;
}

std::string reasonOf(const Stored& stored) {
  return stored ? std::string("stored") : stored.failure().reason;
}

// The IDs of the nodes the store at `path` holds, loaded as a start-up loads them.
std::vector<std::string> storedIds(const std::string& path) {
  base::Result<std::unique_ptr<Store>> opened = Store::open(path, Sync::normal);
  EXPECT_TRUE(opened) << opened.failure().message();
  if (!opened) return {};
  NodeTable table;
  const base::Result<StoreCounts> counts = (*opened)->load(table);
  EXPECT_TRUE(counts) << counts.failure().message();
  std::vector<std::string> ids;
  table.forEachNode([&ids](const Node& node) { ids.push_back(node.ID); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The store's files as a crash of the process at this moment leaves them to the next start:
// the file and its WAL copied to `to`, without the shared memory a live connection keeps.
void copyAsACrashLeavesIt(const std::string& path, const std::string& to) {
  std::filesystem::copy_file(path, to);
  if (std::filesystem::exists(path + "-wal"))
    std::filesystem::copy_file(path + "-wal", to + "-wal");
}

// Under Sync::full a sync that fails fails the transaction: each change of it is answered
// `Not stored: disk I/O error` and stays out after a crash and after a restart, though its
// frames were written whole into the WAL; the store then refuses every change until a
// restart and says so once. Each case fails at another place of the WAL: appended to frames
// no checkpoint has copied yet, or written at its start after a checkpoint copied them all
// (the WAL then longer than what it holds).
TEST(StoreSyncFailureTest, ANotStoredReplyIsFinalAcrossACrashAndARestart) {
  struct Case {
    const char* name;
    int storedBefore;      // changes committed one by one before the failure
    bool checkpointFirst;  // a reader's checkpoint empties the WAL before the failure
  } cases[] = {
      {"first transaction after the start", 0, false},
      {"appended to the WAL", 5, false},
      {"appended to a long WAL", 300, false},
      {"at the start of a WAL a checkpoint emptied", 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TempDir dir;
    FailingSyncVfs disk;
    const std::string path = dir.file("index.db");
    std::vector<std::string> expected;
    std::deque<std::string> ports;
    const auto gaugeBefore = metrics::storeStopped.value();
    {
      base::Result<std::unique_ptr<Store>> opened = Store::open(path, Sync::full);
      ASSERT_TRUE(opened) << opened.failure().message();
      Store& store = **opened;
      NodeTable table;
      store.start(table);
      for (int i = 0; i < c.storedBefore + 1; ++i) {
        const std::string_view port = ports.emplace_back(std::to_string(ports.size() + 1));
        ASSERT_EQ(reasonOf(applyAlone(store, Change::registering("10.1.0.1", port))), "stored");
        expected.push_back("10.1.0.1:" + std::string(port));
      }
      std::sort(expected.begin(), expected.end());
      if (c.checkpointFirst) {
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(reader, "PRAGMA wal_checkpoint", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(reader);
      }

      ::testing::internal::CaptureStderr();
      disk.fail(true);
      const std::string failedId = "10.1.0.2:1";
      EXPECT_EQ(reasonOf(applyAlone(store, Change::registering("10.1.0.2", "1"))),
                "disk I/O error");
      EXPECT_GT(disk.syncsFailed(), 0);
      disk.fail(false);
      const std::string stopped(Store::kStopped);
      EXPECT_EQ(reasonOf(applyAlone(store, Change::registering("10.1.0.3", "1"))), stopped);
      EXPECT_EQ(reasonOf(applyAlone(store, Change::adding("10.1.0.1:1", "f", 1))), stopped);
      EXPECT_EQ(table.lookup(failedId), nullptr);
      const std::string errors = ::testing::internal::GetCapturedStderr();
      // The disk fails the cut's sync too: only a crash of the machine could undo the cut.
      const std::string line = "Store stopped: " + path +
                               ": disk I/O error; changes are refused until a restart (the cut "
                               "of its WAL could not be synced: a crash of the machine may bring "
                               "the failed transaction back)\n";
      EXPECT_EQ(occurrences(errors, line), 1u) << errors;
      EXPECT_EQ(occurrences(log.text(), line), 1u) << log.text();
      EXPECT_EQ(metrics::storeStopped.value(), gaugeBefore + 1);

      copyAsACrashLeavesIt(path, dir.file("crashed.db"));
      EXPECT_EQ(storedIds(dir.file("crashed.db")), expected) << "after a crash";
    }
    EXPECT_EQ(metrics::storeStopped.value(), gaugeBefore);
    EXPECT_EQ(storedIds(path), expected) << "after a restart";
  }
}

// Under Sync::normal a commit asks for no sync: the changes are stored and answered so while
// the syncs of the checkpoints fail, and they are all there after a crash and a restart.
TEST(StoreSyncFailureTest, UnderNormalSyncEveryStoredChangeStays) {
  LogCapture log;
  TempDir dir;
  FailingSyncVfs disk;
  const std::string path = dir.file("index.db");
  std::vector<std::string> expected;
  std::deque<std::string> ports;
  {
    // A checkpoint once the WAL holds 1 MiB (254 pages).
    base::Result<std::unique_ptr<Store>> opened =
        Store::open(path, Sync::normal, StoreLimits{.walKeepBytes = 1 << 20});
    ASSERT_TRUE(opened) << opened.failure().message();
    Store& store = **opened;
    NodeTable table;
    store.start(table);
    disk.fail(true);
    // Enough frames for checkpoints after a commit to run and fail.
    for (int i = 0; i < 1500; ++i) {
      const std::string_view port = ports.emplace_back(std::to_string(ports.size() + 1));
      ASSERT_EQ(reasonOf(applyAlone(store, Change::registering("10.1.0.1", port))), "stored");
      expected.push_back("10.1.0.1:" + std::string(port));
    }
    EXPECT_GT(disk.syncsFailed(), 0);
    std::sort(expected.begin(), expected.end());
    copyAsACrashLeavesIt(path, dir.file("crashed.db"));
    EXPECT_EQ(storedIds(dir.file("crashed.db")), expected) << "after a crash";
  }
  disk.fail(false);
  EXPECT_EQ(storedIds(path), expected) << "after a restart";
}

}  // namespace
}  // namespace nodes
