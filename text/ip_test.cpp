// Tests of IP addresses as values: the forms that name one address, IPv4-mapped IPv6 taken
// as IPv4, ranges at and past their edges, and texts that name no address.
#include "text/ip.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string_view>

namespace text {
namespace {

// Both texts must parse; `same` says whether the resulting values are equal.
struct SameCase {
  std::string_view a;
  std::string_view b;
  bool same;
};

TEST(ParseIp, FormsOfOneAddressCompareEqual) {
  // "::FFFF:a00:2" spells the last four bytes in hex, 0a 00 00 02, which are 10.0.0.2.
  const SameCase cases[] = {
      {"10.0.0.2", "::ffff:10.0.0.2", true},
      {"10.0.0.2", "::FFFF:a00:2", true},
      {"2001:db8::1", "2001:0DB8:0:0:0:0:0:1", true},
      {"2001:db8::1", "[2001:db8::1]", true},
      {"fe80::1%eth0", "fe80::1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"10.0.0.2", "10.0.0.3", false},
      {"::1", "127.0.0.1", false},
      {"10.0.0.2", "::10.0.0.2", false},  // IPv4-compatible is not IPv4-mapped
  };
  for (const SameCase& c : cases) {
    const auto a = parseIp(c.a);
    const auto b = parseIp(c.b);
    // Stops before an empty optional is dereferenced, and keeps a failed parse from passing as a
    // mere difference.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " " << c.b;
  }
}

TEST(ParseIp, TextsThatNameNoAddress) {
  for (std::string_view bad :
       {"", "node.example", "10.0.0", "10.0.0.256", "10.0.0.2:7000", "010.0.0.2", "2001:db8::1::2",
        "[::1", "10.0.0.2%eth0", " ::1", "::1 ", "2001:db8::g"}) {
    EXPECT_FALSE(parseIp(bad).has_value()) << bad;
  }
}

TEST(IpOf, SocketAddressesOfBothFamilies) {
  // Port and the rest stay zero, since ipOf reads only the family and the address.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr), 1);
  EXPECT_EQ(ipOf(reinterpret_cast<const sockaddr*>(&v4), sizeof v4), parseIp("192.0.2.7"));
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr), 1);
  // The mapped address takes the AF_INET6 branch, whose sixteen bytes are copied as they are, and
  // must still equal the one parsed from dotted text.
  EXPECT_EQ(ipOf(reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped), parseIp("192.0.2.7"));
  // The family is right but four bytes are less than a sockaddr_in, so the length alone decides.
  EXPECT_FALSE(ipOf(reinterpret_cast<const sockaddr*>(&v4), 4).has_value());
}

// `inside` is the expected answer of contains for `address`, once both texts have parsed.
struct RangeCase {
  std::string_view range;
  std::string_view address;
  bool inside;
};

TEST(IpRange, EdgesOfRanges) {
  // The pairs sit on either side of an edge where they can. With /127 the last byte keeps seven
  // bits, mask 0xFE, so the base 2001:db8::1 becomes 2001:db8:: and both addresses are inside;
  // with /128 the 1 stays and 2001:db8:: is outside.
  const RangeCase cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are cleared
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // every IPv4 address, no IPv6 one
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::1/127", "2001:db8::", true},
      {"2001:db8::1/128", "2001:db8::", false},
      {"::ffff:10.0.0.0/104", "10.200.0.1", true},
  };
  for (const RangeCase& c : cases) {
    const auto range = parseIpRange(c.range);
    const auto address = parseIp(c.address);
    ASSERT_TRUE(range && address) << c.range << " " << c.address;
    EXPECT_EQ(range->contains(*address), c.inside) << c.range << " " << c.address;
  }
}

TEST(IpRange, TextsThatNameNoRange) {
  // 33 and 129 are one past the widths of 32 and 128. "-1" is read as a number and fails the lower
  // bound, while "8x" leaves a character unread. "host/8", "/8" and the empty text already fail in
  // parseIp, before the bits are looked at.
  for (std::string_view bad : {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/",
                               "10.0.0.0/8x", "2001:db8::/129", "host/8", "/8", ""}) {
    EXPECT_FALSE(parseIpRange(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace text
