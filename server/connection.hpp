// The task of one accepted connection: read one request, dispatch it, write the reply, log
// the summary entry and close.
#pragma once

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/limits.hpp"
#include "base/unique_fd.hpp"
#include "server/connections.hpp"
#include "server/descriptors.hpp"
#include "server/dispatch.hpp"

namespace server {

// The peer address as accept() reported it.
struct PeerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Whom the protections judge for a request from `peer`: its address is worked out only when
// they are on.
Client clientOf(const Services& services, const PeerAddress& peer, std::string_view clientAddr);

// The latency metrics of a request served whole in `took`.
void recordServed(const CommandResult& result, std::chrono::steady_clock::duration took);

// The summary entry of a request whose reply of `bytes` was written in `took`.
void logSummary(std::size_t bytes, std::string_view clientAddr,
                std::chrono::steady_clock::duration took, std::string_view extra_logs);

// Serves the one request of `conn`, a connected non-blocking socket, and closes it. Every
// failure (a failed or timed-out read or write) is logged and ends this task only; a reply
// cut by a failed write ends with a reset. The connection is a member of `table`, when given,
// while it waits for its request and while its reply is made and written; `admission` holds
// its place among its address's connections until the task ends.
asio::awaitable<void> handleConnection(base::UniqueFd conn, PeerAddress peer, Services& services,
                                       base::ConnectionLimits limits = {},
                                       ConnectionTable* table = nullptr,
                                       DescriptorGuard::Admission admission = {});

}  // namespace server
