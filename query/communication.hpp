// The outbound client: one exchange with another server, one command out and the whole
// reply back, as the flooding of queries uses it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "base/byte_budget.hpp"
#include "base/limits.hpp"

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
std::string_view stepName(ExchangeStep step);  // "resolve", "connect", "write", "read"

struct [[nodiscard]] ExchangeResult {
  std::string reply;      // every byte the peer sent before closing; empty on error
  base::ByteLease held;   // the reply's bytes, held against the budget of all replies
  std::error_code error;  // an ExchangeError or the system's error
  ExchangeStep step = ExchangeStep::none;  // where it failed
};

// Logs `command` as an entry of its own and "\n Connecting to: HOST \n", then connects to
// `host` (host:port; the host a name, an IPv4 address or a bracketed IPv6 address), writes
// the command whole and reads until the peer closes. A failure drops what was read. The
// reply read is held against the budget of all peer replies (kPeerRepliesMaxBytes, or the
// limits' own) until the result lets go of it. Besides
// the limits, the whole exchange ends at `deadline`; an exchange given up after the
// connection was made resets it, so that the peer learns its querier has gone.
//
// A host name is looked up on a thread of its own, so a slow name server holds up no other
// exchange; concurrent exchanges to the same host:port share one lookup. Numeric addresses
// are used as they are.
//
// With `resendMark`, a request the peer has not acknowledged within the peer's race delay is
// taken for lost: the command followed by a space and `resendMark` goes out on a new connection,
// logged as an exchange of its own, and the reply is read from whichever connection the peer's
// answers say carries it (query/resend.hpp). With `resendMark`, too, once a segment of any
// such exchange was lost (the kernel sent one again, or a request was resent), the forwarded
// queries of the next limits.twinWindow go out in twin requests, on two connections at once,
// the first whole reply taken (query/twin.hpp).
asio::awaitable<ExchangeResult> sendCommand(
    std::string_view host, std::string_view command, base::ExchangeLimits limits = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::string_view resendMark = {});

// Forgets the lost segments seen so far, so that no forwarded query goes out in twin
// requests until another is lost (for tests, which share one process).
void forgetLostSegments();

}  // namespace query

template <>
struct std::is_error_code_enum<query::ExchangeError> : std::true_type {};
