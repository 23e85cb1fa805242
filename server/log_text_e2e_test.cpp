// End-to-end test of client text in the log: for each field a log entry carries, a request
// with terminal control bytes in that field gets its reply byte for byte as before, while
// its entries show every control byte as \xHH, so that no client reaches the terminal of
// whoever reads the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_peer.hpp"
#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using namespace testing_support;

// Clears the screen, sets the terminal's title, rings the bell; then NUL, DEL and a byte that
// does not separate fields.
const std::string kRaw("\x1b[2J\x1b]0;owned\x07\0\x7f\x1c", 17);
const std::string kShown = R"(\x1b[2J\x1b]0;owned\x07\x00\x7f\x1c)";

// Whether `log` holds a control byte other than the newlines that end its entries (and the
// tab, vertical tab and form feed the summary entry keeps).
bool holdsControlBytes(const std::string& log) {
  for (const char c : log) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\v' && c != '\f') || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

TEST(LogTextE2E, ControlBytesInEachLoggedFieldAreEscapedRepliesUnchanged) {
  FakePeer peer(FakePeer::reply(""));
  TestServer server({.peers = {peer.address()}});
  ASSERT_TRUE(server.start());
  const std::string self = server.address();
  server.share("10.0.0.1", "1", "f");

  struct {
    const char* field;
    std::string request;
    std::string reply;
    std::vector<std::string> entries;  // texts of its entries, prefixes removed
  } cases[] = {
      {"register IP",
       "register 10.9.0.1" + kRaw + " 1\n",
       "Node: 10.9.0.1" + kRaw + ":1 registered",
       {"Node 10.9.0.1" + kShown + ":1 has been registered\n",
        "Command: register 10.9.0.1" + kShown + " 1\n\n"}},
      {"register PORT",
       "register 10.9.0.2 1" + kRaw,
       "Node: 10.9.0.2:1" + kRaw + " registered",
       {"Node 10.9.0.2:1" + kShown + " has been registered\n"}},
      {"register again",
       "register 10.9.0.2 1" + kRaw,
       "Node: 10.9.0.2:1" + kRaw + " registered",
       {"Node 10.9.0.2:1" + kShown + " is already registered\n"}},
      {"add ID",
       "add " + kRaw + " f 1",
       "Node " + kRaw + " is not registered",
       {"Node " + kShown + " is not registered\n"}},
      {"add FILE",
       "add 10.0.0.1:1 " + kRaw + " 1",
       "Node 10.0.0.1:1 Added file " + kRaw,
       {"Node 10.0.0.1:1 added  " + kShown + ": 1 bytes\n"}},
      {"rm ID",
       "rm " + kRaw + " f",
       "Node " + kRaw + " is not registered",
       {"Node " + kShown + " is not registered\n"}},
      {"rm FILE",
       "rm 10.0.0.1:1 " + kRaw,
       "removed file",
       {"Node 10.0.0.1:1 removed  " + kShown + "\n"}},
      {"unregister ID",
       "unregister 10.9.0.2:1" + kRaw,
       "Node: 10.9.0.2:1" + kRaw + " unregistered",
       {"Node 10.9.0.2:1" + kShown + " has been unregistered\n"}},
      {"unregister unknown ID",
       "unregister " + kRaw,
       "Node: " + kRaw + " unregistered",
       {"Node " + kShown + " is not registered\n"}},
      {"query MESSAGE_ID and SENDER_ID",
       "query m" + kRaw + " s" + kRaw + " 0 f",
       "10.0.0.1:1\n",
       {"Bloqueando mensages by m" + kShown + " s" + kShown + "\n",
        "Liberado mensages by m" + kShown + " s" + kShown + "\n"}},
      {"query FILE forwarded",
       "query n c 1 " + kRaw,
       "",
       {"query n " + self + " 0 " + kShown + "\n", "\n Connecting to: " + peer.address() + " \n"}},
      {"unknown word", kRaw + "\n", "orden dosent exist\n", {"Command: " + kShown + "\n\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(server.ask(c.request), c.reply);
    EXPECT_TRUE(server.waitForLog([&](const std::string&) {
      const std::string entries = server.entries();
      for (const std::string& entry : c.entries) {
        if (entries.find(entry) == std::string::npos) return false;
      }
      return true;
    })) << server.entries();
  }
  // Every request's summary entry is written after its reply: wait for the last.
  EXPECT_TRUE(server.waitForLog(
      [](const std::string& log) { return occurrences(log, "Command: ") >= 14; }));
  EXPECT_FALSE(holdsControlBytes(server.log())) << server.log();
}

}  // namespace
