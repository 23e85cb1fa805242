// What one exchange with another server comes to: the reply, or the error and the step
// that failed. The exchanges are a PeerClient's (query/peer_client.hpp).
#pragma once

// Before namespace query is declared: Asio's property traits call a plain `query`, which
// must find no namespace of that name where their templates are defined.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "base/byte_budget.hpp"

namespace query {

enum class ExchangeError {
  badAddress = 1,     // not of the form host:port
  resolveFailed,      // the host or service name did not resolve
  connectTimeout,     // no connection within the connect limit
  idleTimeout,        // the peer made no progress within the idle limit
  replyTooLarge,      // the reply outgrew the reply limit
  repliesOverBudget,  // the reply would pass the budget of all replies held at once
  deadline,           // the time the caller gave the whole exchange ran out
};
std::error_code make_error_code(ExchangeError e);

// The step of an exchange that failed.
enum class ExchangeStep { none, resolve, connect, write, read };
// "resolve", "connect", "write", "read"; "exchange" for none.
std::string_view stepName(ExchangeStep step);

struct [[nodiscard]] ExchangeResult {
  std::string reply;      // every byte the peer sent before closing; empty on error
  base::ByteLease held;   // the reply's bytes, held against the budget of all replies
  std::error_code error;  // an ExchangeError or the system's error
  ExchangeStep step = ExchangeStep::none;  // where it failed
};

}  // namespace query

template <>
struct std::is_error_code_enum<query::ExchangeError> : std::true_type {};
