// The node table and the node records. A node's files are kept twice: in its own
// `fileMap`, for its listing, and in the table's `holders`, so that a lookup by file name
// costs in proportion to the nodes that share the file, not to the size of the table.
#include "index/nodes.hpp"

#include <algorithm>
#include <charconv>

#include "server/log.hpp"

namespace nodes {
namespace {

// Decimal text of a number, kept in a small buffer of its own.
class DecimalText {
 public:
  explicit DecimalText(std::int64_t value) {
    auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, value);
    length_ = static_cast<std::size_t>(end - digits_);
  }
  std::string_view view() const { return {digits_, length_}; }

 private:
  char digits_[24];
  std::size_t length_ = 0;
};

}  // namespace

Node::Node(std::string_view ip, std::string_view port)
    : IP(ip), Port(port), ID(std::string(ip) + ":" + std::string(port)) {}

std::shared_ptr<Node> NewNode(std::string_view ip, std::string_view port) {
  return std::make_shared<Node>(ip, port);
}

void Node::addFile(std::string_view filename, std::int64_t filesize) {
  std::lock_guard lock(mutex);
  auto it = fileMap.find(filename);
  if (it != fileMap.end()) {
    it->second = filesize;
  } else {
    fileMap.emplace(filename, filesize);
    if (owner != nullptr) owner->addHolder(filename, this);
  }
  DecimalText size(filesize);
  server::processLog().entry({"Node ", ID, " added  ", filename, ": ", size.view(), " bytes\n"});
}

void Node::deleteFile(std::string_view filename) {
  std::lock_guard lock(mutex);
  auto it = fileMap.find(filename);
  if (it != fileMap.end()) {
    if (owner != nullptr) owner->removeHolder(filename, this);
    fileMap.erase(it);
  }
  server::processLog().entry({"Node ", ID, " removed  ", filename, "\n"});
}

std::string Node::printInfo() const {
  std::string out;
  appendInfo(out);
  return out;
}

void Node::appendInfo(std::string& out) const {
  std::lock_guard lock(mutex);
  out.append("Node ID: ").append(ID).append(", IP: ").append(IP);
  out.append(", Port: ").append(Port).append("\nFiles:\n");
  for (const auto& [name, size] : fileMap) {
    DecimalText sizeText(size);
    out.append("  ").append(name).append(": ").append(sizeText.view()).append(" bytes\n");
  }
}

NodeTable::~NodeTable() {
  // Nodes still shared by someone must not point back at a table that is gone.
  std::lock_guard lock(mu);
  for (auto& [id, node] : nodeMap) {
    std::lock_guard nodeLock(node->mutex);
    node->owner = nullptr;
  }
}

bool NodeTable::registerNode(std::shared_ptr<Node> node) {
  std::lock_guard lock(mu);
  auto [it, inserted] = nodeMap.try_emplace(node->ID, node);
  if (!inserted) {
    server::processLog().entry({"Node ", node->ID, " is already registered\n"});
    return false;
  }
  {
    std::lock_guard nodeLock(node->mutex);
    node->owner = this;
    for (const auto& [name, size] : node->fileMap) addHolder(name, node.get());
  }
  server::processLog().entry({"Node ", node->ID, " has been registered\n"});
  return true;
}

bool NodeTable::unregisterNode(std::string_view id) {
  std::shared_ptr<Node> removed;  // released after the locks, outside the table
  std::lock_guard lock(mu);
  auto it = nodeMap.find(id);
  if (it == nodeMap.end()) {
    server::processLog().entry({"Node ", id, " is not registered\n"});
    return false;
  }
  removed = std::move(it->second);
  {
    std::lock_guard nodeLock(removed->mutex);
    for (const auto& [name, size] : removed->fileMap) removeHolder(name, removed.get());
    removed->owner = nullptr;
  }
  nodeMap.erase(it);
  server::processLog().entry({"Node ", id, " has been unregistered\n"});
  return true;
}

std::shared_ptr<Node> NodeTable::lookup(std::string_view id) const {
  std::lock_guard lock(mu);
  auto it = nodeMap.find(id);
  if (it == nodeMap.end()) return nullptr;
  return it->second;
}

std::string NodeTable::queryself(std::string_view filename) const {
  // `holders` changes only under its own lock, and lists nodes the table still holds, so
  // this lock alone gives an exact answer without stopping registrations.
  std::string out;
  std::lock_guard lock(holdersMu);
  auto it = holders.find(filename);
  if (it == holders.end()) return out;
  for (const Node* node : it->second) out.append(node->ID).push_back('\n');
  return out;
}

std::string NodeTable::stateListing() const {
  std::string out;
  std::lock_guard lock(mu);
  for (const auto& [id, node] : nodeMap) {
    node->appendInfo(out);
    out.push_back('\n');
  }
  return out;
}

void NodeTable::addHolder(std::string_view filename, Node* node) {
  std::lock_guard lock(holdersMu);
  auto it = holders.find(filename);
  if (it == holders.end()) it = holders.emplace(filename, std::vector<Node*>{}).first;
  it->second.push_back(node);
}

void NodeTable::removeHolder(std::string_view filename, Node* node) {
  std::lock_guard lock(holdersMu);
  auto it = holders.find(filename);
  if (it == holders.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), node);
  if (pos != list.end()) {
    *pos = list.back();
    list.pop_back();
  }
  if (list.empty()) holders.erase(it);
}

}  // namespace nodes
