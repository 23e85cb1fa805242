// The node table: registration, files, listings, and the file-name index kept exact under
// unregister, re-register and concurrent use.
#include "index/nodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "testing/support.hpp"

namespace nodes {
namespace {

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
  EXPECT_TRUE(table.unregisterNode("h:1"));
  EXPECT_FALSE(table.unregisterNode("h:1"));
  EXPECT_EQ(table.stateListing(), "");
  EXPECT_EQ(log.text(),
            "Node h:1 has been registered\n"
            "Node h:1 has been unregistered\n"
            "Node h:1 is not registered\n");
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
  held->addFile("late", 1);
  held->deleteFile("Song");
  EXPECT_EQ(table.queryself("late"), "");
  table.registerNode(NewNode("b", "2"));
  EXPECT_EQ(table.queryself("Song"), "");
  EXPECT_EQ(table.queryself("late"), "");
  table.lookup("b:2")->addFile("late", 4);
  EXPECT_EQ(table.queryself("late"), "b:2\n");
}

TEST(NodeTable, ConcurrentChangesLeaveAnExactIndex) {
  testing_support::LogCapture log;
  NodeTable table;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string port = std::to_string(i % 10);
        std::string id = "h" + std::to_string(t) + ":" + port;
        table.registerNode(NewNode("h" + std::to_string(t), port));
        if (auto node = table.lookup(id)) {
          node->addFile("shared", i);
          node->addFile("f" + std::to_string(i % 7), i);
          if (i % 3 == 0) node->deleteFile("shared");
        }
        (void)table.queryself("shared");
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
      id = line.substr(9, line.find(',') - 9);
    } else if (line.rfind("  ", 0) == 0) {
      expected[line.substr(2, line.find(':', 2) - 2)].insert(id);
    }
  }
  for (std::string file : {"shared", "f0", "f1", "f2", "f3", "f4", "f5", "f6"}) {
    EXPECT_EQ(lines(table.queryself(file)), expected[file]) << file;
  }
}

}  // namespace
}  // namespace nodes
