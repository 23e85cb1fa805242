// The command line of p2p-client: turns its arguments into the server to ask and the one
// request line to send, or into a usage error that names what is wrong. Pure: no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tools {

inline constexpr std::string_view kDefaultServer = "127.0.0.1:8001";
inline constexpr std::int64_t kDefaultQueryTtl = 3;
// The sender field of the queries the client starts.
inline constexpr std::string_view kQuerySender = "p2p-client";

enum class ClientAction { sendRequest, showHelp };

struct ClientCommand {
  ClientAction action = ClientAction::sendRequest;
  std::string server = std::string(kDefaultServer);  // host:port
  std::string request;                               // the exact bytes to send
};

// The command, or why there is none: std::errc::invalid_argument with one line saying
// what is wrong as the reason.
using ClientArgsResult = base::Result<ClientCommand>;

// Parses the arguments that follow the program name. Options may stand anywhere; "--" ends
// them. A subcommand becomes its request line, fields joined by single spaces with no
// newline ("query FILE" becomes "query 0 p2p-client TTL FILE"); --raw takes the line as
// given. Fails on an unknown command or option, a wrong number of arguments, a field that
// is empty or holds white space as the server splits it, a SIZE or TTL that is not a
// 64-bit whole number, a TTL below 0, a server that is not host:port with a port from 1 to
// 65535, an empty request, or a request
// longer than the server reads at once. --help anywhere gives showHelp and no error.
ClientArgsResult parseClientArgs(std::span<const std::string_view> args);

// The text of --help, ending with a newline.
std::string_view clientUsage();

}  // namespace tools
