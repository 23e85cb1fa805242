// The command table and the dispatcher. Each row names its word, the fields it needs
// (command word included) and what to reply when fewer are given; the count is checked in
// one place, in process_comand.
#include "server/dispatch.hpp"

#include <array>
#include <initializer_list>
#include <optional>

#include "base/limits.hpp"
#include "index/change.hpp"
#include "query/flooding.hpp"
#include "query/peer_proof.hpp"
#include "query/query_request.hpp"
#include "query/summaries.hpp"
#include "text/fields.hpp"
#include "text/numbers.hpp"
#include "text/request_log.hpp"

namespace server {
namespace {

using Fields = std::span<const std::string_view>;
// What a command is run with besides its fields.
struct Context {
  Services& services;
  const query::Querier& querier;
  const Client& client;
  CommandResult& result;  // for a reply that is more than a text
};
using Handler = asio::awaitable<std::string> (*)(Fields fields, const Context& c);

// The parts one after another, in one allocation: a reply made of the request's fields.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

// The refusal's reply, after the guard has counted and logged it; its Refused entry stands
// for the request's summary entry, which is not written.
std::string refused(Guard& guard, Refusal reason, const Context& c, std::string_view word,
                    std::string_view id) {
  std::string what(word);
  what.append(" ").append(id);
  guard.refuse(reason, c.client, what);
  c.result.extra_logs.clear();
  return std::string(refusalReply(reason));
}

// The one write path: the change is judged by the protections against the table it will be
// applied to, and applied; with a store, both by the store's writer, in the order it commits,
// and only once the store holds it. Then the reply: `done`, "Node ID is not registered" for
// an "add" or "rm" of an ID that is not (logged as the change is applied), the refusal
// (logged here, after its judging), or the store's failure.
asio::awaitable<std::string> changeCommand(nodes::Change change, std::string_view word,
                                           std::string_view id, std::string done,
                                           const Context& c) {
  change.client = c.client.address;
  nodes::Stored outcome = nodes::Outcome{};
  if (nodes::Store* store = c.services.store) {
    auto storing = store->apply(change);  // the change lives in this frame while it is stored
    outcome = co_await std::move(storing);
  } else {
    outcome = nodes::makeChange(c.services.nodeTable, change, c.services.guard);
  }
  if (!outcome) co_return std::string(kNotStoredReply) + outcome.failure().message();
  Guard* guard = c.services.guard;
  switch (outcome->kind) {
    case nodes::Outcome::Kind::applied:
      break;
    case nodes::Outcome::Kind::notRegistered:
      co_return joined({"Node ", id, " is not registered"});
    case nodes::Outcome::Kind::tooManyFiles:  // only a guard sets a bound on files
      if (guard != nullptr) co_return refused(*guard, Refusal::filesPerNode, c, word, id);
      break;
    case nodes::Outcome::Kind::refused:
      if (guard != nullptr) {
        co_return refused(*guard, static_cast<Refusal>(outcome->refusal), c, word, id);
      }
      break;
  }
  co_return done;
}

asio::awaitable<std::string> registerCommand(Fields f, const Context& c) {
  std::string reply = joined({"Node: ", f[1], ":", f[2], " registered"});
  const auto change = nodes::Change::registering(f[1], f[2]);
  const std::string id = change.nodeId();
  auto changing = changeCommand(change, "register", id, std::move(reply), c);
  co_return co_await std::move(changing);
}

asio::awaitable<std::string> unregisterCommand(Fields f, const Context& c) {
  std::string reply = joined({"Node: ", f[1], " unregistered"});
  auto changing =
      changeCommand(nodes::Change::unregistering(f[1]), "unregister", f[1], std::move(reply), c);
  co_return co_await std::move(changing);
}

asio::awaitable<std::string> addCommand(Fields f, const Context& c) {
  std::string reply = joined({"Node ", f[1], " Added file ", f[2]});
  const auto change = nodes::Change::adding(f[1], f[2], text::parseNumberField(f[3]));
  auto changing = changeCommand(change, "add", f[1], std::move(reply), c);
  co_return co_await std::move(changing);
}

asio::awaitable<std::string> rmCommand(Fields f, const Context& c) {
  auto changing = changeCommand(nodes::Change::removing(f[1], f[2]), "rm", f[1], "removed file", c);
  co_return co_await std::move(changing);
}

asio::awaitable<std::string> stateCommand(Fields, const Context& c) {
  c.result.listing = c.services.nodeTable.snapshot();
  co_return std::string();
}

// Whether the flood of a query with hops left may go on: one over its client's rate is
// refused, counted and logged, and the query is answered here alone, as if its hop limit were
// spent. Without a guard every flood goes on.
query::FloodAdmission floodAdmission(const Context& c) {
  Guard* guard = c.services.guard;
  if (guard == nullptr) return {};
  return [guard, &client = c.client](const query::QueryRequest& request) {
    const std::optional<Refusal> reason = guard->floodRefusal(client);
    if (!reason) return true;
    std::string what("query ");
    what.append(request.message_id);
    guard->refuse(*reason, client, what);
    return false;
  };
}

// The request is read into its value here, once, with whether it is a peer's (only the
// protections know the peers' addresses); the flooding decides the rest (receipts, resends,
// twins: see Flooding::serve), and asks the flood rate only of a flood it serves.
asio::awaitable<std::string> queryCommand(Fields f, const Context& c) {
  query::Flooding* flooding = c.services.flooding;
  if (flooding == nullptr) co_return std::string();
  query::QueryRequest request = query::parseQueryRequest(f, c.client.text);
  request.fromPeer = c.services.guard != nullptr && c.services.guard->isPeer(c.client);
  query::FloodAdmission admission = floodAdmission(c);
  auto serving = flooding->serveShared(request, std::move(admission), c.querier, &c.result.held);
  query::QueryReply reply = co_await std::move(serving);
  c.result.shared = std::move(reply.local);
  c.result.tail = std::move(reply.forwarded);
  co_return std::move(reply.head);
}

struct Command {
  std::string_view word;
  std::size_t minFields;
  Handler handler;
  std::optional<std::string_view> shortReply;  // reply when fields are missing, else default
};

constexpr std::array kCommands{
    Command{"register", 3, registerCommand, std::nullopt},
    Command{"unregister", 2, unregisterCommand, std::nullopt},
    Command{"add", 4, addCommand, std::nullopt},
    Command{"rm", 3, rmCommand, std::nullopt},
    Command{"state", 1, stateCommand, std::nullopt},
    Command{"query", 5, queryCommand, std::string_view()},
};

constexpr auto kCommandWords = [] {
  std::array<std::string_view, kCommands.size()> words;
  for (std::size_t i = 0; i < kCommands.size(); ++i) words[i] = kCommands[i].word;
  return words;
}();

// No command but "query" reads past its fifth field, and "query" reads only a sixth (the
// mark of a resend); the rest are only counted.
constexpr std::size_t kFieldsKept = 5;
constexpr std::size_t kQueryFieldsKept = 6;

// "summary" SENDER HAVE SEQUENCE: the summary for SENDER, when it is a peer that proved
// itself as far as this server can tell (signed with a peer key, as `client` says once its
// proof was checked; from a peer's address with the protections); else nothing, and the
// request is answered as unknown.
std::optional<std::string> summaryAnswer(Fields fields, Services& services, const Client& client) {
  constexpr std::size_t kSummaryFields = 4;
  if (fields.size() < kSummaryFields) return std::nullopt;
  if (services.proofs != nullptr) {
    if (!client.signedByPeer) return std::nullopt;
  } else if (services.guard != nullptr && !services.guard->isPeer(client)) {
    return std::nullopt;
  }
  return services.summaries->answer(fields[1], fields[2]);
}

}  // namespace

std::span<const std::string_view> commandWords() { return kCommandWords; }

asio::awaitable<CommandResult> process_comand(std::int64_t bytesRead, std::span<const char> buffer,
                                              Services& services, const query::Querier& querier,
                                              const Client& client) {
  std::size_t length = bytesRead > 0 ? static_cast<std::size_t>(bytesRead) : 0;
  if (length > buffer.size()) length = buffer.size();
  std::string_view request(buffer.data(), length);

  CommandResult result;
  result.extra_logs.reserve(9 + request.size());  // more only when line breaks are escaped
  result.extra_logs.append("Command: ");
  if (services.guard == nullptr) {
    text::appendRequestForLog(result.extra_logs, request);
  } else {
    // With the protections on, no request makes a long entry, whatever its bytes.
    text::appendRequestForLog(result.extra_logs, request, base::kLoggedRequestBytes);
  }

  std::array<std::string_view, kQueryFieldsKept> fields;
  std::size_t count = text::splitFields(request, fields);
  const Command* command = nullptr;
  for (std::size_t i = 0; count > 0 && i < kCommands.size(); ++i) {
    if (kCommands[i].word != fields[0]) continue;
    command = &kCommands[i];
    result.command = i;
    break;
  }
  // A query's proof (and a summary request's) says whether it is a peer's before any rate is
  // asked.
  const bool summaryRequest =
      command == nullptr && services.summaries != nullptr && count > 0 && fields[0] == "summary";
  Client judged = client;
  bool badProof = false;
  if (services.proofs != nullptr &&
      (summaryRequest ||
       (command != nullptr && command->word == "query" && count >= command->minFields))) {
    const query::ProofCheck proof = services.proofs->check(request, client.text);
    judged.signedByPeer = proof.verdict == query::ProofVerdict::valid;
    badProof = proof.refused();
  }
  if (services.guard != nullptr) {
    if (const std::optional<Refusal> reason = services.guard->requestRefusal(judged)) {
      const std::string_view word = count > 0 ? fields[0] : std::string_view("(empty)");
      services.guard->refuse(*reason, judged, word);
      result.output = refusalReply(*reason);
      result.extra_logs.clear();  // the Refused entry stands for the summary
      co_return result;
    }
  }
  if (summaryRequest) {
    std::optional<std::string> answer =
        summaryAnswer(Fields(fields.data(), std::min(count, fields.size())), services, judged);
    result.output = answer ? std::move(*answer) : std::string(kDefaultReply);
    co_return result;
  }
  if (command == nullptr) {
    result.output = kDefaultReply;
    co_return result;
  }
  if (count < command->minFields) {
    result.output = command->shortReply.value_or(kDefaultReply);
    co_return result;
  }
  if (badProof) co_return result;  // refused: answered empty, as a copy is
  if (command->word == "query") {
    result.queryOrigin =
        fields[1] == "0" ? metrics::QueryOrigin::client : metrics::QueryOrigin::peer;
  }
  std::size_t used = std::min(count, command->word == "query" ? kQueryFieldsKept : kFieldsKept);
  auto handler = command->handler;
  const Context context{services, querier, judged, result};
  auto running = handler(Fields(fields.data(), used), context);
  result.output = co_await std::move(running);
  co_return result;
}

}  // namespace server
