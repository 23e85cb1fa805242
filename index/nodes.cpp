// The node table and the node records. Each file name is kept once, in a `FileEntry` of the
// table's `FileIndex`, with the registered nodes that share it, so that a lookup by file
// name costs in proportion to those nodes, not to the size of the table; a node's
// `fileMap` maps those entries to its sizes. An entry lives while some node's `fileMap`
// refers to it, registered or not.
#include "index/nodes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>

#include "base/log.hpp"
#include "index/file_index.hpp"
#include "index/index_metrics.hpp"
#include "text/request_log.hpp"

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

namespace {

// IP ":" Port, made in one allocation.
std::string idOf(std::string_view ip, std::string_view port) {
  std::string id;
  id.reserve(ip.size() + 1 + port.size());
  id.append(ip).append(":").append(port);
  return id;
}

}  // namespace

Node::Node(std::string_view ip, std::string_view port) : IP(ip), Port(port), ID(idOf(ip, port)) {}

Node::~Node() {
  if (files == nullptr) return;
  std::lock_guard namesLock(files->holdersMu);
  // No table holds the node any more, so it is nobody's holder: only references are left.
  fileMap.forEach([this](const FileSlot& slot) { files->release(slot.name); });
}

std::shared_ptr<Node> NewNode(std::string_view ip, std::string_view port) {
  return std::make_shared<Node>(ip, port);
}

bool Node::addFile(std::string_view filename, std::int64_t filesize, std::size_t maxFiles) {
  return putFile(filename, filesize, maxFiles, Logged::yes);
}

void Node::restoreFile(std::string_view filename, std::int64_t filesize) {
  putFile(filename, filesize, std::numeric_limits<std::size_t>::max(), Logged::no);
}

void Node::restoreFiles(std::span<const RestoredFile> restored) {
  std::lock_guard lock(mutex);
  if (files == nullptr) files = std::make_shared<FileIndex>();
  fileMap.reserve(fileMap.size() + restored.size());  // built before holdersMu is taken
  std::vector<std::size_t> hashes(restored.size());   // and the names hashed
  for (std::size_t i = 0; i < restored.size(); ++i) hashes[i] = FileIndex::hash(restored[i].name);
  std::int64_t added = 0;
  {
    std::lock_guard namesLock(files->holdersMu);
    files->changed();
    block.reset();
    // The names' slots are fetched a few names ahead: the index of a large table is far
    // bigger than the processor's caches, and each search would otherwise wait for memory.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < std::min(kAhead, hashes.size()); ++i) files->prefetch(hashes[i]);
    for (std::size_t i = 0; i < restored.size(); ++i) {
      if (i + kAhead < restored.size()) files->prefetch(hashes[i + kAhead]);
      const RestoredFile& file = restored[i];
      FileEntry* entry = files->intern(file.name, hashes[i]);
      if (FileSlot* slot = fileMap.find(entry)) {
        slot->size = file.size;
        continue;
      }
      entry->addRef();
      if (registered) entry->addHolder(this);
      fileMap.insert({entry, file.size});
      ++added;
    }
    if (registered) metrics::filesShared.add(added);
  }
}

bool Node::putFile(std::string_view filename, std::int64_t filesize, std::size_t maxFiles,
                   Logged logged) {
  std::lock_guard lock(mutex);
  if (files == nullptr) files = std::make_shared<FileIndex>();
  const bool full = fileMap.size() >= maxFiles;
  if (!full) fileMap.reserve(fileMap.size() + 1);  // built before holdersMu is taken
  {
    std::lock_guard namesLock(files->holdersMu);
    FileEntry* entry = full ? files->find(filename) : files->intern(filename);
    FileSlot* slot = entry == nullptr ? nullptr : fileMap.find(entry);
    if (slot == nullptr && full) return false;
    files->changed();
    block.reset();
    if (slot != nullptr) {
      slot->size = filesize;
    } else {
      entry->addRef();
      if (registered) {
        entry->addHolder(this);
        metrics::filesShared.add(1);
      }
      fileMap.insert({entry, filesize});
    }
  }
  if (logged == Logged::no) return true;
  DecimalText size(filesize);
  base::processLog().entry({"Node ", text::LogField(ID).view(), " added  ",
                            text::LogField(filename).view(), ": ", size.view(), " bytes\n"});
  return true;
}

