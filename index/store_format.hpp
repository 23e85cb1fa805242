// The formats of the store's file, for the store alone: the schema a new file gets, how a
// node's registering address is kept, and the migration of a file of format 1.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "text/ip.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nodes {

// Two tables keyed as the node table is: nodes by ID, with the address each was registered
// from when one was counted (NULL otherwise), and files by node ID and name.
inline constexpr const char* kSchema =
    "CREATE TABLE nodes(id BLOB PRIMARY KEY, ip BLOB NOT NULL, port BLOB NOT NULL, "
    "registered_from BLOB) WITHOUT ROWID;"
    "CREATE TABLE files(node BLOB NOT NULL, name BLOB NOT NULL, size INTEGER NOT NULL, "
    "PRIMARY KEY(node, name)) WITHOUT ROWID;";

// A registering address as the store keeps it, the 16 bytes of its IPv6 form: bound to the
// statement's parameter `index` (left NULL for none), and read from its `column`.
void bindAddress(sqlite3_stmt* statement, int index, const std::optional<text::IpAddress>& address);
base::Result<std::optional<text::IpAddress>> columnAddress(sqlite3_stmt* statement, int column);

// Copies the file of format 1 at `path`, open in `db`, to the first free name of PATH.v1,
// PATH.v1.2, PATH.v1.3, ... (a consistent copy, what the WAL holds included, that the build
// before opens as its own), then migrates the file to format 2 in one transaction: its
// nodes are counted for no address.
base::Result<void> migrateFromFormat1(sqlite3* db, const std::string& path);

}  // namespace nodes
