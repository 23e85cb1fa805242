// The store's stop after a transaction failed with an I/O error, on its writer thread.
//
// A WAL transaction is committed once its commit frame is in the WAL with checksums that
// chain from the WAL's header, whether or not the sync after it succeeded. When the write of
// a transaction's frames succeeded and only the sync failed, SQLite rolls the transaction
// back in memory (the wal-index, PATH-shm, still ends at the last committed frame), but the
// frames stay in the WAL, whole: the next start, rebuilding the wal-index from the WAL,
// would take them in, and a change answered `Not stored` would be there. So the writer cuts
// the WAL back to the end of its committed frames, as the wal-index holds it, before anyone
// is answered.
//
// The WAL's size before the transaction would not do: once a checkpoint has copied every
// frame into the file, SQLite writes the next transaction at the WAL's start again, inside
// the old size. The wal-index header counts the committed frames and, after such a restart,
// none (its salts then are the new ones): the cut is at the end of those frames, or at 0.
// The header's layout is SQLite's documented one (its WAL-index format): two copies of 48
// bytes, which agree outside a write; the version at 0, isInit at 12, the page size at 14
// (1 for 65536), mxFrame at 16 and the salts, as the WAL's header holds them, at 32.
//
// A sync that failed says the disk could not write back what it was given; nothing written
// after can be trusted to reach it either, so the store stops writing, as it does when its
// file is lost: the connection is closed (SQLite's checkpoint at the close copies the
// committed frames into the file if the disk lets it) and every change is refused until a
// restart.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "index/index_metrics.hpp"
#include "index/sqlite_calls.hpp"
#include "index/store.hpp"

namespace nodes {
namespace {

using namespace sqlite;

constexpr int kWalIndexPageBytes = 32768;  // the size of every region of the wal-index
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr std::int64_t kWalHeaderBytes = 32;
constexpr std::int64_t kFrameHeaderBytes = 24;

// Where the committed frames of the WAL of `db` end, and the salts they were written with.
struct CommittedWal {
  std::int64_t end = 0;
  std::uint32_t frames = 0;
  std::array<unsigned char, 8> salts{};
};

base::Result<CommittedWal> committedWal(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2) {
    return storeFailure("the file has no wal-index");
  }
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexPageBytes, 0, &region) != SQLITE_OK ||
      region == nullptr) {
    return storeFailure("its wal-index cannot be read");
  }
  std::array<unsigned char, 96> header{};
  const auto* bytes = static_cast<const volatile unsigned char*>(region);
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = bytes[i];
  if (std::memcmp(header.data(), header.data() + 48, 48) != 0) {
    return storeFailure("the two copies of its wal-index header differ");
  }
  std::uint32_t version = 0;
  std::uint16_t page = 0;
  CommittedWal wal;
  std::memcpy(&version, header.data(), sizeof version);
  std::memcpy(&page, header.data() + 14, sizeof page);
  std::memcpy(&wal.frames, header.data() + 16, sizeof wal.frames);
  std::memcpy(wal.salts.data(), header.data() + 32, wal.salts.size());
  if (version != kWalIndexVersion || header[12] != 1) {
    return storeFailure("its wal-index header is of an unknown version");
  }
  const std::int64_t pageBytes = page == 1 ? 65536 : page;
  if (wal.frames > 0) {
    wal.end =
        kWalHeaderBytes + static_cast<std::int64_t>(wal.frames) * (pageBytes + kFrameHeaderBytes);
  }
  return wal;
}

// Cuts the WAL of `db` back to the end of its committed frames, and syncs the cut; whether
// the sync succeeded (without it the cut holds across restarts, but maybe not across a crash
// of the machine).
base::Result<bool> cutToCommitted(sqlite3* db) {
  const base::Result<CommittedWal> committed = committedWal(db);
  if (!committed) return committed.failure();
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
      wal == nullptr || wal->pMethods == nullptr) {
    return true;  // no WAL open: nothing was written to one
  }
  sqlite3_int64 size = 0;
  if (wal->pMethods->xFileSize(wal, &size) != SQLITE_OK) {
    return storeFailure("the size of its WAL cannot be read");
  }
  if (size <= committed->end) return true;
  if (committed->frames > 0) {
    std::array<unsigned char, kWalHeaderBytes> header{};
    if (wal->pMethods->xRead(wal, header.data(), header.size(), 0) != SQLITE_OK ||
        std::memcmp(header.data() + 16, committed->salts.data(), committed->salts.size()) != 0) {
      return storeFailure("its WAL's header is not the one its wal-index holds");
    }
  }
  if (wal->pMethods->xTruncate(wal, committed->end) != SQLITE_OK) {
    return storeFailure("its WAL cannot be truncated");
  }
  return wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

}  // namespace

void Store::stopAfterIoError(const std::string& reason) {
  stopped_ = true;
  incremental_ = false;
  metrics::storeStopped.add(1);
  sqlite3* db = connection_.db;
  const base::Result<bool> cut = cutToCommitted(db);
  std::string line = path_ + ": " + reason + "; changes are refused until a restart";
  if (!cut) {
    line += " (" + cut.failure().reason + ": the failed transaction may be read back at the start)";
  } else if (!*cut) {
    line +=
        " (the cut of its WAL could not be synced: a crash of the machine may bring the "
        "failed transaction back)";
  }
  base::processLog().print({"Store stopped:", line});
  base::printErr({"Store stopped: ", line, "\n"});
  closeConnection();
}

}  // namespace nodes