void Node::deleteFile(std::string_view filename) {
  std::lock_guard lock(mutex);
  if (files != nullptr) {
    std::lock_guard namesLock(files->holdersMu);
    FileEntry* entry = files->find(filename);
    if (FileSlot* slot = entry == nullptr ? nullptr : fileMap.find(entry)) {
      files->changed();
      block.reset();
      fileMap.erase(*slot);
      if (registered) {
        entry->removeHolder(this);
        metrics::filesShared.add(-1);
      }
      files->release(entry);
    }
  }
  base::processLog().entry(
      {"Node ", text::LogField(ID).view(), " removed  ", text::LogField(filename).view(), "\n"});
}

std::string Node::printInfo() const {
  std::string out;
  appendInfo(out);
  return out;
}

void Node::appendInfo(std::string& out) const {
  std::lock_guard lock(mutex);
  appendInfoLocked(out);
}

void Node::appendInfoLocked(std::string& out) const {
  out.append("Node ID: ").append(ID).append(", IP: ").append(IP);
  out.append(", Port: ").append(Port).append("\nFiles:\n");
  fileMap.forEach([&out](const FileSlot& slot) {
    DecimalText sizeText(slot.size);
    out.append("  ").append(slot.name->name()).append(": ").append(sizeText.view());
    out.append(" bytes\n");
  });
}

void Node::joinIndex(const std::shared_ptr<FileIndex>& index) {
  if (files == index) return;
  if (files != nullptr && !fileMap.empty()) {
    // The names move one index at a time, so that two holdersMu are never held together.
    FlatTable<FileSlotTraits> moved;
    moved.reserve(fileMap.size());
    {
      std::lock_guard namesLock(index->holdersMu);
      fileMap.forEach([&](const FileSlot& slot) {
        FileEntry* entry = index->intern(slot.name->name());
        entry->addRef();
        moved.insert({entry, slot.size});
      });
    }
    {
      std::lock_guard namesLock(files->holdersMu);
      fileMap.forEach([this](const FileSlot& slot) { files->release(slot.name); });
    }
    fileMap = std::move(moved);
  }
  files = index;
}

const std::shared_ptr<const std::string>& Node::listedBlock() const {
  if (block == nullptr) {
    std::string text;
    appendInfoLocked(text);
    text.push_back('\n');
    block = std::make_shared<const std::string>(std::move(text));
  }
  return block;
}

void Node::enlist() {
  std::lock_guard namesLock(files->holdersMu);
  files->changed();
  fileMap.forEach([this](const FileSlot& slot) { slot.name->addHolder(this); });
  registered = true;
  metrics::nodesRegistered.add(1);
  metrics::filesShared.add(static_cast<std::int64_t>(fileMap.size()));
}

void Node::delist() {
  if (registered) {
    std::lock_guard namesLock(files->holdersMu);
    files->changed();
    fileMap.forEach([this](const FileSlot& slot) { slot.name->removeHolder(this); });
    metrics::nodesRegistered.add(-1);
    metrics::filesShared.add(-static_cast<std::int64_t>(fileMap.size()));
  }
  registered = false;
}

NodeTable::NodeTable() : files(std::make_shared<FileIndex>()) {}

NodeTable::~NodeTable() {
  // Nodes still shared by someone must not stay listed in an index no table reads.
  for (Stripe& stripe : stripes) {
    std::lock_guard lock(stripe.mu);
    stripe.nodeMap.forEach([](const std::shared_ptr<Node>& node) {
      std::lock_guard nodeLock(node->mutex);
      node->delist();
    });
  }
}

bool NodeTable::registerNode(std::shared_ptr<Node> node) {
  return enter(std::move(node), Node::Logged::yes);
}

bool NodeTable::restoreNode(std::shared_ptr<Node> node) {
  return enter(std::move(node), Node::Logged::no);
}

void NodeTable::reserveFiles(std::size_t count) {
  std::lock_guard namesLock(files->holdersMu);
  files->reserve(count);
}

