// The file-name index of a node table: each file name kept once, with the registered nodes
// that share it. Only the table's own code (index/nodes.cpp) includes this.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/spin_mutex.hpp"
#include "index/flat_table.hpp"
#include "index/nodes.hpp"

namespace nodes {

// One file name with the registered nodes that share it. Every field but the name is
// guarded by the index's `holdersMu`; the name never changes, and the entry stays alive
// while the `fileMap` of whoever reads it refers to it.
//
// Entries are many, so they are kept small: a name of up to 16 bytes is stored in place,
// a longer one in a buffer of its own, which makes the entry 40 bytes.
class FileEntry {
 public:
  explicit FileEntry(std::string_view text) : size_(static_cast<std::uint32_t>(text.size())) {
    if (isLong()) {
      std::construct_at(&text_.onHeap, std::make_unique<char[]>(size_));
      std::copy(text.begin(), text.end(), text_.onHeap.get());
    } else {
      std::copy(text.begin(), text.end(), text_.inPlace);
    }
  }
  FileEntry(const FileEntry&) = delete;
  FileEntry& operator=(const FileEntry&) = delete;
  ~FileEntry() {
    if (isLong()) std::destroy_at(&text_.onHeap);
  }

  std::string_view name() const noexcept {
    return {isLong() ? text_.onHeap.get() : text_.inPlace, size_};
  }

  void addHolder(Node* node) {
    if (first_ == nullptr) {
      first_ = node;
      return;
    }
    if (!more_) more_ = std::make_unique<Holders>();
    more_->answer.reset();
    more_->nodes.push_back(node);
  }

  void removeHolder(Node* node) {
    if (more_) more_->answer.reset();
    if (first_ == node) {
      first_ = more_ ? more_->nodes.back() : nullptr;
      if (more_) more_->nodes.pop_back();
    } else if (more_) {
      auto pos = std::find(more_->nodes.begin(), more_->nodes.end(), node);
      if (pos != more_->nodes.end()) {
        *pos = more_->nodes.back();
        more_->nodes.pop_back();
      }
    }
    if (more_ && more_->nodes.empty()) more_.reset();
  }

  // Each registered holder's ID followed by "\n".
  void appendHolders(std::string& out) const {
    if (first_ != nullptr) out.append(first_->ID).push_back('\n');
    if (!more_) return;
    for (const Node* node : more_->nodes) out.append(node->ID).push_back('\n');
  }

  // The same text, shared with every reply that still holds the one made since the holders
  // last changed; nullptr when there is no holder.
  std::shared_ptr<const std::string> sharedHolders() const {
    if (first_ == nullptr) return nullptr;
    if (more_) {
      if (std::shared_ptr<const std::string> kept = more_->answer.lock()) return kept;
    }
    std::string text;
    appendHolders(text);
    auto made = std::make_shared<const std::string>(std::move(text));
    if (more_) more_->answer = made;
    return made;
  }

  // The fileMaps that refer to this entry, registered or not, count one each.
  void addRef() noexcept { ++refs_; }
  bool dropRef() noexcept { return --refs_ == 0; }  // whether that was the last

 private:
  static constexpr std::size_t kInPlace = 16;
  bool isLong() const noexcept { return size_ > kInPlace; }

  union Text {
    Text() : inPlace{} {}
    ~Text() {}
    char inPlace[kInPlace];
    std::unique_ptr<char[]> onHeap;
  } text_;
  std::uint32_t size_;
  std::uint32_t refs_ = 0;
  // The holders after the first, and the text of all of them that replies still share: only
  // a name of several holders has an answer large enough to be worth sharing.
  struct Holders {
    std::vector<Node*> nodes;
    mutable std::weak_ptr<const std::string> answer;  // forgotten at every change of holders
  };
  Node* first_ = nullptr;          // a registered holder; none when nullptr
  std::unique_ptr<Holders> more_;  // the other registered holders, when there are
};
static_assert(sizeof(void*) != 8 || sizeof(FileEntry) == 40);

// The file names of one table and its nodes. Every function needs `holdersMu`.
class FileIndex {
 public:
  base::SpinMutex holdersMu;
  // Every change of the table or of its nodes' files adds one, under holdersMu; read
  // without it to tell whether a listing is still the table as it is.
  std::atomic<std::uint64_t> changes{0};
  void changed() noexcept { changes.fetch_add(1, std::memory_order_release); }

  // The entry for `name`, or nullptr.
  FileEntry* find(std::string_view name) noexcept {
    const auto* slot = names.find(name);
    return slot == nullptr ? nullptr : slot->get();
  }

  // The entry for `name`, made when missing. A new entry has no references yet: the caller
  // takes one before it lets go of `holdersMu`.
  FileEntry* intern(std::string_view name) { return intern(name, hash(name)); }
  // The same with hash(name), computed once for the search and the insertion.
  FileEntry* intern(std::string_view name, std::size_t hash) {
    if (const auto* slot = names.find(name, hash)) return slot->get();
    return names.insert(std::make_unique<FileEntry>(name), hash).get();
  }
  static std::size_t hash(std::string_view name) noexcept { return NameTraits::hash(name); }
  void prefetch(std::size_t hash) const noexcept { names.prefetch(hash); }

  // Room for `count` names more.
  void reserve(std::size_t count) { names.reserve(names.size() + count); }

  // Gives back one reference to `entry`, which is dropped with the last one.
  void release(FileEntry* entry) noexcept {
    if (entry->dropRef()) names.erase(*names.find(entry->name()));
  }

 private:
  struct NameTraits {
    using Slot = std::unique_ptr<FileEntry>;
    using Key = std::string_view;
    static bool isEmpty(const Slot& slot) noexcept { return slot == nullptr; }
    static Key keyOf(const Slot& slot) noexcept { return slot->name(); }
    static std::size_t hash(Key name) noexcept { return std::hash<std::string_view>{}(name); }
  };

  FlatTable<NameTraits> names;  // guarded by holdersMu
};

}  // namespace nodes
