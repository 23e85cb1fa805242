// The outbound client: one exchange with another server, one command out and the whole
// reply back, as the flooding of queries uses it.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "base/limits.hpp"

namespace query {

enum class ExchangeError {
  badAddress = 1,  // not of the form host:port
  resolveFailed,   // the host or service name did not resolve
  connectTimeout,  // no connection within the connect limit
  idleTimeout,     // the peer made no progress within the idle limit
  replyTooLarge,   // the reply outgrew the reply limit
};
std::error_code make_error_code(ExchangeError e);

struct [[nodiscard]] ExchangeResult {
  std::string reply;      // every byte the peer sent before closing; empty on error
  std::error_code error;  // an ExchangeError or the system's error
};

// Logs `command` as an entry of its own and "\n Connecting to: HOST \n", then connects to
// `host` (host:port; the host a name, an IPv4 address or a bracketed IPv6 address), writes
// the command whole and reads until the peer closes. A failure drops what was read.
asio::awaitable<ExchangeResult> sendCommand(std::string_view host, std::string_view command,
                                            base::ExchangeLimits limits = {});

}  // namespace query

template <>
struct std::is_error_code_enum<query::ExchangeError> : std::true_type {};
