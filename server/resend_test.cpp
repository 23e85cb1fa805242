// Resends of a forwarded query, through the dispatcher and the flooding as a server runs
// them, with a peer played by the test: which answer a resend gets, that a resend served is
// handled byte for byte as its original would have been, that one whose original came first
// touches nothing.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "query/flooding.hpp"
#include "query/query_metrics.hpp"
#include "server/dispatch.hpp"
#include "testing/fake_peer.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/support.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;
using query::ForwardingMode;
using testing_support::FakePeer;

CommandResult dispatch(std::string_view request, Services& services, const Client& client = {}) {
  std::array<char, 1024> buffer{};
  std::memcpy(buffer.data(), request.data(), std::min(request.size(), buffer.size()));
  return testing_support::runAwaitable(
      process_comand(static_cast<std::int64_t>(request.size()), buffer, services, {}, client));
}

// This server holds the node 10.0.0.1:1 with the file f and forwards to `peers`.
struct Server {
  Server(ForwardingMode mode, std::vector<std::string> peers)
      : flooding({"127.0.0.1:9000", std::move(peers)}, table, peerClient, 1, {}, mode) {
    table.registerNode(nodes::NewNode("10.0.0.1", "1"));
    table.lookup("10.0.0.1:1")->addFile("f", 5);
  }
  nodes::NodeTable table;
  query::PeerClient peerClient;
  query::Flooding flooding;
  Services services{table, &flooding};
};

// What one request got: its reply, and the log entries it wrote.
struct Answer {
  std::string reply;
  std::string logged;
};

// Each request in turn, with the log entries each wrote.
std::vector<Answer> askInTurn(Server& server, const std::vector<std::string>& requests) {
  testing_support::LogCapture log;
  std::vector<Answer> answers;
  for (const std::string& request : requests) {
    const std::size_t before = log.text().size();
    CommandResult result = dispatch(request, server.services);
    EXPECT_EQ(result.extra_logs, "Command: " + request) << request;
    answers.push_back({result.replyText(), log.text().substr(before)});
  }
  return answers;
}

constexpr std::string_view kMark = " resend";

// A request as its original wrote it: the mark of a resend taken off its end.
std::string original(const std::string& request) {
  const bool marked = request.size() > kMark.size() && request.ends_with(kMark);
  return marked ? request.substr(0, request.size() - kMark.size()) : request;
}

struct Case {
  const char* name;
  std::vector<std::string> requests;
  // The replies, one for each request, in the two modes; the peer answers "10.0.0.9:9\n".
  std::vector<std::string> sequential;
  std::vector<std::string> parallel{};  // when not as in sequential mode
  std::uint64_t answeredFirst = 0;      // the resends counted by their answer
  std::uint64_t served = 0;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr const char* kLocal = "10.0.0.1:1\n";
constexpr const char* kBoth = "10.0.0.1:1\n10.0.0.9:9\n";
constexpr const char* kFirst = "resend: first\n";
constexpr const char* kServedBoth = "resend: served\n10.0.0.1:1\n10.0.0.9:9\n";
constexpr const char* kTaken = "resend: taken\n";  // an original after its resend was served

class Resend : public testing::TestWithParam<std::tuple<Case, ForwardingMode>> {};

// Each case runs twice on servers of its own: as written, and with every resend that is
// served replaced by its original. A resend served gets "resend: served" and what its
// original got in its place; a resend whose original came first gets "resend: first" alone,
// writes no entry, and leaves the seen ids, the peer and the index alone; the rest is
// unchanged, entry for entry.
TEST_P(Resend, IsAnsweredFirstOrServedAsItsOriginal) {
  const auto& [c, mode] = GetParam();
  const std::vector<std::string>& replies =
      mode == ForwardingMode::parallel && !c.parallel.empty() ? c.parallel : c.sequential;
  ASSERT_EQ(replies.size(), c.requests.size());
  FakePeer peer(FakePeer::reply("10.0.0.9:9\n"));
  FakePeer twinPeer(FakePeer::reply("10.0.0.9:9\n"));
  const std::uint64_t firstBefore = query::metrics::resendsAnsweredFirst.value();
  const std::uint64_t servedBefore = query::metrics::resendsServed.value();
  const std::uint64_t emptyBefore = query::metrics::floodsAnsweredEmpty.value();

  Server server(mode, {peer.address()});
  const std::vector<Answer> answers = askInTurn(server, c.requests);
  EXPECT_EQ(query::metrics::resendsAnsweredFirst.value() - firstBefore, c.answeredFirst);
  EXPECT_EQ(query::metrics::resendsServed.value() - servedBefore, c.served);
  const std::uint64_t emptyHere = query::metrics::floodsAnsweredEmpty.value() - emptyBefore;

  // The twin forwards to a peer of its own, whose address its entries name instead.
  std::vector<std::string> twinRequests;
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    if (replies[i] != kFirst) twinRequests.push_back(original(c.requests[i]));
  }
  Server twin(mode, {twinPeer.address()});
  const std::uint64_t twinEmptyBefore = query::metrics::floodsAnsweredEmpty.value();
  const std::vector<Answer> twinAnswers = askInTurn(twin, twinRequests);
  EXPECT_EQ(query::metrics::floodsAnsweredEmpty.value() - twinEmptyBefore, emptyHere);

