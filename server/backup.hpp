// --backup PATH: a consistent copy of the configured store, made while the server may be
// writing it, for an operator to keep or to restore.
#pragma once

#include "server/options.hpp"

namespace server {

// Reads the configuration file the invocation names as --check-config does and copies the
// store it names to the invocation's backup path (nodes::Store::backup: read-only, beside a
// running server, the copy checked before it is put under the path). Prints
// "Backed up STORE to PATH: N nodes, M files" on standard output and returns 0; or prints
// on standard error why the configuration gives none, "Unable to back up to PATH: CONFIG
// names no store", or "Unable to back up STORE to PATH: REASON" (no store file, the path
// exists, a full disk), leaving the path as it was, and returns 1. Opens no log and
// listens on nothing.
int backupStore(const Invocation& invocation);

}  // namespace server
