// Loading the store into the node table at start: every node, then every node's files in
// one go each, with the name index reserved from a count of the files first.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/nodes.hpp"
#include "index/sqlite_calls.hpp"
#include "index/store.hpp"
#include "index/store_format.hpp"

namespace nodes {

using namespace sqlite;

base::Result<StoreCounts> Store::load(NodeTable& table) {
  sqlite3* db = connection_.db;
  StoreCounts counts;
  base::Result<Statement> nodes = prepare(db, "SELECT id, ip, port, registered_from FROM nodes");
  if (!nodes) return nodes.failure();
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(nodes->get())) == SQLITE_ROW) {
    auto node = NewNode(columnText(nodes->get(), 1), columnText(nodes->get(), 2));
    if (node->ID != columnText(nodes->get(), 0)) {
      return storeFailure("node " + std::string(columnText(nodes->get(), 0)) +
                          " is stored with another address and port");
    }
    base::Result<std::optional<text::IpAddress>> from = columnAddress(nodes->get(), 3);
    if (!from) return from.failure();
    node->registeredFrom = *from;
    table.restoreNode(std::move(node));
    ++counts.nodes;
  }
  if (rc != SQLITE_DONE) return lastFailure(db);

  const base::Result<std::int64_t> fileCount = queryNumber(db, "SELECT count(*) FROM files");
  if (!fileCount) return fileCount.failure();
  table.reserveFiles(static_cast<std::size_t>(*fileCount));

  base::Result<Statement> files = prepare(db, "SELECT node, name, size FROM files");
  if (!files) return files.failure();
  // The files come by node: each node's run of them is gathered (its names one after another
  // in `names`) and entered in one go.
  std::shared_ptr<Node> node;
  std::string names;
  std::vector<std::pair<std::size_t, std::int64_t>> ends;  // each name's end in names, its size
  std::vector<Node::RestoredFile> run;
  const auto enterRun = [&] {
    if (!node || ends.empty()) return;
    run.clear();
    std::size_t start = 0;
    for (const auto& [end, size] : ends) {
      run.push_back({std::string_view(names).substr(start, end - start), size});
      start = end;
    }
    node->restoreFiles(run);
    names.clear();
    ends.clear();
  };
  while ((rc = sqlite3_step(files->get())) == SQLITE_ROW) {
    const std::string_view id = columnText(files->get(), 0);
    if (!node || node->ID != id) {
      enterRun();
      node = table.lookup(id);
      if (!node) return storeFailure("a file of node " + std::string(id) + ", which is not stored");
    }
    names.append(columnText(files->get(), 1));
    ends.emplace_back(names.size(), sqlite3_column_int64(files->get(), 2));
    ++counts.files;
  }
  if (rc != SQLITE_DONE) return lastFailure(db);
  enterRun();
  return counts;
}

}  // namespace nodes
