// The store's upkeep between transactions, on its writer thread: noticing its file removed
// or replaced, giving freed pages back to the file system while no change waits, watching
// the WAL's size, and saying why a transaction failed.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "index/index_metrics.hpp"
#include "index/sqlite_calls.hpp"
#include "index/store.hpp"

namespace nodes {
namespace {

using namespace sqlite;

// Free pages given back to the file system in one transaction, between two of changes.
constexpr const char* kVacuumStep = "PRAGMA incremental_vacuum(256)";

}  // namespace

bool Store::fileLost() const {
  struct stat named {};
  return ::stat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_;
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
    if (!free) return;
    if (*free == 0 || *free == before) {
      vacuumDue_ = false;  // all given back, or nothing more will go
      return;
    }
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
