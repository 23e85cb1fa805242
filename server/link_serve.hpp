// The end of a peer link that a peer opened to this server ("peer_links": "kept"): the offer
// answered, then every query frame served as the same query on a connection of its own would
// be (its "Client connected:" entry, the dispatcher, its summary entry, with the link's peer
// as the client), each answered by its reply frame as soon as it is made, many at once.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "base/unique_fd.hpp"
#include "query/link_frame.hpp"
#include "server/dispatch.hpp"

namespace server {

struct PeerAddress;

// Whether `offer`, from `client`, may open a link. Every offer may: with a peer key each query
// on a link carries its own proof and is judged as one on a connection of its own would be,
// so a link from a stranger is a stranger's. A proof of the link itself would go here.
bool linkProven(const query::LinkOffer& offer, const Client& client);

// Whether `request`, read whole from `peer`, is an offer of a link that linkProven accepts.
bool acceptsLink(const Services& services, const PeerAddress& peer, std::string_view clientAddr,
                 std::span<const char> request);

// Answers the offer `request` (read whole from `conn`, accepted by linkProven) and serves the
// link until the peer closes it, it fails, or nothing comes on it for the read limit. Logs the
// offer's summary entry once the answer is written.
asio::awaitable<void> serveLink(base::UniqueFd conn, const PeerAddress& peer,
                                std::string clientAddr, std::span<const char> request,
                                Services& services, base::ConnectionLimits limits);

// The links served here less the queries being served on them, at least 0: connections the
// stop need not wait for.
std::int64_t idleLinks() noexcept;

}  // namespace server
