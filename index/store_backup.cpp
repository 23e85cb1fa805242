// The store's online backup: a consistent copy of the file, written while a server may be
// writing it, and put under its name only once it is whole and checked.
//
// VACUUM INTO reads the file in one read transaction, so the copy is the store as one
// commit left it, whatever the writer commits meanwhile, and it never starts over as a
// page-by-page copy does when the file changes under it. That transaction keeps the
// writer's checkpoints from passing it, so it is the only thing done while the file is
// open: the connection is closed before the copy is checked.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "index/store.hpp"

namespace nodes {
namespace {

// As long as the writer may hold the file in a transaction.
constexpr int kBackupBusyTimeoutMs = 5000;

base::Failure backupFailure(std::string reason) {
  return base::fail(make_error_code(StoreError::unusable), "backup", std::move(reason));
}

base::Failure errnoFailure(const std::string& path, int error) {
  return backupFailure(path + ": " + std::strerror(error));
}

// A temporary file, removed with the object unless it was linked under its final name.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Syncs the file or folder at `path` to the disk.
base::Result<void> syncPath(const std::string& path, int flags) {
  const base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return errnoFailure(path, errno);
  return {};
}

}  // namespace

base::Result<StoreCounts> Store::backup(const std::string& from, const std::string& to) {
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) return errnoFailure(from, errno);
  if (::lstat(to.c_str(), &info) == 0) return errnoFailure(to, EEXIST);

  // Beside `to`, so that the link below stays on one file system.
  std::string name = to + ".partial-XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  const base::UniqueFd made(::mkstemp(pattern.data()));
  if (!made) return errnoFailure(to, errno);
  const TemporaryFile partial(pattern.data());

  {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const Connection source{raw};
    if (rc != SQLITE_OK) return backupFailure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(raw, kBackupBusyTimeoutMs);
    sqlite3_stmt* vacuum = nullptr;
    if (sqlite3_prepare_v2(raw, "VACUUM INTO ?1", -1, &vacuum, nullptr) != SQLITE_OK) {
      return backupFailure(sqlite3_errmsg(raw));
    }
    sqlite3_bind_text(vacuum, 1, partial.path().c_str(), -1, SQLITE_STATIC);
    const int step = sqlite3_step(vacuum);
    sqlite3_finalize(vacuum);
    if (step != SQLITE_DONE) return backupFailure(sqlite3_errmsg(raw));
  }

  {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(partial.path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const Connection copy{raw};
    if (rc != SQLITE_OK) return backupFailure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check(1)", -1, &check, nullptr) != SQLITE_OK) {
      return backupFailure(sqlite3_errmsg(raw));
    }
    std::string verdict;
    if (sqlite3_step(check) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(check, 0);
      verdict = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      verdict = sqlite3_errmsg(raw);
    }
    sqlite3_finalize(check);
    if (verdict != "ok") return backupFailure("the copy fails its integrity check: " + verdict);
  }
  const base::Result<std::optional<StoreCounts>> counted = count(partial.path());
  if (!counted) return counted.failure();
  if (!*counted) return errnoFailure(partial.path(), ENOENT);

  if (base::Result<void> synced = syncPath(partial.path(), O_RDONLY); !synced) {
    return synced.failure();
  }
  // A link, unlike a rename, refuses a `to` that appeared meanwhile.
  if (::link(partial.path().c_str(), to.c_str()) != 0) return errnoFailure(to, errno);
  std::string folder = std::filesystem::path(to).parent_path();
  if (folder.empty()) folder = ".";
  if (base::Result<void> synced = syncPath(folder, O_RDONLY | O_DIRECTORY); !synced) {
    return synced.failure();
  }
  return **counted;
}

}  // namespace nodes
