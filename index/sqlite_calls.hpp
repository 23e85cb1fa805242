// The SQLite calls the store's files share: a statement owned by its handle, the failure of
// a store that cannot be used with the reason in words, and the few calls every step makes.
// Internal to index/: only the store's own files include it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "index/store.hpp"

namespace nodes::sqlite {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The failure of a store that cannot be used, or of a transaction, with the reason in words.
inline base::Failure storeFailure(std::string reason) {
  return base::fail(make_error_code(StoreError::unusable), "store", std::move(reason));
}
inline base::Failure lastFailure(sqlite3* db) { return storeFailure(sqlite3_errmsg(db)); }

// A prepared statement for `sql`.
inline base::Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    return lastFailure(db);
  }
  return Statement(raw);
}

inline void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  if (text.empty()) {
    sqlite3_bind_zeroblob(statement, index, 0);
  } else {
    sqlite3_bind_blob64(statement, index, text.data(), text.size(), SQLITE_STATIC);
  }
}

inline std::string_view columnText(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

// Runs a statement that returns no rows and makes it ready to run again; the result code.
inline int run(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

// The integer of the first column of the first row `sql` gives.
inline base::Result<std::int64_t> queryNumber(sqlite3* db, const char* sql) {
  base::Result<Statement> statement = prepare(db, sql);
  if (!statement) return statement.failure();
  if (sqlite3_step(statement->get()) != SQLITE_ROW) return lastFailure(db);
  return sqlite3_column_int64(statement->get(), 0);
}

inline base::Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return lastFailure(db);
  return {};
}

}  // namespace nodes::sqlite
