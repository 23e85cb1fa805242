// Parsing goes through inet_pton, which knows every IPv6 form; the zone and brackets it
// does not take are removed first.
#include "text/ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace text {
namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// `four` points to the address in network byte order, as inet_pton and sin_addr both hold it, so
// the bytes go unswapped into positions 12 to 15.
IpAddress fromV4(const void* four) {
  IpAddress address;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), address.bytes.begin());
  std::memcpy(address.bytes.data() + 12, four, 4);
  return address;
}

}  // namespace

bool IpAddress::isV4() const noexcept {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin());
}

std::optional<IpAddress> parseIp(std::string_view text) {
  // Brackets go before the zone, so "[fe80::1%eth0]" loses both; a leading bracket without its
  // partner stays and makes inet_pton fail.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) {
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // only IPv6 has zones
    text = text.substr(0, zone);
  }
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads up to a null byte, which a string_view need not end with.
  const std::string terminated(text);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, terminated.c_str(), buffer) == 1) return fromV4(buffer);
  if (::inet_pton(AF_INET6, terminated.c_str(), buffer) == 1) {
    IpAddress address;
    std::memcpy(address.bytes.data(), buffer, 16);
    return address;
  }
  return std::nullopt;
}

std::optional<IpAddress> ipOf(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  // The length must cover the whole structure before the cast, or the address would be read past
  // what the caller passed.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return fromV4(&v4->sin_addr);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    IpAddress ip;
    std::memcpy(ip.bytes.data(), &v6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool IpRange::contains(const IpAddress& address) const noexcept {
  int bits = prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((address.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

std::optional<IpRange> parseIpRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<IpAddress> address = parseIp(text.substr(0, slash));
  if (!address) return std::nullopt;
  const int width =
      address->isV4() && text.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // from_chars stops quietly at a stray character, so `end` must be the end of the text; the
    // empty test comes before front(), which needs a character.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        digits.front() == '+' || bits < 0 || bits > width) {
      return std::nullopt;
    }
  }
  IpRange range{*address, bits + (128 - width)};
  int keep = range.prefix;
  for (std::uint8_t& byte : range.base.bytes) {
    const unsigned mask = keep >= 8 ? 0xFFu : keep <= 0 ? 0u : (0xFFu << (8 - keep)) & 0xFFu;
    byte = static_cast<std::uint8_t>(byte & mask);
    keep -= 8;
  }
  return range;
}

}  // namespace text
