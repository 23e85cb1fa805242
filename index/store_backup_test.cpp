// Tests of the store's backup on real SQLite files: the copy of a store a writer holds loads
// as a store with what was committed, the writer goes on and its WAL is checkpointed after
// it, and each refusal leaves the target as it was and no temporary file beside it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "index/store.hpp"
#include "testing/support.hpp"

namespace nodes {
namespace {

using testing_support::LogCapture;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

asio::awaitable<void> applyOne(Store& store, Change change, Stored& outcome) {
  auto storing = store.apply(change);
  outcome = co_await std::move(storing);
}

// Applies `changes` one after the other, each acknowledged before the next is sent.
void applyInTurn(Store& store, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    asio::io_context loop;
    Stored outcome = Outcome{};
    asio::co_spawn(loop, applyOne(store, change, outcome), asio::detached);
    loop.run();
    ASSERT_TRUE(outcome) << outcome.failure().message();
  }
}

// The files beside `path` whose names start with its own.
std::vector<std::string> besides(const std::string& path) {
  const std::filesystem::path p(path);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
    const std::string name = entry.path().filename();
    if (name.rfind(p.filename().string(), 0) == 0) names.push_back(name);
  }
  return names;
}

// A state listing as a set: each node's lines sorted, the nodes sorted, since the listing
// follows the table's own order.
std::vector<std::vector<std::string>> asSet(const std::string& listing) {
  std::vector<std::vector<std::string>> nodes(1);
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    const std::string line = listing.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      nodes.emplace_back();
    } else {
      nodes.back().push_back(line);
    }
  }
  for (auto& node : nodes) std::sort(node.begin(), node.end());
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// The checkpoint sequence number of the WAL's header, which grows each time a writer starts
// the WAL over after a checkpoint that no reader held back.
std::uint32_t walRestarts(const std::string& wal) {
  const std::string header = readFile(wal).substr(0, 32);
  if (header.size() < 16) return 0;
  std::uint32_t n = 0;
  for (int i = 12; i < 16; ++i) n = (n << 8) | static_cast<unsigned char>(header[i]);
  return n;
}

// A copy of a store its writer holds is a store with everything committed before it; the
// writer's changes after it are not in it, and its WAL is started over after it.
TEST(StoreBackupTest, CopiesWhatWasCommittedBesideTheWriter) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("index.db");
  NodeTable table;
  // A checkpoint once the WAL holds 1 MiB (254 pages), which the 1,500 changes below pass.
  base::Result<std::unique_ptr<Store>> opened =
      Store::open(path, Sync::normal, StoreLimits{.walKeepBytes = 1 << 20});
  ASSERT_TRUE(opened) << opened.failure().message();
  Store& store = **opened;
  store.start(table);
  std::vector<std::string> ips;
  ips.reserve(30);
  for (int i = 0; i < 30; ++i) ips.push_back("10.4.0." + std::to_string(i));
  std::vector<std::string> ids;
  ids.reserve(ips.size());
  for (const std::string& ip : ips) ids.push_back(ip + ":1");
  std::vector<Change> changes;
  for (int i = 0; i < 30; ++i) {
    changes.push_back(Change::registering(ips[i], "1"));
    changes.push_back(Change::adding(ids[i], "a", i));
    changes.push_back(Change::adding(ids[i], "b", -i));
  }
  changes.push_back(Change::removing(ids[0], "b"));
  changes.push_back(Change::unregistering(ids[1]));
  applyInTurn(store, changes);

  const std::string copy = dir.file("copy.db");
  const base::Result<StoreCounts> backedUp = Store::backup(path, copy);
  ASSERT_TRUE(backedUp) << backedUp.failure().message();
  EXPECT_EQ(backedUp->nodes, 29);
  EXPECT_EQ(backedUp->files, 57);
  EXPECT_EQ(besides(copy), std::vector<std::string>{"copy.db"});
  const std::string atBackup = table.stateListing();

  const std::uint32_t restarts = walRestarts(path + "-wal");
  std::vector<Change> more;
  std::vector<std::string> moreIps;
  moreIps.reserve(1500);
  for (int i = 0; i < 1500; ++i)
    moreIps.push_back("10.5." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  more.reserve(moreIps.size());
  for (const std::string& ip : moreIps) more.push_back(Change::registering(ip, "2"));
  applyInTurn(store, more);
  EXPECT_GT(walRestarts(path + "-wal"), restarts) << "no checkpoint after the backup";

  NodeTable loaded;
  base::Result<std::unique_ptr<Store>> reopened = Store::open(copy, Sync::normal);
  ASSERT_TRUE(reopened) << reopened.failure().message();
  const base::Result<StoreCounts> counts = (*reopened)->load(loaded);
  ASSERT_TRUE(counts) << counts.failure().message();
  EXPECT_EQ(counts->nodes, 29);
  EXPECT_EQ(asSet(loaded.stateListing()), asSet(atBackup));
}

// Each refusal names its reason and leaves the target as it was, with nothing beside it.
TEST(StoreBackupTest, RefusalsLeaveTheTargetAsItWas) {
  TempDir dir;
  const std::string store = dir.file("index.db");
  {
    base::Result<std::unique_ptr<Store>> opened = Store::open(store, Sync::normal);
    ASSERT_TRUE(opened) << opened.failure().message();
  }
  writeFile(dir.file("notes.txt"), "not a database");
  writeFile(dir.file("existing.db"), "kept");
  struct Case {
    std::string name, from, to, reason;
    bool targetExists;
  } cases[] = {
      {"missing store", dir.file("none.db"), dir.file("a.db"),
       dir.file("none.db") + ": No such file or directory", false},
      {"existing target", store, dir.file("existing.db"), dir.file("existing.db") + ": File exists",
       true},
      {"not a database", dir.file("notes.txt"), dir.file("b.db"), "file is not a database", false},
      {"missing folder", store, dir.file("missing/c.db"),
       dir.file("missing/c.db") + ": No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.targetExists ? readFile(c.to) : "";
    const base::Result<StoreCounts> backedUp = Store::backup(c.from, c.to);
    ASSERT_FALSE(backedUp);
    EXPECT_EQ(backedUp.error(), StoreError::unusable);
    EXPECT_EQ(backedUp.failure().reason, c.reason);
    EXPECT_EQ(std::filesystem::exists(c.to), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(readFile(c.to), before);
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"existing.db", "index.db", "notes.txt"}));
}

}  // namespace
}  // namespace nodes