  std::size_t t = 0;
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const std::string& request = c.requests[i];
    EXPECT_EQ(answers[i].reply, replies[i]) << request;
    if (replies[i] == kFirst) {
      EXPECT_EQ(answers[i].logged, "") << request;
      continue;
    }
    const std::string lead = request == original(request) || request.starts_with("query 0 ")
                                 ? ""
                                 : std::string(query::kResendServedLead);
    // An original after its resend was served says so where its copy's reply is empty.
    const std::string twinReply = replies[i] == kTaken && twinAnswers[t].reply.empty()
                                      ? std::string(kTaken)
                                      : twinAnswers[t].reply;
    EXPECT_EQ(answers[i].reply, lead + twinReply) << request;
    std::string logged = twinAnswers[t].logged;
    for (std::size_t at = logged.find(twinPeer.address()); at != std::string::npos;
         at = logged.find(twinPeer.address(), at + peer.address().size())) {
      logged.replace(at, twinPeer.address().size(), peer.address());
    }
    EXPECT_EQ(answers[i].logged, logged) << request;
    ++t;
  }
  EXPECT_EQ(peer.requests(), twinPeer.requests());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Resend,
    testing::Combine(
        testing::Values(
            Case{"OriginalThenResend",
                 {"query a:1 s:1 2 f", "query a:1 s:1 2 f resend"},
                 {kBoth, kFirst},
                 {},
                 1,
                 0},
            Case{"ResendThenOriginal",
                 {"query a:1 s:1 2 f resend", "query a:1 s:1 2 f"},
                 {kServedBoth, kTaken},
                 {},
                 0,
                 1},
            // The receipt of a resend is no original's: a second resend is served again, and
            // finds the id seen.
            Case{"ResendTwice",
                 {"query a:1 s:1 2 f resend", "query a:1 s:1 2 f resend"},
                 {kServedBoth, "resend: served\n"},
                 {},
                 0,
                 2},
            Case{"OriginalAfterItsResendThenResendAgain",
                 {"query a:1 s:1 2 f resend", "query a:1 s:1 2 f", "query a:1 s:1 2 f resend"},
                 {kServedBoth, kTaken, kFirst},
                 {},
                 1,
                 1},
            // A query that starts a flood leaves no receipt and is never taken for a resend.
            Case{"ResendWithIdZero",
                 {"query 0 c 2 f resend", "query 0 c 2 f resend", "query 0 c 2 f"},
                 {kBoth, kBoth, kBoth}},
            Case{
                "SixthFieldOtherThanResend",
                {"query a:1 s:1 2 f again", "query a:1 s:1 2 f Resend", "query a:1 s:1 2 f resend"},
                {kBoth, "", kFirst},
                {},
                1,
                0},
            Case{"ResendWithAFieldAfterTheMark",
                 {"query a:1 s:1 2 f", "query a:1 s:1 2 f resend now"},
                 {kBoth, kFirst},
                 {},
                 1,
                 0},
            // The id came here first from another sender: the resend is served, with the
            // empty reply of a copy.
            Case{"IdSeenFromAnotherSender",
                 {"query a:1 s:1 2 f", "query a:1 s:2 2 f resend"},
                 {kBoth, "resend: served\n"},
                 {},
                 0,
                 1},
            // With more hops left than every copy before, all at once forwards it again: the
            // reply holds what the peer adds, not the local lines.
            Case{"MoreHopsLeftFromAnotherSender",
                 {"query a:1 s:1 1 f", "query a:1 s:2 3 f resend", "query a:1 s:2 3 f"},
                 {kBoth, "resend: served\n", kTaken},
                 {kBoth, "resend: served\n10.0.0.9:9\n", kTaken},
                 0,
                 1},
            // The hop limit is part of the key, as the request wrote it.
            Case{"OtherHopLimitText",
                 {"query a:1 s:1 2 f", "query a:1 s:1 02 f resend"},
                 {kBoth, "resend: served\n"},
                 {},
                 0,
                 1},
            Case{"NoHopsLeft",
                 {"query a:1 s:1 0 f resend", "query a:1 s:1 0 f", "query a:1 s:1 0 f resend"},
                 {"resend: served\n10.0.0.1:1\n", kTaken, kFirst},
                 {},
                 1,
                 1},
            Case{"FileNotHeld", {"query a:1 s:1 0 g resend"}, {"resend: served\n"}, {}, 0, 1}),
        testing::Values(ForwardingMode::sequential, ForwardingMode::parallel)),
    [](const testing::TestParamInfo<std::tuple<Case, ForwardingMode>>& caseInfo) {
      const bool parallel = std::get<1>(caseInfo.param) == ForwardingMode::parallel;
      return std::string(std::get<0>(caseInfo.param).name) + (parallel ? "Parallel" : "Sequential");
    });

