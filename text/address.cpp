// Text of socket addresses: RFC 5952 text for IPv6, dotted decimal for IPv4 and for
// IPv4-mapped IPv6, the port after a colon, and the zone of a scoped IPv6 address.
#include "text/address.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>

namespace text {
namespace {

// Turns socket addresses into text and cuts host and port texts apart. addressText() checks the
// length against the family, copies the structure out and picks the form: dotted decimal for IPv4
// and IPv4-mapped addresses, brackets around ipv6Text() for other IPv6 ones. The append helpers
// add to the caller's string, so a result grows from left to right in one place. splitHostPort()
// stands apart from these and looks only at brackets and colons, not at whether the host or port
// means anything.
void appendDecimal(std::string& out, unsigned long value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Composed in place and appended at once: it is the text of every connection's address.
void appendDotted(std::string& out, const std::uint8_t* bytes) {
  char text[16];  // "255.255.255.255"
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    const unsigned octet = bytes[i];
    if (octet >= 100) *end++ = static_cast<char>('0' + octet / 100);
    // The test uses the whole octet, not the tens digit, so the zero in 105 is kept (105 / 10 % 10
    // is 0) while 7 gets no leading zero.
    if (octet >= 10) *end++ = static_cast<char>('0' + octet / 10 % 10);
    *end++ = static_cast<char>('0' + octet % 10);
  }
  out.append(text, end);
}

void appendHexGroup(std::string& out, unsigned group) {
  constexpr char kDigits[] = "0123456789abcdef";
  bool printing = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xF;
    // Digits start at the first one that is not zero, and the last is always written: 0x0db8 gives
    // "db8" and 0 gives "0".
    printing = printing || digit != 0 || shift == 0;
    if (printing) out += kDigits[digit];
  }
}

bool isMapped(std::span<const std::uint8_t, 16> a) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

void appendPort(std::string& out, in_port_t networkPort) {
  out += ':';
  appendDecimal(out, ntohs(networkPort));
}

}  // namespace

std::string ipv6Text(std::span<const std::uint8_t, 16> address) {
  std::string out;
  if (isMapped(address)) {
    out = "::ffff:";
    appendDotted(out, address.data() + 12);
    return out;
  }

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = unsigned{address[2 * i]} << 8 | address[2 * i + 1];
  }

  // The longest run of zero groups, the first on a tie; a run of one is left as "0".
  int bestStart = -1;
  // Starting at 1 and replacing only on a strictly longer run enforces both rules. In
  // 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 both have length 2, so the one at 2 stays.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }

  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment makes the last step past the run: start 2 and length 2 give 3
      // here, then 4.
      i += bestLength - 1;
      continue;
    }
    // The group after the run needs no colon, as "::" already ends in one. Without a run the sum
    // is -1 + 1 = 0, which changes nothing for i > 0.
    if (i > 0 && i != bestStart + bestLength) out += ':';
    appendHexGroup(out, groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string addressText(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return {};

  std::string out;
  if (address->sa_family == AF_INET) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return {};
    sockaddr_in in{};
    // Copying avoids reading the caller's bytes through a pointer of another type; the length
    // check above keeps the copy within them.
    std::memcpy(&in, address, sizeof in);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &in.sin_addr, sizeof bytes);
    appendDotted(out, bytes);
    appendPort(out, in.sin_port);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return {};
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    const std::span<const std::uint8_t, 16> view(bytes);
    // This returns before the scope id is looked at, so a mapped address never shows a zone.
    if (isMapped(view)) {
      appendDotted(out, bytes.data() + 12);
      appendPort(out, in6.sin6_port);
      return out;
    }
    out += '[';
    out += ipv6Text(view);
    if (in6.sin6_scope_id != 0) {
      out += '%';
      char name[IF_NAMESIZE];
      if (if_indextoname(in6.sin6_scope_id, name) != nullptr) {
        out += name;
      } else {
        appendDecimal(out, in6.sin6_scope_id);
      }
    }
    out += ']';
    appendPort(out, in6.sin6_port);
    return out;
  }
  return {};
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    // The size test comes before the index, so "[::1]" is refused without reading past its end.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    // Both views point into the caller's text, which must outlive them.
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // The cut is at the last colon, so "::1:8002" leaves the host "::1" and is refused here. An
  // empty host or port passes, as in ":8002" or "host:".
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return HostPort{host, address.substr(colon + 1)};
}

}  // namespace text
