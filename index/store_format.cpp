/*
 * Converts a node's registering address to and from its column, and upgrades a file of format 1 in
 * place. The migration first writes a copy beside the file and changes the schema only once that
 * copy is complete, so a failed copy leaves the file in format 1. Loading then reads each address
 * back, with NULL meaning none.
 */
#include "index/store_format.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "index/sqlite_calls.hpp"
#include "index/store.hpp"

namespace nodes {
namespace {

// SQLite keeps user_version in the file's header, so it commits or rolls back together with the
// new column.
constexpr const char* kFromFormat1 =
    "BEGIN IMMEDIATE;"
    "ALTER TABLE nodes ADD COLUMN registered_from BLOB;"
    "PRAGMA user_version=2;"
    "COMMIT";

base::Result<void> keepFormat1Copy(sqlite3* db, const std::string& path) {
  for (int n = 1; n < 100; ++n) {
    std::string copy = path + ".v1";
    if (n > 1) copy.append(".").append(std::to_string(n));
    struct stat info {};
    // A name counts as free only on ENOENT; after any other stat error the next is tried, up to
    // PATH.v1.99.
    if (::stat(copy.c_str(), &info) == 0 || errno != ENOENT) continue;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &raw, nullptr) != SQLITE_OK) {
      return sqlite::storeFailure(sqlite3_errmsg(db));
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> vacuum(raw, sqlite3_finalize);
    sqlite3_bind_text(raw, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) {
      return sqlite::storeFailure("copying it to " + copy +
                                  " before its migration: " + sqlite3_errmsg(db));
    }
    return {};
  }
  return sqlite::storeFailure("no free name beside it for the copy of format 1");
}

}  // namespace

void bindAddress(sqlite3_stmt* statement, int index,
                 const std::optional<text::IpAddress>& address) {
  // SQLITE_STATIC makes no copy, so `address` must outlive the statement's use of it. Without an
  // address nothing is bound, and a value bound earlier stays until the bindings are cleared.
  if (address) {
    sqlite3_bind_blob(statement, index, address->bytes.data(),
                      static_cast<int>(address->bytes.size()), SQLITE_STATIC);
  }
}

base::Result<std::optional<text::IpAddress>> columnAddress(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  // SQLite returns a null pointer for an empty blob too, so both read as no address.
  if (bytes == nullptr || size == 0) return std::optional<text::IpAddress>();
  text::IpAddress address;
  if (size != address.bytes.size()) {
    return sqlite::storeFailure("a node is stored with a registering address of " +
                                std::to_string(size) + " bytes");
  }
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  std::copy(first, first + size, address.bytes.begin());
  return std::optional<text::IpAddress>(address);
}

base::Result<void> migrateFromFormat1(sqlite3* db, const std::string& path) {
  if (base::Result<void> kept = keepFormat1Copy(db, path); !kept) return kept.failure();
  if (sqlite3_exec(db, kFromFormat1, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message is taken before the ROLLBACK, which would replace it.
    base::Failure failure = sqlite::storeFailure(sqlite3_errmsg(db));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failure;
  }
  return {};
}

}  // namespace nodes