// The flood rate judges a resend served as it would its original; a resend whose original
// came first is not a flood, and takes nothing of the rate.
TEST(Resend, IsJudgedByTheFloodRateOnlyWhenServed) {
  testing_support::LogCapture log;
  FakePeer peer(FakePeer::reply("10.0.0.9:9\n"));
  Server server(ForwardingMode::sequential, {peer.address()});
  ProtectionSettings settings;
  settings.limits.flood_rate = 1;
  settings.forwards = true;
  Guard guard(std::move(settings));
  server.services.guard = &guard;
  const Client client{text::parseIp("10.0.0.51"), "10.0.0.51"};
  auto ask = [&](std::string_view request) {
    return dispatch(request, server.services, client).replyText();
  };
  EXPECT_EQ(ask("query a:1 s:1 2 f"), kBoth);  // the one flood the rate allows now
  EXPECT_EQ(ask("query a:1 s:1 2 f resend"), kFirst);
  EXPECT_EQ(guard.refusals(Refusal::floodRate), 0u);
  // Over the rate, a resend served is answered here alone, as its original would be.
  EXPECT_EQ(ask("query a:2 s:1 2 f resend"), std::string(query::kResendServedLead) + kLocal);
  EXPECT_EQ(guard.refusals(Refusal::floodRate), 1u);
  EXPECT_EQ(peer.requests().size(), 1u);
}

// An original and its resend that arrive at the same moment on two event loops: exactly one
// of them carries the answer, and the resend's first line names it.
TEST(Resend, AnOriginalAndItsResendAtOnceAgreeOnWhichAnswers) {
  testing_support::LogCapture log;
  Server server(ForwardingMode::parallel, {});
  constexpr int kRounds = 2000;
  std::vector<std::string> originals(kRounds);
  std::vector<std::string> resends(kRounds);
  std::barrier together(2);
  auto run = [&](std::vector<std::string>& replies, std::string_view mark) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string request =
          "query race:" + std::to_string(round) + " s:1 3 f" + std::string(mark);
      together.arrive_and_wait();
      replies[round] = dispatch(request, server.services).replyText();
    }
  };
  std::thread first([&] { run(originals, ""); });
  std::thread second([&] { run(resends, kMark); });
  first.join();
  second.join();
  for (int round = 0; round < kRounds; ++round) {
    if (resends[round] == kFirst) {
      EXPECT_EQ(originals[round], kLocal) << round;
    } else {
      EXPECT_EQ(resends[round], std::string(query::kResendServedLead) + kLocal) << round;
      EXPECT_EQ(originals[round], kTaken) << round;
    }
  }
}

// The same id, sender and hop limit from another host is not the same querier's.
TEST(Resend, IsMatchedOnlyWithAnOriginalFromTheSameHost) {
  testing_support::LogCapture log;
  Server server(ForwardingMode::sequential, {});
  const Client here{std::nullopt, "10.0.0.5:4000"};
  const Client sameHost{std::nullopt, "10.0.0.5:4001"};
  const Client elsewhere{std::nullopt, "10.0.0.6:4000"};
  EXPECT_EQ(dispatch("query h:1 s:1 2 f", server.services, here).replyText(), kLocal);
  EXPECT_EQ(dispatch("query h:1 s:1 2 f resend", server.services, elsewhere).replyText(),
            query::kResendServedLead);
  EXPECT_EQ(dispatch("query h:1 s:1 2 f resend", server.services, sameHost).replyText(), kFirst);
}

}  // namespace
}  // namespace server

