// Applying a change the way the commands of the same names do.
#include "index/change.hpp"

#include "base/log.hpp"
#include "text/request_log.hpp"

namespace nodes {

bool applyChange(NodeTable& table, const Change& change) {
  switch (change.kind) {
    case Change::Kind::registerNode:
      // A duplicate ID is refused and logged inside registerNode, and its result is not passed on,
      // so true here does not mean the table changed.
      table.registerNode(NewNode(change.ip, change.port));
      return true;
    case Change::Kind::unregisterNode:
      table.unregisterNode(change.id);
      return true;
    case Change::Kind::add:
    case Change::Kind::rm:
      break;
  }
  // The shared pointer keeps the node alive after lookup releases the stripe's lock, even if
  // another thread unregisters it meanwhile.
  auto node = table.lookup(change.id);
  if (!node) {
    base::processLog().entry({"Node ", text::LogField(change.id).view(), " is not registered\n"});
    return false;
  }
  if (change.kind == Change::Kind::add) {
    node->addFile(change.file, change.size);
  } else {
    // A name the node does not hold changes nothing, yet the removal is still logged.
    node->deleteFile(change.file);
  }
  return true;
}

}  // namespace nodes
