// The settings of the opt-in protections, as the configuration names them: who may change
// a node ("owners", "trusted") and the bounds on tables and rates ("limits"). Each is off
// unless the file names it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

// Who may register, unregister, add to and remove from node IP:PORT: with `sourceAddress`,
// a client whose source address is IP (or one of the trusted ranges).
enum class Owners { sourceAddress };

// The members of "limits", each optional; a bound that is not set is not enforced.
struct Limits {
  std::optional<std::uint64_t> nodes;                    // nodes in the table
  std::optional<std::uint64_t> files_per_node;           // files one node shares
  std::optional<std::uint64_t> nodes_per_address;        // nodes one client address registered
  std::optional<std::uint64_t> request_rate;             // requests per second per client address
  std::optional<std::uint64_t> flood_rate;               // forwarded floods per second per address
  std::optional<std::uint64_t> connections_per_address;  // connections one address holds open
  std::optional<std::uint64_t> nodes_per_prefix;         // nodes one client prefix registered
  std::optional<std::uint64_t> request_rate_per_prefix;  // requests per second per client prefix
  std::optional<std::uint64_t> flood_rate_per_prefix;    // forwarded floods per second per prefix
  std::optional<std::uint64_t> flood_rate_total;         // floods per second started for clients
  std::optional<std::uint64_t> prefix_v4;                // leading bits of an IPv4 prefix (24)
  std::optional<std::uint64_t> prefix_v6;                // leading bits of an IPv6 prefix (64)
  std::optional<std::uint64_t> client_reply_bytes;       // reply bytes queued for all clients

  bool operator==(const Limits&) const = default;
};

// The largest value a member of "limits" takes unless its row says less.
inline constexpr std::uint64_t kLimitMax = 1'000'000'000'000;

// The members of "limits" by the name the file gives them, in the order the logged
// configuration lists them, each with a line of help for --help. A new member is one more
// line here and a field above; each takes a whole number from 1 to `max` (kLimitType when
// `max` is kLimitMax) and is `defaultText` without a value (kLimitDefault when empty:
// server/config_keys.hpp).
struct LimitMember {
  std::string_view name;
  std::optional<std::uint64_t> Limits::*field;
  std::string_view help;
  std::uint64_t max = kLimitMax;
  std::string_view defaultText = {};
};
inline constexpr std::array kLimitMembers{
    LimitMember{"nodes", &Limits::nodes, "nodes in the table; a registration past it is refused"},
    LimitMember{"files_per_node", &Limits::files_per_node,
                "files one node shares; an add past it is refused"},
    LimitMember{"nodes_per_address", &Limits::nodes_per_address,
                "nodes one client address registered; a registration past it is refused"},
    LimitMember{"request_rate", &Limits::request_rate,
                "requests per second from one client address; one past it is refused"},
    LimitMember{"flood_rate", &Limits::flood_rate,
                "forwarded floods per second by one address; one past it is answered from the "
                "local index only"},
    LimitMember{"connections_per_address", &Limits::connections_per_address,
                "connections one client address holds open; one past it is reset unserved"},
    LimitMember{"nodes_per_prefix", &Limits::nodes_per_prefix,
                "nodes the client addresses of one prefix registered; a registration past it "
                "is refused"},
    LimitMember{"request_rate_per_prefix", &Limits::request_rate_per_prefix,
                "requests per second from the client addresses of one prefix; one past it is "
                "refused"},
    LimitMember{"flood_rate_per_prefix", &Limits::flood_rate_per_prefix,
                "forwarded floods per second by the addresses of one prefix; one past it is "
                "answered from the local index only"},
    LimitMember{"flood_rate_total", &Limits::flood_rate_total,
                "forwarded floods per second this server starts for its clients, all "
                "addresses together; one past it is answered from the local index only"},
    LimitMember{"prefix_v4", &Limits::prefix_v4,
                "leading bits of an IPv4 address that make its prefix, for the bounds per prefix",
                32, "24"},
    LimitMember{"prefix_v6", &Limits::prefix_v6,
                "leading bits of an IPv6 address that make its prefix, for the bounds per prefix",
                128, "64"},
    LimitMember{"client_reply_bytes", &Limits::client_reply_bytes,
                "bytes of replies sent to clients and not yet taken by them, all connections "
                "together; past it the slowest readers are reset"},
};

}  // namespace server