namespace server {
namespace {

constexpr std::string_view kTwin = " twin";

// The first of two twin requests is served as its original would be, entry for entry; the
// second gets the same reply and writes nothing, and the peer is asked once.

TEST(Twin, TheFirstIsServedAsItsOriginalAndTheSecondGetsItsReply) {
  for (const ForwardingMode mode : {ForwardingMode::sequential, ForwardingMode::parallel}) {
    FakePeer peer(FakePeer::reply("10.0.0.9:9\n"));
    FakePeer plainPeer(FakePeer::reply("10.0.0.9:9\n"));
    const std::uint64_t againBefore = query::metrics::twinsAnsweredAgain.value();
    Server server(mode, {peer.address()});
    const std::string request = "query a:1 s:1 2 f";
    const std::vector<Answer> answers =
        askInTurn(server, {request + std::string(kTwin), request + std::string(kTwin)});
    Server plain(mode, {plainPeer.address()});
    const std::vector<Answer> plainAnswers = askInTurn(plain, {request});

    const std::string lead(query::kTwinServedLead);
    EXPECT_EQ(answers[0].reply, lead + kBoth);
    EXPECT_EQ(answers[0].reply, lead + plainAnswers[0].reply);
    std::string logged = plainAnswers[0].logged;
    for (auto at = logged.find(plainPeer.address()); at != std::string::npos;
         at = logged.find(plainPeer.address())) {
      logged.replace(at, plainPeer.address().size(), peer.address());
    }
    EXPECT_EQ(answers[0].logged, logged);
    EXPECT_EQ(answers[1].reply, answers[0].reply);
    EXPECT_EQ(answers[1].logged, "");
    EXPECT_EQ(peer.requests(), plainPeer.requests());  // once, and without the mark
    EXPECT_EQ(query::metrics::twinsAnsweredAgain.value() - againBefore, 1u);
  }
}

// The second twin arrives while the first waits for its peer: it waits for the first's reply.
TEST(Twin, TheSecondWaitsForTheFirstsReply) {
  testing_support::LogCapture log;
  FakePeer peer([](const std::string&) {
    std::this_thread::sleep_for(300ms);
    return FakePeer::reply("10.0.0.9:9\n");
  });
  Server server(ForwardingMode::parallel, {peer.address()});
  const std::string request = "query a:1 s:1 2 f twin";
  std::string first;
  std::thread serving([&] { first = dispatch(request, server.services).replyText(); });
  for (int i = 0; i < 500 && peer.requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(peer.requests().size(), 1u);
  const std::string second = dispatch(request, server.services).replyText();
  serving.join();
  EXPECT_EQ(first, std::string(query::kTwinServedLead) + kBoth);
  EXPECT_EQ(second, first);
  EXPECT_EQ(peer.requests().size(), 1u);
}

// The flood rate judges the first of two twins as it would their original; the second only
// waits for its pair's reply and takes nothing of the rate.
TEST(Twin, OnlyTheFirstIsJudgedByTheFloodRate) {
  testing_support::LogCapture log;
  FakePeer peer(FakePeer::reply("10.0.0.9:9\n"));
  Server server(ForwardingMode::sequential, {peer.address()});
  ProtectionSettings settings;
  settings.limits.flood_rate = 1;
  settings.forwards = true;
  Guard guard(std::move(settings));
  server.services.guard = &guard;
  const Client client{text::parseIp("10.0.0.51"), "10.0.0.51:4000"};
  auto ask = [&](std::string_view request) {
    return dispatch(request, server.services, client).replyText();
  };
  const std::string lead(query::kTwinServedLead);
  EXPECT_EQ(ask("query a:1 s:1 2 f twin"), lead + kBoth);  // the one flood the rate allows now
  EXPECT_EQ(ask("query a:1 s:1 2 f twin"), lead + kBoth);
  EXPECT_EQ(guard.refusals(Refusal::floodRate), 0u);
  // Over the rate, the first of another pair is answered here alone, and so is its second.
  EXPECT_EQ(ask("query a:2 s:1 2 f twin"), lead + kLocal);
  EXPECT_EQ(ask("query a:2 s:1 2 f twin"), lead + kLocal);
  EXPECT_EQ(guard.refusals(Refusal::floodRate), 1u);
  // No hops left: nothing to judge.
  EXPECT_EQ(ask("query a:3 s:1 0 f twin"), lead + kLocal);
  EXPECT_EQ(guard.refusals(Refusal::floodRate), 1u);
  EXPECT_EQ(peer.requests().size(), 1u);
}

// A twin waits for its pair's reply at most until its deadline, or until its pair ends
// without one.
TEST(Twin, AWaitEndsAtItsDeadlineOrWhenThePairEndsWithoutAReply) {
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  query::TwinReply reply;
  EXPECT_FALSE(testing_support::runAwaitable(reply.wait(soon())).has_value());
  reply.fill("x\n");
  reply.abandon();  // too late: the reply stays
  EXPECT_EQ(testing_support::runAwaitable(reply.wait(soon())), "x\n");

  query::TwinReply never;
  never.abandon();
  const auto later = std::chrono::steady_clock::now() + 1h;
  EXPECT_FALSE(testing_support::runAwaitable(never.wait(later)).has_value());
  never.fill("y\n");
  EXPECT_FALSE(testing_support::runAwaitable(never.wait(soon())).has_value());
}

}  // namespace
}  // namespace server
