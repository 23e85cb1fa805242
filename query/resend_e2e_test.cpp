// End-to-end tests of how a server answers a resend of a forwarded query: two real server
// processes on loopback, the first forwarding to the second, asked by the test as a querier
// that resends would ask them, in both forwarding modes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/support.hpp"
#include "testing/test_server.hpp"

namespace {

using testing_support::Forwarding;
using testing_support::occurrences;
using testing_support::TestServer;

// The node a server registers at its start, sharing the file f.
std::string node(const TestServer& server) {
  return "10.0.0.1:" + std::to_string(server.port()) + "\n";
}

class ResendE2E : public testing::TestWithParam<Forwarding> {};

TEST_P(ResendE2E, IsServedUnlessItsOriginalCameFirst) {
  TestServer asked({.forwarding = GetParam()});
  TestServer holder({.forwarding = GetParam()});
  ASSERT_TRUE(holder.start());
  ASSERT_TRUE(asked.start({holder.address()}));
  for (TestServer* server : {&asked, &holder}) {
    server->share("10.0.0.1", std::to_string(server->port()), "f");
  }
  const std::string both = node(asked) + node(holder);

  // The resend came first: it is served, the holder's line with the rest.
  EXPECT_EQ(asked.ask("query q:1 127.0.0.1:9 1 f resend"), "resend: served\n" + both);
  // A second resend is served again, and finds the id seen; the original comes last, a
  // copy that says its resend took its place.
  EXPECT_EQ(asked.ask("query q:1 127.0.0.1:9 1 f resend"), "resend: served\n");
  EXPECT_EQ(asked.ask("query q:1 127.0.0.1:9 1 f"), "resend: taken\n");

  // The original came first: the resend is told so, and nothing else happens.
  EXPECT_EQ(asked.ask("query q:2 127.0.0.1:9 1 f"), both);
  ASSERT_TRUE(asked.waitForLog([](const std::string& log) {
    return log.ends_with("Command: query q:2 127.0.0.1:9 1 f\n");
  }));
  const std::size_t before = asked.entries().size();
  EXPECT_EQ(asked.ask("query q:2 127.0.0.1:9 1 f resend"), "resend: first\n");
  const std::string resend = "Command: query q:2 127.0.0.1:9 1 f resend\n";
  ASSERT_TRUE(asked.waitForLog([&](const std::string& log) { return log.ends_with(resend); }));
  static const std::regex entries(
      "Client connected: 127\\.0\\.0\\.1:\\d+\n"
      "Bytes: 14 Client: 127\\.0\\.0\\.1:\\d+ Transfer_Time: [0-9.]+(ns|µs|ms|s) " +
      std::string("Command: query q:2 127\\.0\\.0\\.1:9 1 f resend\n"));
  const std::string added = asked.entries().substr(before);
  EXPECT_TRUE(std::regex_match(added, entries)) << added;

  // A query that starts a flood is never a resend.
  EXPECT_EQ(asked.ask("query 0 client 1 f resend"), both);

  // The holder was asked once for each flood.
  const std::string forwarded = "Command: query q:1 " + asked.address() + " 0 f\n";
  ASSERT_TRUE(holder.waitForLog([&](const std::string& log) {
    return occurrences(log, "Command: query ") == 3;
  })) << holder.entries();
  const std::string holderEntries = holder.entries();
  EXPECT_EQ(occurrences(holderEntries, forwarded), 1u) << holderEntries;
  EXPECT_EQ(occurrences(holderEntries, "Command: query q:2 " + asked.address() + " 0 f\n"), 1u)
      << holderEntries;
}

INSTANTIATE_TEST_SUITE_P(Modes, ResendE2E,
                         testing::Values(Forwarding::sequential, Forwarding::parallel),
                         [](const testing::TestParamInfo<Forwarding>& mode) {
                           return mode.param == Forwarding::parallel ? "Parallel" : "Sequential";
                         });

}  // namespace
