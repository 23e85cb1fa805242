// The dispatcher: turns the bytes of one request into its reply and the text of the
// summary entry. It keeps no state and touches no socket; all state it changes belongs to
// the node index and to query flooding.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_budget.hpp"
#include "index/nodes.hpp"
#include "index/store.hpp"
#include "query/querier.hpp"
#include "server/protection.hpp"
#include "server/server_metrics.hpp"

namespace query {
class Flooding;
class ProofChecker;
class Summaries;
}  // namespace query

namespace server {

// The shared state that commands act on.
struct Services {
  nodes::NodeTable& nodeTable;
  query::Flooding* flooding = nullptr;    // the "query" command, when present
  Guard* guard = nullptr;                 // the protections, when the configuration sets any
  nodes::Store* store = nullptr;          // with a store, changes are applied once it holds them
  query::ProofChecker* proofs = nullptr;  // with a peer key: checks the proofs of queries
  bool keepsLinks = false;                // peers' link offers are taken ("peer_links": "kept")
  query::Summaries* summaries = nullptr;  // with "routing": "summaries", the "summary" command
};

struct CommandResult {
  std::string output;  // the reply, written as it stands, when `listing` is not set
  // The reply of "state": written block by block from the table's shared listing, so
  // that no asker holds a copy of its own.
  std::shared_ptr<const nodes::Listing> listing;
  // A query's local answer, shared by every reply made from the same holders, and the
  // peers' replies: written after `output`.
  std::shared_ptr<const std::string> shared;
  std::string tail;
  // "Command: " and the request, line breaks and control bytes escaped (with the protections
  // on, cut at base::kLoggedRequestBytes of its text); empty for a request the protections
  // refused, whose Refused entry stands for its summary entry.
  std::string extra_logs;
  // The command the request named, as its position in commandWords(); nullopt for the
  // default reply and empty requests.
  std::optional<std::size_t> command;
  base::ByteLease held;  // the peers' replies in `output`, counted until the reply is written

  std::size_t replySize() const {
    if (listing) return listing->bytes;
    return output.size() + (shared ? shared->size() : 0) + tail.size();
  }
  std::string replyText() const {  // one piece
    if (listing) return listing->text();
    return output + (shared ? *shared : std::string()) + tail;
  }
  std::optional<metrics::QueryOrigin> queryOrigin;  // for a query with all its fields
};

// The words of the commands, in the order of the command table.
std::span<const std::string_view> commandWords();

// The reply to any request that names no command, or a command with too few fields.
inline constexpr std::string_view kDefaultReply = "orden dosent exist\n";

// The reply to a change the store could not hold is this text and the store's reason.
inline constexpr std::string_view kNotStoredReply = "Not stored: ";

// Splits the first `bytesRead` bytes of `buffer` into fields and runs the command that the
// first field names, when its minimum field count is met. Never fails: a malformed request
// gets the default reply (a "query" with fewer than five fields gets an empty one).
// `querier` tells a forwarded query when the request came and whether its sender has gone;
// `client` is whom the protections judge. A request the protections refuse gets the
// refusal's reply and changes nothing. With a peer key, a query's proof is checked first: a
// signed one is a peer's (as the protections judge it), and one whose proof is forged,
// expired or a repeat gets an empty reply and changes nothing. With summaries, "summary"
// SENDER HAVE SEQUENCE from a peer (signed, with a peer key; from a peer's address, with the
// protections) gets this server's summary for SENDER; from anyone else, and without summaries,
// it gets the default reply, as a command this server does not know. The coroutine keeps the
// references it is given, so `querier`, `client` and what `buffer` and `services` name must outlive
// it (no defaults: a temporary would end before the coroutine runs).
asio::awaitable<CommandResult> process_comand(std::int64_t bytesRead, std::span<const char> buffer,
                                              Services& services, const query::Querier& querier,
                                              const Client& client);

}  // namespace server