bool NodeTable::enter(std::shared_ptr<Node> node, Node::Logged logged) {
  const bool logs = logged == Node::Logged::yes;
  const std::size_t hash = TextHash{}(node->ID);  // hashed once, for the stripe and its map
  Stripe& stripe = stripes[stripeOf(hash)];
  std::lock_guard lock(stripe.mu);
  if (stripe.nodeMap.find(node->ID, hash) != nullptr) {
    if (logs)
      base::processLog().entry(
          {"Node ", text::LogField(node->ID).view(), " is already registered\n"});
    return false;
  }
  {
    std::lock_guard nodeLock(node->mutex);
    if (node->registered) {
      if (logs)
        base::processLog().entry(
            {"Node ", text::LogField(node->ID).view(), " is already registered\n"});
      return false;
    }
    node->joinIndex(files);
    node->enlist();
  }
  const std::shared_ptr<Node>& entered = stripe.nodeMap.insert(std::move(node), hash);
  if (logs) {
    base::processLog().entry(
        {"Node ", text::LogField(entered->ID).view(), " has been registered\n"});
  }
  return true;
}

std::shared_ptr<Node> NodeTable::unregisterNode(std::string_view id) {
  std::shared_ptr<Node> removed;
  const std::size_t hash = TextHash{}(id);
  Stripe& stripe = stripes[stripeOf(hash)];
  std::lock_guard lock(stripe.mu);
  std::shared_ptr<Node>* slot = stripe.nodeMap.find(id, hash);
  if (slot == nullptr) {
    base::processLog().entry({"Node ", text::LogField(id).view(), " is not registered\n"});
    return nullptr;
  }
  removed = *slot;
  {
    std::lock_guard nodeLock(removed->mutex);
    removed->delist();
  }
  stripe.nodeMap.erase(*slot);
  base::processLog().entry({"Node ", text::LogField(id).view(), " has been unregistered\n"});
  return removed;
}

std::shared_ptr<Node> NodeTable::lookup(std::string_view id) const {
  const std::size_t hash = TextHash{}(id);
  const Stripe& stripe = stripes[stripeOf(hash)];
  std::lock_guard lock(stripe.mu);
  const std::shared_ptr<Node>* slot = stripe.nodeMap.find(id, hash);
  return slot == nullptr ? nullptr : *slot;
}

void NodeTable::forEachNode(const std::function<void(const Node&)>& visit) const {
  for (const Stripe& stripe : stripes) {
    std::lock_guard lock(stripe.mu);
    stripe.nodeMap.forEach([&visit](const std::shared_ptr<Node>& node) { visit(*node); });
  }
}

std::string NodeTable::queryself(std::string_view filename) const {
  // The holders change only under holdersMu, and list nodes the table still holds, so this
  // lock alone gives an exact answer without stopping registrations.
  std::string out;
  std::lock_guard lock(files->holdersMu);
  if (const FileEntry* entry = files->find(filename)) entry->appendHolders(out);
  return out;
}

std::shared_ptr<const std::string> NodeTable::sharedAnswer(std::string_view filename) const {
  std::lock_guard lock(files->holdersMu);
  const FileEntry* entry = files->find(filename);
  return entry != nullptr ? entry->sharedHolders() : nullptr;
}

std::string NodeTable::stateListing() const { return snapshot()->text(); }

std::shared_ptr<const Listing> NodeTable::snapshot() const {
  std::lock_guard taking(snapshotMu);
  if (latest != nullptr && latest->version == files->changes.load(std::memory_order_acquire)) {
    return latest;
  }
  auto listing = std::make_shared<Listing>();
  {
    // Every stripe is held at once, in order, so the listing is the table at one moment.
    std::array<std::unique_lock<base::SpinMutex>, kStripes> locks;
    for (std::size_t i = 0; i < kStripes; ++i) locks[i] = std::unique_lock(stripes[i].mu);
    // Read before the blocks: a change that comes while they are gathered makes the count
    // larger than this, so the listing is never taken for newer than it is.
    listing->version = files->changes.load(std::memory_order_acquire);
    std::size_t count = 0;
    for (const Stripe& stripe : stripes) count += stripe.nodeMap.size();
    listing->blocks.reserve(count);
    for (const Stripe& stripe : stripes) {
      stripe.nodeMap.forEach([&listing](const std::shared_ptr<Node>& node) {
        std::lock_guard nodeLock(node->mutex);
        const std::shared_ptr<const std::string>& block = node->listedBlock();
        listing->bytes += block->size();
        listing->blocks.push_back(block);
      });
    }
  }
  latest = std::move(listing);
  return latest;
}

std::string Listing::text() const {
  std::string out;
  out.reserve(bytes);
  for (const auto& block : blocks) out.append(*block);
  return out;
}

}  // namespace nodes
