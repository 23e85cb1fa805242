// The node index: the registered file-sharing nodes, each with the files it shares and
// their sizes, and the listings built from them.
//
// Locks, always taken in this order: the table's `mu`, then a node's `mutex`, then the
// table's `holdersMu` (the file-name index). Each log entry that describes a change is
// written while the lock guarding that change is held, so the log's order is the order of
// the changes. No lock is held during network I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nodes {

class NodeTable;

// Hash and equality that let the tables be searched with a string_view, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One registered node. Shared: a request that looked a node up may go on using it after
// another request has unregistered it; its changes then reach no listing.
class Node {
 public:
  Node(std::string_view ip, std::string_view port);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string IP;    // the address field of "register", as given
  const std::string Port;  // the port field of "register", as given
  const std::string ID;    // IP ":" Port, the key of the node table

  // Records `filename` with `filesize`, replacing an earlier size, and logs
  // "Node %s added  %s: %d bytes\n".
  void addFile(std::string_view filename, std::int64_t filesize);

  // Forgets `filename` if the node shares it, and logs "Node %s removed  %s\n" either way.
  void deleteFile(std::string_view filename);

  // "Node ID: %s, IP: %s, Port: %s\n", "Files:\n", then "  %s: %d bytes\n" for each file.
  std::string printInfo() const;

 private:
  friend class NodeTable;
  void appendInfo(std::string& out) const;

  mutable std::mutex mutex;
  TextMap<std::int64_t> fileMap;  // guarded by mutex
  NodeTable* owner = nullptr;     // guarded by mutex: the table holding this node, if any
};

// A new node with ID IP ":" Port and no files; not entered into any table.
std::shared_ptr<Node> NewNode(std::string_view ip, std::string_view port);

// The node table with the index from file name to the nodes that share it.
class NodeTable {
 public:
  NodeTable() = default;
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;
  ~NodeTable();

  // Enters `node` under its ID unless the ID is taken, logging "Node %s has been
  // registered\n"; otherwise logs "Node %s is already registered\n" and keeps the node
  // already there with its files. Returns whether `node` was entered.
  bool registerNode(std::shared_ptr<Node> node);

  // Removes the node with `id`, logging "Node %s has been unregistered\n", or logs
  // "Node %s is not registered\n". Returns whether a node was removed.
  bool unregisterNode(std::string_view id);

  // The node registered under `id`, or nothing.
  std::shared_ptr<Node> lookup(std::string_view id) const;

  // The IDs of the registered nodes sharing exactly `filename`, each followed by "\n", in
  // no particular order; empty when none does. Costs in proportion to those nodes.
  std::string queryself(std::string_view filename) const;

  // Every registered node's printInfo() text followed by "\n", in no particular order.
  std::string stateListing() const;

 private:
  friend class Node;
  void addHolder(std::string_view filename, Node* node);     // needs node->mutex
  void removeHolder(std::string_view filename, Node* node);  // needs node->mutex

  mutable std::mutex mu;
  TextMap<std::shared_ptr<Node>> nodeMap;  // guarded by mu

  // Every file name some registered node shares, with those nodes. A node is listed here
  // only while `nodeMap` holds it, which keeps the raw pointers valid.
  mutable std::mutex holdersMu;
  TextMap<std::vector<Node*>> holders;  // guarded by holdersMu
};

}  // namespace nodes
