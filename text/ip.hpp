// IP addresses as values, for telling whose a node is and where a client comes from: an
// IPv4 address is held as its IPv4-mapped IPv6 form, so that 10.0.0.2 and ::ffff:10.0.0.2
// are one address, and IPv6 texts are compared as the addresses they name, not as text.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv6 order; IPv4 as ::ffff:a.b.c.d

  bool operator==(const IpAddress&) const = default;
  bool isV4() const noexcept;
};

// The address named by `text`: dotted IPv4 ("10.0.0.2"), or IPv6 in any of its forms
// ("2001:db8::1", "2001:0db8:0:0:0:0:0:1", "::ffff:10.0.0.2"), optionally in brackets and
// with a zone ("fe80::1%eth0", whose zone is dropped). Nothing for any other text.
std::optional<IpAddress> parseIp(std::string_view text);

// The address of a socket address of family AF_INET or AF_INET6; nothing for any other.
std::optional<IpAddress> ipOf(const sockaddr* address, socklen_t length);

// A range of addresses: "10.0.0.0/8", "2001:db8::/32", or one address alone.
struct IpRange {
  IpAddress base;  // with the bits past the prefix cleared
  int prefix = 0;  // leading bits that count, of the 128 of the IPv6 form
  bool contains(const IpAddress& address) const noexcept;
};

// "ADDRESS/BITS", BITS from 0 to 32 for an IPv4 address and to 128 for an IPv6 one, or an
// address alone (all its bits). Nothing for any other text.
std::optional<IpRange> parseIpRange(std::string_view text);

}  // namespace text
