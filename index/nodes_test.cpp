// The node table: registration, files, listings, and the file-name index kept exact under
// unregister, re-register and concurrent use.
#include "index/nodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "index/index_metrics.hpp"
#include "testing/support.hpp"

namespace nodes {
namespace {

// Turns a listing or an answer into its lines, so that texts whose order is unspecified can be
// compared: "b:2\na:1\n" and "a:1\nb:2\n" both give {"a:1", "b:2"}. Being a multiset, it shows an
// ID or a file listed twice. A final newline adds no line, but a blank line counts as an empty
// one.
std::multiset<std::string> lines(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(NodeTable, RegisterTwiceKeepsTheFirstNodeAndItsFiles) {
  testing_support::LogCapture log;
  NodeTable table;
  EXPECT_TRUE(table.registerNode(NewNode("10.0.0.5", "6000")));
  table.lookup("10.0.0.5:6000")->addFile("a.txt", 7);
  // This is a different Node object with the same ID and no files. Had it replaced the first,
  // a.txt would be missing from the listing below.
  EXPECT_FALSE(table.registerNode(NewNode("10.0.0.5", "6000")));
  EXPECT_EQ(table.stateListing(),
            "Node ID: 10.0.0.5:6000, IP: 10.0.0.5, Port: 6000\nFiles:\n  a.txt: 7 bytes\n\n");
  EXPECT_EQ(log.text(),
            "Node 10.0.0.5:6000 has been registered\n"
            "Node 10.0.0.5:6000 added  a.txt: 7 bytes\n"
            "Node 10.0.0.5:6000 is already registered\n");
}

TEST(NodeTable, FieldsAreTakenAsTheyStand) {
  testing_support::LogCapture log;
  NodeTable table;
  // The ID is the two fields joined by a colon and is not split again, so the colon inside the
  // address stays in IP and the lookup has to use the whole "a:b:c".
  table.registerNode(NewNode("a:b", "c"));
  ASSERT_NE(table.lookup("a:b:c"), nullptr);
  EXPECT_EQ(table.lookup("a:b:c")->printInfo(), "Node ID: a:b:c, IP: a:b, Port: c\nFiles:\n");
}

TEST(NodeTable, FilesKeepTheLaterSizeAndEveryChangeIsLogged) {
  testing_support::LogCapture log;
  NodeTable table;
  table.registerNode(NewNode("h", "1"));
  auto node = table.lookup("h:1");
  node->addFile("f", 1);
  // The size is stored as given, negative included, and replaces the 1 from the line before; "F"
  // differs in case and so becomes a second file.
  node->addFile("f", -5);
  node->addFile("F", 2);
  node->deleteFile("missing");
  EXPECT_EQ(lines(node->printInfo()),
            (std::multiset<std::string>{"Node ID: h:1, IP: h, Port: 1", "Files:", "  f: -5 bytes",
                                        "  F: 2 bytes"}));
  EXPECT_EQ(log.text(),
            "Node h:1 has been registered\n"
            "Node h:1 added  f: 1 bytes\n"
            "Node h:1 added  f: -5 bytes\n"
            "Node h:1 added  F: 2 bytes\n"
            "Node h:1 removed  missing\n");
}

TEST(NodeTable, UnregisterLogsBothOutcomes) {
  testing_support::LogCapture log;
  NodeTable table;
  table.registerNode(NewNode("h", "1"));
  // The result is a shared pointer tested as a bool: the removed node the first time, null once
  // the ID is gone.
  EXPECT_TRUE(table.unregisterNode("h:1"));
  EXPECT_FALSE(table.unregisterNode("h:1"));
  EXPECT_EQ(table.stateListing(), "");
  EXPECT_EQ(log.text(),
            "Node h:1 has been registered\n"
            "Node h:1 has been unregistered\n"
            "Node h:1 is not registered\n");
}

// The block of a listing that holds `id`.
const std::string* blockOf(const Listing& listing, const std::string& id) {
  for (const auto& block : listing.blocks) {
    // The comma ends the ID in the match, so "b:2" does not pick the block of "b:22". The pointer
    // returned belongs to the listing, and callers compare it by address to see whether two
    // listings share one block.
    if (block->starts_with("Node ID: " + id + ",")) return block.get();
  }
  return nullptr;
}

TEST(NodeTable, ListingsAreSharedUntilTheTableChangesAndKeepTheirMoment) {
  testing_support::LogCapture log;
  NodeTable table;
  table.registerNode(NewNode("a", "1"));
  table.registerNode(NewNode("b", "2"));
  table.lookup("a:1")->addFile("x", 1);
  const auto first = table.snapshot();
  // Two shared pointers are compared here, so this asks for the same Listing object, not merely
  // for equal text.
  EXPECT_EQ(table.snapshot(), first);  // one listing for every asker while nothing changes
  EXPECT_EQ(first->bytes, first->text().size());
  EXPECT_EQ(first->text(), table.stateListing());

  // Each kind of change makes the next asker get a new listing; what did not change is
  // shared with the one before, and the one before stays what it was.
  const std::string before = first->text();
  // The changes run in this order and build on each other: y arrives with size 2, goes to 3, x
  // goes, then c:3 comes and leaves. The final check relies on what they add up to: a:1 with y at
  // 3 bytes, and b:2 with no files.
  const std::function<void()> changes[] = {
      [&] { table.lookup("a:1")->addFile("y", 2); },
      [&] { table.lookup("a:1")->addFile("y", 3); },  // a new size
      [&] { table.lookup("a:1")->deleteFile("x"); },
      [&] { table.registerNode(NewNode("c", "3")); },
      [&] { table.unregisterNode("c:3"); },
  };
  auto previous = first;
  for (const auto& change : changes) {
    change();
    const auto next = table.snapshot();
    // While `previous` is still held, its address cannot be reused, so unequal pointers do mean a
    // newly made listing.
    EXPECT_NE(next, previous);
    // None of the changes touches b:2, so its block must still be the very string that the first
    // listing took, even after five new listings.
    EXPECT_EQ(blockOf(*next, "b:2"), blockOf(*first, "b:2"));
    // The texts are compared directly rather than through lines(), so both ways of listing must
    // also visit the nodes in the same order.
    EXPECT_EQ(next->text(), table.stateListing());
    previous = next;
  }
  // A changed node gets a new block instead of having the old one edited, so the blocks held by
  // `first` still read as they did when it was taken.
  EXPECT_EQ(first->text(), before);
  EXPECT_EQ(lines(previous->text()), lines("Node ID: a:1, IP: a, Port: 1\nFiles:\n  y: 3 bytes\n\n"
                                           "Node ID: b:2, IP: b, Port: 2\nFiles:\n\n"));
  // Removing a file no node shares changes nothing.
  table.lookup("b:2")->deleteFile("none");
  // The removal is logged but does not count as a change to the table, so the same listing object
  // comes back.
  EXPECT_EQ(table.snapshot(), previous);
}

// Files entered in one go (as a table loaded from the store enters them) give the table, the
// index and the count of shared files that entering them one by one gives, silently.
TEST(NodeTable, FilesRestoredInOneGoMatchFilesRestoredOneByOne) {
  testing_support::LogCapture log;
  const std::string longName(40, 'n');
  // The entries hold views, so `longName` has to outlive them. "song" appears twice to show that
  // the later size, 4, wins within one batch, and the empty string is a file name like the others.
  const std::vector<Node::RestoredFile> files = {
      {"song", 1}, {longName, 2}, {"f", 3}, {"song", 4}, {"", 5}};
  // `entered` decides whether h:2 joins the table before or after it gets its files. In the second
  // case the names are first held in the node's own index and must move to the table's on entry.
  // The node o:1 already shares "song", so that name gains a second holder instead of being new.
  const auto build = [&](bool inOneGo, bool entered) {
    auto table = std::make_unique<NodeTable>();
    auto other = NewNode("o", "1");
    table->restoreNode(other);
    other->restoreFile("song", 9);
    auto node = NewNode("h", "2");
    if (entered) table->restoreNode(node);
    table->reserveFiles(files.size());
    if (inOneGo) {
      node->restoreFiles(files);
    } else {
      for (const auto& file : files) node->restoreFile(file.name, file.size);
    }
    if (!entered) table->restoreNode(node);
    return table;
  };
  for (const bool entered : {true, false}) {
    // The count is not tied to one table, so differences are taken. Both tables built below stay
    // alive until the end of the round, which is why the second reading is compared with twice the
    // first.
    const std::int64_t before = metrics::filesShared.value();
    const auto oneByOne = build(false, entered);
    const std::int64_t sharedOneByOne = metrics::filesShared.value() - before;
    const auto inOneGo = build(true, entered);
    EXPECT_EQ(metrics::filesShared.value() - before, 2 * sharedOneByOne) << entered;
    // One file of o:1 plus four of h:2 ("song", the long name, "f" and the empty name) make 5; the
    // repeated "song" is not counted again.
    EXPECT_EQ(sharedOneByOne, 5) << entered;
    EXPECT_EQ(lines(inOneGo->stateListing()), lines(oneByOne->stateListing())) << entered;
    EXPECT_EQ(
        lines(inOneGo->lookup("h:2")->printInfo()),
        (std::multiset<std::string>{"Node ID: h:2, IP: h, Port: 2", "Files:", "  song: 4 bytes",
                                    "  " + longName + ": 2 bytes", "  f: 3 bytes", "  : 5 bytes"}))
        << entered;
    // A braced list needs one element type, hence c_str() beside the literals; the loop variable
    // then makes a std::string of each.
    for (const std::string name : {"song", longName.c_str(), "f", "", "none"}) {
      EXPECT_EQ(lines(inOneGo->queryself(name)), lines(oneByOne->queryself(name))) << name;
    }
    EXPECT_EQ(lines(inOneGo->queryself("song")), (std::multiset<std::string>{"o:1", "h:2"}));
  }
  EXPECT_EQ(log.text(), "");
}

TEST(NodeTable, QueryselfFindsExactlyTheRegisteredHolders) {
  testing_support::LogCapture log;
  NodeTable table;
  table.registerNode(NewNode("a", "1"));
  table.registerNode(NewNode("b", "2"));
  table.lookup("a:1")->addFile("song", 1);
  table.lookup("b:2")->addFile("song", 2);
  table.lookup("b:2")->addFile("Song", 3);
  EXPECT_EQ(lines(table.queryself("song")), (std::multiset<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(table.queryself("Song"), "b:2\n");
  EXPECT_EQ(table.queryself("nothing"), "");

  table.lookup("a:1")->deleteFile("song");
  EXPECT_EQ(table.queryself("song"), "b:2\n");

  // A request still holding a node after it is unregistered changes no listing, and the
  // node registered again under the same ID starts with no files.
  auto held = table.lookup("b:2");
  table.unregisterNode("b:2");
  EXPECT_EQ(table.queryself("song"), "");
  // The shared pointer keeps the unregistered node alive and its file table still takes changes,
  // but the node is no longer a holder in the index.
  held->addFile("late", 1);
  held->deleteFile("Song");
  EXPECT_EQ(table.queryself("late"), "");
  table.registerNode(NewNode("b", "2"));
  EXPECT_EQ(table.queryself("Song"), "");
  EXPECT_EQ(table.queryself("late"), "");
  table.lookup("b:2")->addFile("late", 4);
  // The old node, still held, also has "late"; the exact text shows that only the new one is
  // listed, and once.
  EXPECT_EQ(table.queryself("late"), "b:2\n");
}

TEST(NodeTable, ConcurrentChangesLeaveAnExactIndex) {
  testing_support::LogCapture log;
  NodeTable table;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it while the threads run. Each thread uses
    // its own host, so no two threads touch the same node; what they compete for is the index,
    // through the file names they have in common.
    threads.emplace_back([&table, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Built with append: g++ 12 warns falsely on "literal" + std::string here.
        const std::string host = std::string("h").append(std::to_string(t));
        const std::string port = std::to_string(i % 10);
        const std::string id = std::string(host).append(":").append(port);
        const std::string file = std::string("f").append(std::to_string(i % 7));
        table.registerNode(NewNode(host, port));
        if (auto node = table.lookup(id)) {
          node->addFile("shared", i);
          node->addFile(file, i);
          // For ports 1, 4 and 7 the last rounds are 291, 294 and 297, all divisible by 3, so
          // those nodes end without "shared".
          if (i % 3 == 0) node->deleteFile("shared");
        }
        (void)table.queryself("shared");
        // This hits ports 0 and 5 in each of their rounds, so they end unregistered and 8 nodes
        // per thread remain, 64 in all.
        if (i % 5 == 0) table.unregisterNode(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Every file listed by the state must be found by queryself, and nothing else.
  std::map<std::string, std::multiset<std::string>> expected;
  std::istringstream state(table.stateListing());
  std::string id;
  for (std::string line; std::getline(state, line);) {
    if (line.rfind("Node ID: ", 0) == 0) {
      // The prefix is 9 characters long and the ID runs to the comma: in "Node ID: h3:2, IP: ..."
      // the comma is at 13, so 4 characters, "h3:2", are taken. The file lines that follow belong
      // to this ID until the next such line.
      id = line.substr(9, line.find(',') - 9);
    } else if (line.rfind("  ", 0) == 0) {
      expected[line.substr(2, line.find(':', 2) - 2)].insert(id);
    }
  }
  for (std::string file : {"shared", "f0", "f1", "f2", "f3", "f4", "f5", "f6"}) {
    // A name without holders gets an empty set from operator[], which matches the empty answer of
    // queryself.
    EXPECT_EQ(lines(table.queryself(file)), expected[file]) << file;
  }
}

// The IDs queryself gives for each name, next to those the state listing says share it.
void expectIndexMatchesState(const NodeTable& table, const std::vector<std::string>& names) {
  // The listing and the queries are separate calls, so no other thread may change the table
  // meanwhile. Only the names passed in are compared; a caller has to pass each name it has used.
  std::map<std::string, std::multiset<std::string>> expected;
  std::istringstream state(table.stateListing());
  std::string id;
  for (std::string line; std::getline(state, line);) {
    if (line.rfind("Node ID: ", 0) == 0) {
      id = line.substr(9, line.find(',') - 9);
    } else if (line.rfind("  ", 0) == 0) {
      // The last ": " is the one before the size, so a name may contain colons: "  a: b: 3 bytes"
      // gives "a: b".
      expected[line.substr(2, line.rfind(": ") - 2)].insert(id);
    }
  }
  for (const std::string& name : names) {
    EXPECT_EQ(lines(table.queryself(name)), expected[name]) << name;
  }
}

TEST(NodeTable, NamesOfEveryLengthAreKeptExactly) {
  testing_support::LogCapture log;
  NodeTable table;
  table.registerNode(NewNode("h", "1"));
  auto node = table.lookup("h:1");
  // Around the length up to which a name is kept in place, and far beyond it; names that
  // differ only past that length or only by a NUL byte.
  const std::vector<std::string> names = {"a",
                                          "fifteen-bytes-x",
                                          "sixteen-bytes-xx",
                                          "seventeen-bytes-x",
                                          "seventeen-bytes-y",
                                          std::string(300, 'n'),
                                          std::string("nul\0one", 7),
                                          std::string("nul\0two", 7)};
  std::multiset<std::string> listing = {"Node ID: h:1, IP: h, Port: 1", "Files:"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    node->addFile(names[i], static_cast<std::int64_t>(i));
    listing.insert("  " + names[i] + ": " + std::to_string(i) + " bytes");
  }
  EXPECT_EQ(lines(node->printInfo()), listing);
  for (const std::string& name : names) EXPECT_EQ(table.queryself(name), "h:1\n") << name;
  // This name shares its first 16 bytes with two recorded ones, and the next is a prefix of the
  // recorded 300-byte name; neither may match.
  EXPECT_EQ(table.queryself("seventeen-bytes-z"), "");
  EXPECT_EQ(table.queryself(std::string(299, 'n')), "");

  for (const std::string& name : names) node->deleteFile(name);
  EXPECT_EQ(node->printInfo(), "Node ID: h:1, IP: h, Port: 1\nFiles:\n");
  for (const std::string& name : names) EXPECT_EQ(table.queryself(name), "") << name;
  node->addFile(names[5], 9);  // a name given up by everyone can come back
  EXPECT_EQ(table.queryself(names[5]), "h:1\n");
}

TEST(NodeTable, HoldersOfASharedFileStayExactAsNodesComeAndGo) {
  testing_support::LogCapture log;
  NodeTable table;
  std::multiset<std::string> holders;
  for (int i = 0; i < 6; ++i) {
    table.registerNode(NewNode("h", std::to_string(i)));
    table.lookup("h:" + std::to_string(i))->addFile("x", i);
    holders.insert("h:" + std::to_string(i));
  }
  EXPECT_EQ(lines(table.queryself("x")), holders);
  // The first holder, one in the middle, the last, then a file removed rather than a node.
  for (int i : {0, 3, 5}) {
    table.unregisterNode("h:" + std::to_string(i));
    holders.erase("h:" + std::to_string(i));
    EXPECT_EQ(lines(table.queryself("x")), holders) << "after h:" << i;
  }
  table.lookup("h:2")->deleteFile("x");
  holders.erase("h:2");
  EXPECT_EQ(lines(table.queryself("x")), holders);
  table.lookup("h:1")->deleteFile("x");
  table.lookup("h:4")->deleteFile("x");
  EXPECT_EQ(table.queryself("x"), "");
  table.lookup("h:4")->addFile("x", 1);
  EXPECT_EQ(table.queryself("x"), "h:4\n");
}

TEST(NodeTable, ANodeKeepsItsFilesAcrossTablesAndRegistrations) {
  testing_support::LogCapture log;
  NodeTable first;
  NodeTable second;
  // Files added before the node is registered anywhere are found once it is.
  auto node = NewNode("h", "1");
  node->addFile("early", 1);
  node->addFile("a-name-too-long-to-be-kept-in-place", 2);
  EXPECT_EQ(first.queryself("early"), "");
  EXPECT_TRUE(first.registerNode(node));
  EXPECT_EQ(first.queryself("early"), "h:1\n");
  EXPECT_EQ(first.queryself("a-name-too-long-to-be-kept-in-place"), "h:1\n");

  // One table at a time.
  EXPECT_FALSE(second.registerNode(node));
  EXPECT_EQ(second.stateListing(), "");
  EXPECT_EQ(second.queryself("early"), "");

  // The same node, unregistered and entered again, comes back with its files.
  first.unregisterNode("h:1");
  // The node is in neither table now, yet it records the file and logs it; the name becomes
  // findable when the node is entered again.
  node->addFile("while-out", 3);
  EXPECT_EQ(first.queryself("while-out"), "");
  EXPECT_TRUE(first.registerNode(node));
  EXPECT_EQ(first.queryself("while-out"), "h:1\n");

  // Moved to the other table, it is found there only.
  first.unregisterNode("h:1");
  EXPECT_TRUE(second.registerNode(node));
  for (const char* name : {"early", "a-name-too-long-to-be-kept-in-place", "while-out"}) {
    EXPECT_EQ(first.queryself(name), "") << name;
    EXPECT_EQ(second.queryself(name), "h:1\n") << name;
  }
  node->deleteFile("early");
  EXPECT_EQ(second.queryself("early"), "");
  EXPECT_EQ(lines(node->printInfo()),
            (std::multiset<std::string>{"Node ID: h:1, IP: h, Port: 1",
                                        "Files:", "  a-name-too-long-to-be-kept-in-place: 2 bytes",
                                        "  while-out: 3 bytes"}));
  EXPECT_EQ(log.text(),
            "Node h:1 added  early: 1 bytes\n"
            "Node h:1 added  a-name-too-long-to-be-kept-in-place: 2 bytes\n"
            "Node h:1 has been registered\n"
            "Node h:1 is already registered\n"
            "Node h:1 has been unregistered\n"
            "Node h:1 added  while-out: 3 bytes\n"
            "Node h:1 has been registered\n"
            "Node h:1 has been unregistered\n"
            "Node h:1 has been registered\n"
            "Node h:1 removed  early\n");
}

TEST(NodeTable, NodesHeldPastTheirTableStayUsable) {
  testing_support::LogCapture log;
  // Declared outside the inner scope so that the node outlives its table. It shares ownership of
  // the index that holds its file names, so the names stay valid after the table is destroyed.
  std::shared_ptr<Node> held;
  {
    NodeTable table;
    table.registerNode(NewNode("h", "1"));
    held = table.lookup("h:1");
    held->addFile("kept", 1);
  }
  held->addFile("later", 2);
  held->deleteFile("kept");
  EXPECT_EQ(held->printInfo(), "Node ID: h:1, IP: h, Port: 1\nFiles:\n  later: 2 bytes\n");
  NodeTable next;
  // The end of the first table must also have ended the registration there, or this one would turn
  // the node away.
  EXPECT_TRUE(next.registerNode(held));
  EXPECT_EQ(next.queryself("later"), "h:1\n");
}

TEST(NodeTable, NodesUnregisteredWhileOthersUseThemLeaveAnExactIndex) {
  // Every thread works on the same few IDs, so nodes are unregistered and registered again
  // while other threads still hold them, add to them and list them.
  testing_support::LogCapture log;
  NodeTable table;
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  const std::vector<std::string> names = {"common", "a", "b", "c", "d-name-kept-on-the-heap"};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, &names, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Eight threads share four IDs, each starting at an offset of its own: thread 1 begins at
        // port 1, thread 5 there as well.
        const std::string port = std::to_string((i + t) % 4);
        table.registerNode(NewNode("h", port));
        // Another thread may unregister the ID between the two calls, so the lookup can come back
        // empty.
        if (auto node = table.lookup("h:" + port)) {
          node->addFile("common", i);
          node->addFile(names[static_cast<std::size_t>(i + t) % names.size()], t);
          if ((i + t) % 3 == 0) node->deleteFile(names[static_cast<std::size_t>(i) % names.size()]);
          if (i % 7 == t % 7) table.unregisterNode("h:" + port);
          // Placed after the possible unregistering, so that some of these additions reach a node
          // that has already left the table and must not show up in the index.
          node->addFile("after", i);
          (void)node->printInfo();
        }
        (void)table.queryself("common");
        if (i % 50 == 0) (void)table.stateListing();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> all = names;
  // The threads add "after" by itself, outside `names`, so it has to be appended for the final
  // check to cover it.
  all.push_back("after");
  expectIndexMatchesState(table, all);
}

}  // namespace
}  // namespace nodes
