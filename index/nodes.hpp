// The node index: the registered file-sharing nodes, each with the files it shares and
// their sizes, and the listings built from them.
//
// Locks, always taken in this order: the `mu` of the table's stripes (a stripe holds the
// nodes whose IDs hash to it; several stripes are taken in ascending order), then a node's
// `mutex`, then the file-name index's `holdersMu`. Each log entry that describes a change
// is written while the lock guarding that change is held, so the log shows the changes of
// each node in the order they happened. No lock is held during network I/O.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/spin_mutex.hpp"
#include "base/text_map.hpp"
#include "index/flat_table.hpp"
#include "text/ip.hpp"

namespace nodes {

class NodeTable;
class FileEntry;  // one file name, kept once for every node that shares it
class FileIndex;  // the file names of a table and its nodes, with their holders

// Hash and equality that let the tables be searched with a string_view, without a copy.
using base::TextHash;
template <typename V>
using TextMap = base::TextMap<V>;

// One registered node. Shared: a request that looked a node up may go on using it after
// another request has unregistered it; its changes then reach no listing.
class Node {
 public:
  Node(std::string_view ip, std::string_view port);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  const std::string IP;    // the address field of "register", as given
  const std::string Port;  // the port field of "register", as given
  const std::string ID;    // IP ":" Port, the key of the node table

  // The client address the node was registered from, when a bound per address counts it;
  // set before the node is registered and never after.
  std::optional<text::IpAddress> registeredFrom;

  // Records `filename` with `filesize`, replacing an earlier size, and logs
  // "Node %s added  %s: %d bytes\n". A new name when the node shares `maxFiles` files
  // already changes nothing and logs nothing: returns false then, else true.
  bool addFile(std::string_view filename, std::int64_t filesize,
               std::size_t maxFiles = std::numeric_limits<std::size_t>::max());

  // Forgets `filename` if the node shares it, and logs "Node %s removed  %s\n" either way.
  void deleteFile(std::string_view filename);

  // Records `filename` with `filesize` as addFile does, without a log entry: for a table
  // loaded from the store.
  void restoreFile(std::string_view filename, std::int64_t filesize);

  // One file of a node loaded from the store.
  struct RestoredFile {
    std::string_view name;
    std::int64_t size = 0;
  };
  // Records each of `restored` as restoreFile does, taking the node's locks once and making
  // room in its file table for all of them first: for a table loaded from the store.
  void restoreFiles(std::span<const RestoredFile> restored);

  // "Node ID: %s, IP: %s, Port: %s\n", "Files:\n", then "  %s: %d bytes\n" for each file.
  std::string printInfo() const;

 private:
  friend class NodeTable;

  // One shared file: its name, kept in `files`, and its size.
  struct FileSlot {
    FileEntry* name = nullptr;
    std::int64_t size = 0;
  };
  struct FileSlotTraits {
    using Slot = FileSlot;
    using Key = const FileEntry*;
    static bool isEmpty(const FileSlot& slot) noexcept { return slot.name == nullptr; }
    static Key keyOf(const FileSlot& slot) noexcept { return slot.name; }
    static std::size_t hash(Key name) noexcept { return reinterpret_cast<std::uintptr_t>(name); }
  };

  enum class Logged { yes, no };
  bool putFile(std::string_view filename, std::int64_t filesize, std::size_t maxFiles,
               Logged logged);
  void appendInfo(std::string& out) const;
  void appendInfoLocked(std::string& out) const;  // needs mutex
  // The printInfo() text followed by "\n", kept until the node changes. Needs mutex.
  const std::shared_ptr<const std::string>& listedBlock() const;
  void joinIndex(const std::shared_ptr<FileIndex>& index);  // needs mutex
  void enlist();                                            // needs mutex
  void delist();                                            // needs mutex

  mutable base::SpinMutex mutex;
  FlatTable<FileSlotTraits> fileMap;  // guarded by mutex
  // Guarded by mutex: the index holding the names of fileMap (the table's once the node is
  // registered, one of its own before), and whether the node is listed there as a holder
  // of its files, which it is exactly while a table holds it.
  std::shared_ptr<FileIndex> files;
  bool registered = false;
  // Guarded by mutex: the block of the state listing, nullptr until a listing needs it
  // and again after every change; listings still being sent keep the blocks they took.
  mutable std::shared_ptr<const std::string> block;
};

// The state listing at one moment: the blocks of the registered nodes, each the node's
// printInfo() text and "\n", shared by every reply made from it and by later listings
// while the node does not change. Sent piece by piece, it costs one copy of each block
// however many askers read it.
struct Listing {
  std::vector<std::shared_ptr<const std::string>> blocks;
  std::size_t bytes = 0;      // the sum of the blocks' sizes
  std::uint64_t version = 0;  // the table's count of changes when it was taken

