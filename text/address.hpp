// Text of socket addresses, as the log names a client: "192.0.2.7:5000" for IPv4 peers and
// for IPv4-mapped IPv6 peers, "[2001:db8::1]:5000" or "[fe80::1%eth0]:5000" for IPv6 ones.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace text {

// The RFC 5952 text of an IPv6 address: lower-case hexadecimal, leading zeros dropped,
// the longest run of two or more zero groups (the first of equal runs) written as "::".
// An IPv4-mapped address (::ffff:0:0/96) ends in dotted decimal ("::ffff:192.0.2.1").
std::string ipv6Text(std::span<const std::uint8_t, 16> address);

// The text of a peer address: for AF_INET "a.b.c.d:port"; for AF_INET6 an IPv4-mapped
// address is written like the IPv4 one, any other as "[" ipv6Text ["%" zone] "]:port",
// the zone being the interface name of the scope id (its number when it has no name).
// Returns an empty text for any other family or a length too short for the family.
std::string addressText(const sockaddr* address, socklen_t length);

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port", "[v6-address]:port" or "[v6-address%zone]:port" into its host (without
// brackets) and port. Fails on a missing port separator, a host with a colon outside
// brackets, or text after the closing bracket other than ":port".
std::optional<HostPort> splitHostPort(std::string_view address);

}  // namespace text
