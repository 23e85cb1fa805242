// The dispatcher: the command table, minimum field counts, the default reply and the
// replies of each command, through process_comand as the connection calls it.
#include "server/dispatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "testing/run_awaitable.hpp"
#include "testing/support.hpp"

namespace server {
namespace {

// Runs one request to its end and hands back the whole result, so tests see the reply and the
// summary text without a connection. At most 1024 bytes are copied, yet the full request size is
// passed as the bytes read, which leaves the cut to process_comand. The coroutine keeps references
// to the buffer, querier and client; these locals outlive it because runAwaitable returns only
// once it has finished.
CommandResult dispatch(std::string_view request, Services& services) {
  std::array<char, 1024> buffer{};
  std::memcpy(buffer.data(), request.data(), std::min(request.size(), buffer.size()));
  const query::Querier querier;
  const Client client;
  return testing_support::runAwaitable(
      process_comand(static_cast<std::int64_t>(request.size()), buffer, services, querier, client));
}

struct Case {
  const char* name;
  std::string request;
  std::string reply;
  std::optional<std::string> logged{};  // the request as the summary shows it, when not as sent
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Dispatcher : public ::testing::TestWithParam<Case> {};

TEST_P(Dispatcher, Replies) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  // Each case gets a fresh table holding just h:1, so no case depends on what another changed.
  table.registerNode(nodes::NewNode("h", "1"));
  Services services{table};
  CommandResult result = dispatch(GetParam().request, services);
  // replyText, because "state" leaves output empty and answers through listing.
  EXPECT_EQ(result.replyText(), GetParam().reply);
  EXPECT_EQ(result.extra_logs, "Command: " + GetParam().logged.value_or(GetParam().request));
}

// "register\xa0x y" splits into two fields, the first being no command word. Removing a.txt, which
// h:1 does not have, and unregistering the absent h:9 still get the success reply. The generator's
// names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatcher,
    ::testing::Values(
        Case{"Register", "register 10.0.0.5 6000\n", "Node: 10.0.0.5:6000 registered"},
        Case{"RegisterTooFewFields", "register 10.0.0.5", "orden dosent exist\n"},
        Case{"UpperCaseWord", "REGISTER a b", "orden dosent exist\n"},
        Case{"Empty", "", "orden dosent exist\n"},
        Case{"WhiteSpaceOnly", " \t\r\n", "orden dosent exist\n"},
        Case{"UnknownWord", "hello world", "orden dosent exist\n"},
        Case{"UnitSeparatorIsNoSpace", "state\x1f", "orden dosent exist\n", "state\\x1f"},
        Case{"NoBreakSpaceSeparates", "register\xc2\xa0x y", "Node: x:y registered"},
        Case{"LoneA0DoesNotSeparate", "register\xa0x y", "orden dosent exist\n"},
        Case{"CrLfIgnored", "unregister h:9\r\n", "Node: h:9 unregistered"},
        Case{"Unregister", "unregister h:1", "Node: h:1 unregistered"},
        Case{"UnregisterTooFew", "unregister", "orden dosent exist\n"},
        Case{"Add", "add h:1 a.txt 10", "Node h:1 Added file a.txt"},
        Case{"AddTooFew", "add h:1 a.txt", "orden dosent exist\n"},
        Case{"AddUnknownNode", "add h:2 a.txt 10", "Node h:2 is not registered"},
        Case{"Rm", "rm h:1 a.txt extra fields", "removed file"},
        Case{"RmTooFew", "rm h:1", "orden dosent exist\n"},
        Case{"RmUnknownNode", "rm x:1 a.txt", "Node x:1 is not registered"},
        Case{"QueryTooFewFieldsIsEmpty", "query 0 c", ""},
        Case{"QueryWordTooFewIsEmpty", "query", ""},
        Case{"State", "state", "Node ID: h:1, IP: h, Port: 1\nFiles:\n\n"},
        Case{"StateWithExtraFields", "state now please",
             "Node ID: h:1, IP: h, Port: 1\nFiles:\n\n"}),
    [](const ::testing::TestParamInfo<Case>& caseInfo) { return caseInfo.param.name; });

TEST(DispatcherLog, AddWithBadSizeStoresZeroAndLogsIt) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Services services{table};
  dispatch("register 10.0.0.5 6000", services);
  dispatch("add 10.0.0.5:6000 song.mp3 many", services);
  dispatch("add 10.0.0.5:6001 song.mp3 1", services);
  // The add for port 6001 creates no node.
  EXPECT_EQ(table.stateListing(),
            "Node ID: 10.0.0.5:6000, IP: 10.0.0.5, Port: 6000\nFiles:\n  song.mp3: 0 bytes\n\n");
  // No "Command: " lines appear here: process_comand returns that text in extra_logs.
  EXPECT_EQ(log.text(),
            "Node 10.0.0.5:6000 has been registered\n"
            "Node 10.0.0.5:6000 added  song.mp3: 0 bytes\n"
            "Node 10.0.0.5:6001 is not registered\n");
}

TEST(DispatcherLog, RequestIsCutAtTheBytesRead) {
  testing_support::LogCapture log;
  nodes::NodeTable table;
  Services services{table};
  // 13 + 2000 = 2013 bytes, clamped to the buffer's 1024, so the fourth field keeps 1011 of its
  // x's. With no guard the logged text has no shorter bound.
  std::string request = "register a b " + std::string(2000, 'x');
  CommandResult result = dispatch(request, services);
  EXPECT_EQ(result.output, "Node: a:b registered");
  EXPECT_EQ(result.extra_logs, "Command: " + request.substr(0, 1024));
}

}  // namespace
}  // namespace server