  std::string text() const;  // the blocks one after another
};

// A new node with ID IP ":" Port and no files; not entered into any table.
std::shared_ptr<Node> NewNode(std::string_view ip, std::string_view port);

// The node table with the index from file name to the nodes that share it.
class NodeTable {
 public:
  NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;
  ~NodeTable();

  // Enters `node` under its ID unless the ID is taken, logging "Node %s has been
  // registered\n"; otherwise logs "Node %s is already registered\n" and keeps the node
  // already there with its files. A node is in one table at a time: one still registered
  // in another table is turned away in the same words. Returns whether `node` was entered.
  bool registerNode(std::shared_ptr<Node> node);

  // Enters `node` as registerNode does, without a log entry: for a table loaded from the
  // store. Returns whether it was entered.
  bool restoreNode(std::shared_ptr<Node> node);

  // Makes room in the file-name index for `count` names more, so that a table loaded from
  // the store does not grow it name by name.
  void reserveFiles(std::size_t count);

  // Removes the node with `id`, logging "Node %s has been unregistered\n", or logs
  // "Node %s is not registered\n". Returns the node removed, or nothing.
  std::shared_ptr<Node> unregisterNode(std::string_view id);

  // The node registered under `id`, or nothing.
  std::shared_ptr<Node> lookup(std::string_view id) const;

  // Calls `visit` on every registered node, one stripe's lock held at a time: for a table
  // loaded from the store, before it changes.
  void forEachNode(const std::function<void(const Node&)>& visit) const;

  // The IDs of the registered nodes sharing exactly `filename`, each followed by "\n", in
  // no particular order; empty when none does. Costs in proportion to those nodes.
  std::string queryself(std::string_view filename) const;

  // The same as one shared text, nullptr when no node shares `filename`: every caller gets
  // the one text made since the holders of the name last changed while a caller still holds
  // it, so that many replies to one large answer cost one copy of it.
  std::shared_ptr<const std::string> sharedAnswer(std::string_view filename) const;

  // Every registered node's printInfo() text followed by "\n", in no particular order.
  std::string stateListing() const;

  // The same as a listing of shared blocks: the one taken last when the table has not
  // changed since, else a new one. A new one holds every stripe only while it gathers the
  // blocks, building those of the nodes that changed since they were last listed.
  std::shared_ptr<const Listing> snapshot() const;

 private:
  struct NodeSlotTraits {
    using Slot = std::shared_ptr<Node>;
    using Key = std::string_view;
    static bool isEmpty(const Slot& slot) noexcept { return slot == nullptr; }
    static Key keyOf(const Slot& slot) noexcept { return slot->ID; }
    static std::size_t hash(Key id) noexcept { return TextHash{}(id); }
  };

  // The nodes by ID, split by a hash of the ID into stripes of their own lock, so that
  // changes to different nodes, each logged under its stripe's lock, rarely wait for each
  // other. Who needs the whole table at one moment holds every stripe, in order (few
  // enough stripes that the thread sanitizer, which follows at most 64 locks held at once,
  // can follow a listing).
  static constexpr std::size_t kStripes = 32;
  struct alignas(64) Stripe {
    mutable base::SpinMutex mu;
    FlatTable<NodeSlotTraits> nodeMap;  // guarded by mu
  };
  static std::size_t stripeOf(std::size_t idHash) noexcept { return idHash % kStripes; }
  bool enter(std::shared_ptr<Node> node, Node::Logged logged);
  std::array<Stripe, kStripes> stripes;

  // The names of the files of the table's nodes, each with the registered nodes that share
  // it; guarded by its own `holdersMu`. Nodes unregistered while a request still holds them
  // keep their names here until they are gone.
  const std::shared_ptr<FileIndex> files;

  // The listing taken last, and the lock of taking one (which waits for one being taken).
  mutable std::mutex snapshotMu;
  mutable std::shared_ptr<const Listing> latest;  // guarded by snapshotMu
};

}  // namespace nodes
