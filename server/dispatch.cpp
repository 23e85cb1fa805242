// The command table and the dispatcher. Each row names its word, the fields it needs
// (command word included) and what to reply when fewer are given; the count is checked in
// one place, in process_comand.
#include "server/dispatch.hpp"

#include <array>
#include <optional>

#include "base/log.hpp"
#include "query/flooding.hpp"
#include "text/fields.hpp"
#include "text/numbers.hpp"
#include "text/request_log.hpp"

namespace server {
namespace {

using Fields = std::span<const std::string_view>;
using Handler = asio::awaitable<std::string> (*)(Fields fields, Services& services,
                                                 const query::Querier& querier);

asio::awaitable<std::string> registerCommand(Fields f, Services& s, const query::Querier&) {
  auto node = nodes::NewNode(f[1], f[2]);
  std::string reply = "Node: " + node->ID + " registered";
  s.nodeTable.registerNode(std::move(node));
  co_return reply;
}

asio::awaitable<std::string> unregisterCommand(Fields f, Services& s, const query::Querier&) {
  s.nodeTable.unregisterNode(f[1]);
  co_return "Node: " + std::string(f[1]) + " unregistered";
}

// "add" and "rm" for an ID that is not registered change nothing and say so.
std::string notRegistered(std::string_view id) {
  base::processLog().entry({"Node ", id, " is not registered\n"});
  return "Node " + std::string(id) + " is not registered";
}

asio::awaitable<std::string> addCommand(Fields f, Services& s, const query::Querier&) {
  auto node = s.nodeTable.lookup(f[1]);
  if (!node) co_return notRegistered(f[1]);
  node->addFile(f[2], text::parseNumberField(f[3]));
  co_return "Node " + std::string(f[1]) + " Added file " + std::string(f[2]);
}

asio::awaitable<std::string> rmCommand(Fields f, Services& s, const query::Querier&) {
  auto node = s.nodeTable.lookup(f[1]);
  if (!node) co_return notRegistered(f[1]);
  node->deleteFile(f[2]);
  co_return std::string("removed file");
}

asio::awaitable<std::string> stateCommand(Fields, Services& s, const query::Querier&) {
  co_return s.nodeTable.stateListing();
}

asio::awaitable<std::string> queryCommand(Fields f, Services& s, const query::Querier& querier) {
  if (s.flooding == nullptr) co_return std::string();
  auto flood = s.flooding->queryBroadcast(f[1], f[2], f[3], f[4], querier);
  co_return co_await std::move(flood);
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

// No command reads past its fifth field; the rest are only counted.
constexpr std::size_t kFieldsKept = 5;

}  // namespace

std::span<const std::string_view> commandWords() { return kCommandWords; }

asio::awaitable<CommandResult> process_comand(std::int64_t bytesRead, std::span<const char> buffer,
                                              Services& services, const query::Querier& querier) {
  std::size_t length = bytesRead > 0 ? static_cast<std::size_t>(bytesRead) : 0;
  if (length > buffer.size()) length = buffer.size();
  std::string_view request(buffer.data(), length);

  CommandResult result;
  result.extra_logs.reserve(9 + request.size());  // more only when line breaks are escaped
  result.extra_logs.append("Command: ");
  text::appendRequestForLog(result.extra_logs, request);

  std::array<std::string_view, kFieldsKept> fields;
  std::size_t count = text::splitFields(request, fields);
  if (count == 0) {
    result.output = kDefaultReply;
    co_return result;
  }
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const Command& command = kCommands[i];
    if (command.word != fields[0]) continue;
    result.command = i;
    if (count < command.minFields) {
      result.output = command.shortReply.value_or(kDefaultReply);
      co_return result;
    }
    std::size_t used = std::min(count, kFieldsKept);
    auto handler = command.handler;
    auto running = handler(Fields(fields.data(), used), services, querier);
    result.output = co_await std::move(running);
    co_return result;
  }
  result.output = kDefaultReply;
  co_return result;
}

}  // namespace server
