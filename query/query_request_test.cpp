// Reading a query request's fields: its kind, its hop limit as a number and as written, the
// client's host, and the key its receipt and twins take.
#include "query/query_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "query/flooding.hpp"
#include "text/fields.hpp"

namespace query {
namespace {

// The request split as the dispatcher splits it: at most six fields kept.
QueryRequest parse(std::string_view line, std::string_view client) {
  // The count can exceed the array when a line has more than six fields, as "query a:1 s:1 2 f
  // resend now" has seven; capping it keeps the span below inside the array.
  std::array<std::string_view, 6> fields;
  const std::size_t count = std::min(text::splitFields(line, fields), fields.size());
  // The array dies with this call, but the request's views point into the text of `line` and
  // `client`, so those two must outlive the result.
  return parseQueryRequest(std::span<const std::string_view>(fields.data(), count), client);
}

// One row of the table: a request line and client address, then what parsing them must give. The
// views refer to string literals, so they stay valid for the whole run.
struct Case {
  const char* name;
  std::string_view line;
  std::string_view client;
  QueryKind kind;
  std::int64_t ttl;
  std::string_view ttlText;
  std::string_view host;
  std::string_view key;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; a
// failing row is then shown by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Parsed : public testing::TestWithParam<Case> {};

// Runs once per row. The id, sender and file name have no column of their own: they must equal the
// raw fields of the line, while kind, number, hop text, host and key are spelled out in the row.
TEST_P(Parsed, GivesTheFieldsKindHostAndKey) {
  const Case& c = GetParam();
  const QueryRequest request = parse(c.line, c.client);
  // This split has no limit of six, and gives the expected values independently of the capped one
  // in parse.
  const std::vector<std::string_view> fields = text::splitFields(c.line);
  EXPECT_EQ(request.message_id, fields[1]);
  EXPECT_EQ(request.sender_id, fields[2]);
  EXPECT_EQ(request.filename, fields[4]);
  EXPECT_EQ(request.kind, c.kind);
  EXPECT_EQ(request.ttl, c.ttl);
  EXPECT_EQ(request.ttl_text, c.ttlText);
  EXPECT_EQ(request.client_host, c.host);
  EXPECT_EQ(request.startsFlood(), fields[1] == "0");
  // The key is checked twice: against the text written in the row, which fixes its format, and
  // against ReceiptTable::key on the raw fields, which fixes the parts it is made of and their
  // order.
  EXPECT_EQ(receiptKey(request), c.key);
  EXPECT_EQ(receiptKey(request),
            ReceiptTable::key(fields[1], fields[2], fields[3], request.client_host));
}

// Row names become test names, so each must be unique and made of letters, digits or underscores.
// The rows for odd hop limits show number and text parting ways: "two" reads as 0 and a value
// above the range as INT64_MAX, yet their keys keep what was written. With an unknown client the
// host is empty and the key ends in the space before it.
INSTANTIATE_TEST_SUITE_P(
    Table, Parsed,
    testing::Values(Case{"Original", "query a:1 s:1 2 f", "10.0.0.5:4000", QueryKind::original, 2,
                         "2", "10.0.0.5", "a:1 s:1 2 10.0.0.5"},
                    Case{"Resend", "query a:1 s:1 2 f resend", "10.0.0.5:4000", QueryKind::resend,
                         2, "2", "10.0.0.5", "a:1 s:1 2 10.0.0.5"},
                    Case{"Twin", "query a:1 s:1 2 f twin", "10.0.0.5:4000", QueryKind::twin, 2, "2",
                         "10.0.0.5", "a:1 s:1 2 10.0.0.5"},
                    Case{"MarkFollowedByMore", "query a:1 s:1 2 f resend now", "10.0.0.5:4000",
                         QueryKind::resend, 2, "2", "10.0.0.5", "a:1 s:1 2 10.0.0.5"},
                    Case{"MarkInOtherCase", "query a:1 s:1 2 f Resend", "10.0.0.5:4000",
                         QueryKind::original, 2, "2", "10.0.0.5", "a:1 s:1 2 10.0.0.5"},
                    Case{"OtherSixthField", "query a:1 s:1 2 f again", "10.0.0.5:4000",
                         QueryKind::original, 2, "2", "10.0.0.5", "a:1 s:1 2 10.0.0.5"},
                    // A query that starts a flood is never a resend or a twin.
                    Case{"ResendWithIdZero", "query 0 c 2 f resend", "10.0.0.5:4000",
                         QueryKind::original, 2, "2", "10.0.0.5", "0 c 2 10.0.0.5"},
                    Case{"TwinWithIdZero", "query 0 c 2 f twin", "10.0.0.5:4000",
                         QueryKind::original, 2, "2", "10.0.0.5", "0 c 2 10.0.0.5"},
                    // The number decides; the key keeps the text, so "07" and "7" stay apart.
                    Case{"LeadingZero", "query a:1 s:1 07 f", "10.0.0.5:4000", QueryKind::original,
                         7, "07", "10.0.0.5", "a:1 s:1 07 10.0.0.5"},
                    Case{"PlainSeven", "query a:1 s:1 7 f", "10.0.0.5:4000", QueryKind::original, 7,
                         "7", "10.0.0.5", "a:1 s:1 7 10.0.0.5"},
                    Case{"PlusSign", "query a:1 s:1 +3 f resend", "10.0.0.5:4000",
                         QueryKind::resend, 3, "+3", "10.0.0.5", "a:1 s:1 +3 10.0.0.5"},
                    Case{"Negative", "query a:1 s:1 -4 f", "10.0.0.5:4000", QueryKind::original, -4,
                         "-4", "10.0.0.5", "a:1 s:1 -4 10.0.0.5"},
                    Case{"NotANumber", "query a:1 s:1 two f", "10.0.0.5:4000", QueryKind::original,
                         0, "two", "10.0.0.5", "a:1 s:1 two 10.0.0.5"},
                    Case{"AboveTheRange", "query a:1 s:1 99999999999999999999 f", "10.0.0.5:4000",
                         QueryKind::original, INT64_MAX, "99999999999999999999", "10.0.0.5",
                         "a:1 s:1 99999999999999999999 10.0.0.5"},
                    // The host is the address text up to its last colon, brackets and zone kept.
                    Case{"Ipv6Client", "query a:1 s:1 2 f resend", "[2001:db8::1]:5000",
                         QueryKind::resend, 2, "2", "[2001:db8::1]", "a:1 s:1 2 [2001:db8::1]"},
                    Case{"Ipv6ClientWithZone", "query a:1 s:1 2 f", "[fe80::1%eth0]:5000",
                         QueryKind::original, 2, "2", "[fe80::1%eth0]", "a:1 s:1 2 [fe80::1%eth0]"},
                    Case{"UnknownClient", "query a:1 s:1 2 f twin", "", QueryKind::twin, 2, "2", "",
                         "a:1 s:1 2 "},
                    Case{"ClientWithoutPort", "query a:1 s:1 2 f", "local", QueryKind::original, 2,
                         "2", "local", "a:1 s:1 2 local"}),
    [](const testing::TestParamInfo<Case>& caseInfo) { return std::string(caseInfo.param.name); });

// Two requests that differ only in the port they came from share their key; any other field
// of the key keeps them apart.
TEST(ReceiptKey, IsTheSameOnlyForTheSameIdSenderHopTextAndHost) {
  const std::string key = receiptKey(parse("query a:1 s:1 2 f", "10.0.0.5:4000"));
  // File name, resend mark and port all differ from the first request and none of them enters the
  // key; this is what lets a resend on a new connection find its original.
  EXPECT_EQ(receiptKey(parse("query a:1 s:1 2 g resend", "10.0.0.5:4001")), key);
  // Each row changes exactly one part of the key: the id, the sender, the hop text, then the host.
  // "02" is the same number as "2" but a different text, so it must give another key.
  for (const auto& [line, client] : {
           std::pair{"query a:2 s:1 2 f", "10.0.0.5:4000"},
           std::pair{"query a:1 s:2 2 f", "10.0.0.5:4000"},
           std::pair{"query a:1 s:1 02 f", "10.0.0.5:4000"},
           std::pair{"query a:1 s:1 2 f", "10.0.0.6:4000"},
       }) {
    EXPECT_NE(receiptKey(parse(line, client)), key) << line << " from " << client;
  }
}

}  // namespace
}  // namespace query
