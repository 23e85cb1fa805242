// The command table and the dispatcher. Each row names its word, the fields it needs
// (command word included) and what to reply when fewer are given; the count is checked in
// one place, in process_comand.
#include "server/dispatch.hpp"

#include <array>
#include <initializer_list>
#include <optional>

#include "base/log.hpp"
#include "index/change.hpp"
#include "query/flooding.hpp"
#include "query/query_request.hpp"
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

// With a store, a change is applied once the store holds it, and replied to after: the
// reply `done`, "Node ID is not registered" for an "add" or "rm" of an ID that is not (the
// writer logs it as it applies the change), or the store's failure. Start-up refuses a
// store beside the protections, so these changes pass no guard.
asio::awaitable<std::string> storeChange(nodes::Store& store, const nodes::Change& change,
                                         std::string done) {
  auto storing = store.apply(change);
  const nodes::Stored stored = co_await std::move(storing);
  if (!stored) co_return std::string(kNotStoredReply) + stored.failure().message();
  if (!*stored) co_return joined({"Node ", change.id, " is not registered"});
  co_return done;
}

// The refusal's reply, after the guard has counted and logged it.
std::string refused(Guard& guard, Refusal reason, const Context& c, std::string_view word,
                    std::string_view id) {
  std::string what(word);
  what.append(" ").append(id);
  guard.refuse(reason, c.client, what);
  return std::string(refusalReply(reason));
}

asio::awaitable<std::string> registerCommand(Fields f, const Context& c) {
  std::string reply = joined({"Node: ", f[1], ":", f[2], " registered"});
  if (nodes::Store* store = c.services.store) {
    const auto change = nodes::Change::registering(f[1], f[2]);  // lives while it is stored
    auto storing = storeChange(*store, change, std::move(reply));
    co_return co_await std::move(storing);
  }
  auto node = nodes::NewNode(f[1], f[2]);
  Guard* guard = c.services.guard;
  if (guard == nullptr) {
    c.services.nodeTable.registerNode(std::move(node));
    co_return reply;
  }
  if (!guard->mayChange(c.client, f[1])) {
    co_return refused(*guard, Refusal::owner, c, "register", node->ID);
  }
  // A node that is there already takes no new place: it is registered as before.
  if (c.services.nodeTable.lookup(node->ID) == nullptr) {
    if (const std::optional<Refusal> bound = guard->reserveNode(c.client)) {
      co_return refused(*guard, *bound, c, "register", node->ID);
    }
    node->registeredFrom = guard->countedFor(c.client);
    const std::optional<text::IpAddress> countedFor = node->registeredFrom;
    if (!c.services.nodeTable.registerNode(std::move(node))) guard->releaseNode(countedFor);
    co_return reply;
  }
  c.services.nodeTable.registerNode(std::move(node));
  co_return reply;
}

asio::awaitable<std::string> unregisterCommand(Fields f, const Context& c) {
  std::string reply = joined({"Node: ", f[1], " unregistered"});
  if (nodes::Store* store = c.services.store) {
    const auto change = nodes::Change::unregistering(f[1]);
    auto storing = storeChange(*store, change, std::move(reply));
    co_return co_await std::move(storing);
  }
  if (Guard* guard = c.services.guard) {
    const std::shared_ptr<nodes::Node> node = c.services.nodeTable.lookup(f[1]);
    if (node != nullptr && !guard->mayChange(c.client, node->IP)) {
      co_return refused(*guard, Refusal::owner, c, "unregister", f[1]);
    }
    if (auto removed = c.services.nodeTable.unregisterNode(f[1])) {
      guard->releaseNode(removed->registeredFrom);
    }
  } else {
    c.services.nodeTable.unregisterNode(f[1]);
  }
  co_return reply;
}

// "add" and "rm" for an ID that is not registered change nothing and say so.
std::string notRegistered(std::string_view id) {
  base::processLog().entry({"Node ", text::LogField(id).view(), " is not registered\n"});
  return joined({"Node ", id, " is not registered"});
}

asio::awaitable<std::string> addCommand(Fields f, const Context& c) {
  std::string reply = joined({"Node ", f[1], " Added file ", f[2]});
  if (nodes::Store* store = c.services.store) {
    const auto change = nodes::Change::adding(f[1], f[2], text::parseNumberField(f[3]));
    auto storing = storeChange(*store, change, std::move(reply));
    co_return co_await std::move(storing);
  }
  auto node = c.services.nodeTable.lookup(f[1]);
  if (!node) co_return notRegistered(f[1]);
  Guard* guard = c.services.guard;
  if (guard == nullptr) {
    node->addFile(f[2], text::parseNumberField(f[3]));
  } else if (!guard->mayChange(c.client, node->IP)) {
    co_return refused(*guard, Refusal::owner, c, "add", f[1]);
  } else if (!node->addFile(f[2], text::parseNumberField(f[3]), guard->filesPerNode())) {
    co_return refused(*guard, Refusal::filesPerNode, c, "add", f[1]);
  }
  co_return reply;
}

asio::awaitable<std::string> rmCommand(Fields f, const Context& c) {
  if (nodes::Store* store = c.services.store) {
    const auto change = nodes::Change::removing(f[1], f[2]);
    auto storing = storeChange(*store, change, "removed file");
    co_return co_await std::move(storing);
  }
  auto node = c.services.nodeTable.lookup(f[1]);
  if (!node) co_return notRegistered(f[1]);
  Guard* guard = c.services.guard;
  if (guard != nullptr && !guard->mayChange(c.client, node->IP)) {
    co_return refused(*guard, Refusal::owner, c, "rm", f[1]);
  }
  node->deleteFile(f[2]);
  co_return std::string("removed file");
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
    if (guard->admitFlood(client)) return true;
    std::string what("query ");
    what.append(request.message_id);
    guard->refuse(Refusal::floodRate, client, what);
    return false;
  };
}

// The request is read into its value here, once; the flooding decides the rest (receipts,
// resends, twins: see Flooding::serve), and asks the flood rate only of a flood it serves.
asio::awaitable<std::string> queryCommand(Fields f, const Context& c) {
  query::Flooding* flooding = c.services.flooding;
  if (flooding == nullptr) co_return std::string();
  const query::QueryRequest request = query::parseQueryRequest(f, c.client.text);
  query::FloodAdmission admission = floodAdmission(c);
  auto serving = flooding->serve(request, std::move(admission), c.querier, &c.result.held);
  co_return co_await std::move(serving);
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
  text::appendRequestForLog(result.extra_logs, request);

  std::array<std::string_view, kQueryFieldsKept> fields;
  std::size_t count = text::splitFields(request, fields);
  const Command* command = nullptr;
  for (std::size_t i = 0; count > 0 && i < kCommands.size(); ++i) {
    if (kCommands[i].word != fields[0]) continue;
    command = &kCommands[i];
    result.command = i;
    break;
  }
  if (services.guard != nullptr && !services.guard->admitRequest(client)) {
    const std::string_view word = count > 0 ? fields[0] : std::string_view("(empty)");
    services.guard->refuse(Refusal::requestRate, client, word);
    result.output = refusalReply(Refusal::requestRate);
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
  if (command->word == "query") {
    result.queryOrigin =
        fields[1] == "0" ? metrics::QueryOrigin::client : metrics::QueryOrigin::peer;
  }
  std::size_t used = std::min(count, command->word == "query" ? kQueryFieldsKept : kFieldsKept);
  auto handler = command->handler;
  const Context context{services, querier, client, result};
  auto running = handler(Fields(fields.data(), used), context);
  result.output = co_await std::move(running);
  co_return result;
}

}  // namespace server
