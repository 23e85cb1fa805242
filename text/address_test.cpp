// Tests of address text: RFC 5952 compression, IPv4-mapped addresses, ports and zones.
#include "text/address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {
namespace {

// Checks address text and host-port splitting against fixed expected strings. The helpers turn
// readable addresses into the binary form with inet_pton, put the port in network byte order and
// pass the structure with its full size, so most cases are plain text on both sides. The zone
// tests depend on the machine's network interfaces and skip themselves when these do not suit.
// Inputs that must give an empty text are built by hand, because the helpers cannot produce a
// wrong length or family.
std::array<std::uint8_t, 16> parse6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

std::string text4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &a.sin_addr), 1) << ip;
  return text::addressText(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::string text6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  // A scope of zero adds no zone to the text, so cases without a zone can leave the argument out.
  a.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, ip, &a.sin6_addr), 1) << ip;
  return text::addressText(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// The input may be in any form that inet_pton reads, while the text is the single form expected
// back, so the two often differ.
struct Ipv6Case {
  const char* input;
  std::string_view text;
};

TEST(Ipv6Text, Rfc5952Form) {
  // The rows place zero runs at the start, in the middle and at the end, since each position joins
  // its colons differently. In ::ffff:0:c000:201 the ffff is the fifth group, bytes 8 and 9, not
  // bytes 10 and 11 as in a mapped address, so the text stays hexadecimal.
  const Ipv6Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:1:2:3:4:5:6:0", "0:1:2:3:4:5:6:0"},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"fe80::00ab:0c0d:f00:000f", "fe80::ab:c0d:f00:f"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      // Only the mapped prefix is written in dotted form.
      {"::192.0.2.1", "::c000:201"},
      {"::ffff:0:c000:201", "::ffff:0:c000:201"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
  };
  for (const Ipv6Case& c : cases) {
    const auto bytes = parse6(c.input);
    EXPECT_EQ(text::ipv6Text(bytes), c.text) << c.input;
  }
}

TEST(AddressText, Ipv4AndMapped) {
  EXPECT_EQ(text4("192.0.2.7", 5000), "192.0.2.7:5000");
  EXPECT_EQ(text4("0.0.0.0", 0), "0.0.0.0:0");
  EXPECT_EQ(text4("255.255.255.255", 65535), "255.255.255.255:65535");
  EXPECT_EQ(text6("::ffff:127.0.0.1", 41000), "127.0.0.1:41000");
  EXPECT_EQ(text6("::ffff:10.0.0.7", 7000, 3), "10.0.0.7:7000");  // no zone on IPv4
}

TEST(AddressText, Ipv6) {
  EXPECT_EQ(text6("::1", 5000), "[::1]:5000");
  EXPECT_EQ(text6("2001:db8:0:0:1:0:0:1", 443), "[2001:db8::1:0:0:1]:443");
}

TEST(AddressText, ZoneIsTheInterfaceName) {
  // The index of an interface differs between machines, so it is looked up by name instead of
  // being fixed.
  const unsigned index = if_nametoindex("lo");
  if (index == 0) GTEST_SKIP() << "no loopback interface named lo";
  EXPECT_EQ(text6("fe80::1", 5000, index), "[fe80::1%lo]:5000");
}

TEST(AddressText, ZoneIsTheNumberWithoutAName) {
  // This index is above the signed 32-bit maximum of 2147483647, so the test also shows that the
  // number is printed as unsigned. Should an interface really have it, the name would be printed
  // and the test is skipped.
  constexpr std::uint32_t kIndex = 4'000'000'000u;
  char name[IF_NAMESIZE];
  if (if_indextoname(kIndex, name) != nullptr) GTEST_SKIP() << "interface " << kIndex;
  EXPECT_EQ(text6("fe80::1", 5000, kIndex), "[fe80::1%4000000000]:5000");
}

TEST(AddressText, EmptyForOtherFamiliesAndShortLengths) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  // One byte short of the structure, the family can still be read but the address must not be.
  EXPECT_EQ(text::addressText(sa, sizeof a - 1), "");
  EXPECT_EQ(text::addressText(sa, 0), "");
  // The length is valid here, so only the null check can give the empty text.
  EXPECT_EQ(text::addressText(nullptr, sizeof a), "");

  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  // The IPv4 size is long enough to read the family but too short for an IPv6 address, so the
  // needed length has to depend on the family.
  EXPECT_EQ(text::addressText(reinterpret_cast<const sockaddr*>(&b), sizeof(sockaddr_in)), "");

  // The storage type is large enough for either address family, which leaves the family as the
  // only reason for an empty text.
  sockaddr_storage s{};
  s.ss_family = AF_UNIX;
  EXPECT_EQ(text::addressText(reinterpret_cast<const sockaddr*>(&s), sizeof s), "");
}

TEST(SplitHostPort, NamesAddressesAndMalformedTexts) {
  struct Case {
    std::string_view text;
    // No value means that the split must fail; an empty host or port inside a value is still a
    // success.
    std::optional<std::pair<std::string_view, std::string_view>> parts;
  };
  const Case cases[] = {
      {"127.0.0.1:8002", std::pair{"127.0.0.1", "8002"}},
      {"peer.example:http", std::pair{"peer.example", "http"}},
      {"[::1]:8002", std::pair{"::1", "8002"}},
      {"[fe80::1%lo]:9", std::pair{"fe80::1%lo", "9"}},
      {":8002", std::pair{"", "8002"}},
      {"host:", std::pair{"host", ""}},
      {"host", std::nullopt},
      {"::1:8002", std::nullopt},
      {"[::1]8002", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:8002", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = splitHostPort(c.text);
    // This stops the test on a mismatch, because the lines below read the expected parts, which
    // must not be done when there are none.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.parts->first) << c.text;
      EXPECT_EQ(got->port, c.parts->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace text
