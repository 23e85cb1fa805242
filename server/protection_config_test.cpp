// Tests of the protections' keys in the configuration: "owners", "trusted" and "limits"
// decoded, refused with the reason an operator reads, and written back only when present.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/config.hpp"

namespace server {
namespace {

// Fields other than the limits keep their defaults, so a comparison of whole configurations also
// shows that decoding the document set nothing else.
Configuracion withLimits(Limits limits) {
  Configuracion config;
  config.Limits = limits;
  return config;
}

// Taking a pointer to member lets each case name the one bound it sets. The others stay nullopt,
// which means not enforced and is not the same as zero.
Limits bound(std::optional<std::uint64_t> Limits::*member, std::uint64_t value) {
  Limits limits;
  limits.*member = value;
  return limits;
}

TEST(ProtectionKeysTest, DecodeEveryKeyAndMember) {
  // Keys match whatever their letter case: "Owners" and "NODES_PER_ADDRESS" stand here for
  // "owners" and "nodes_per_address".
  const ConfigResult result = decodeConfig(R"({"port": "1", "Owners": "source-address",
      "trusted": ["10.0.0.0/8", "2001:db8::1"],
      "limits": {"nodes": 100000, "files_per_node": 1000, "NODES_PER_ADDRESS": 10,
                 "request_rate": 50, "flood_rate": 2}})");
  ASSERT_TRUE(result) << result.failure().message();
  EXPECT_EQ(result->Owners, Owners::sourceAddress);
  EXPECT_EQ(result->Trusted, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::1"}));
  // The values fill the fields by position: five bounds as declared, then eight unset ones. A
  // field inserted among the first five in Limits would shift the numbers here without a compile
  // error.
  EXPECT_EQ(result->Limits,
            (Limits{100000, 1000, 10, 50, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ProtectionKeysTest, PartsLeftOutStayOff) {
  // A repeated key replaces the earlier one whole and nothing is merged: "limits" with nodes 5
  // followed by "limits" with flood_rate 1 leaves flood_rate alone. A later null takes the setting
  // back to absent, for a whole key as for a single member.
  struct {
    std::string document;
    Configuracion expected;
  } cases[] = {
      {R"({"limits": {"nodes": 5}})", withLimits(bound(&Limits::nodes, 5))},
      {R"({"limits": {}})", withLimits({})},
      {R"({"limits": {"nodes": 5}, "limits": {"flood_rate": 1}})",
       withLimits(bound(&Limits::flood_rate, 1))},
      {R"({"limits": {"nodes": 5, "nodes": null}})", withLimits({})},
      {R"({"limits": {"nodes": 5}, "limits": null})", {}},
      {R"({"owners": "source-address", "owners": null})", {}},
      {R"({"trusted": ["::1"], "trusted": null})", {}},
      {R"({"trusted": []})",
       [] {
         Configuracion config;
         // The emplace makes an engaged optional holding an empty list, since an empty "trusted"
         // in the file is present and must not compare equal to one left out.
         config.Trusted.emplace();
         return config;
       }()},
      {R"({"limits": {"nodes": 1000000000000}})", withLimits(bound(&Limits::nodes, kLimitMax))},
      // Numbers elsewhere are still only checked for form.
      {R"({"other": [1e400, {"nodes": -1}], "limits": {"nodes": 3}})",
       withLimits(bound(&Limits::nodes, 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const ConfigResult result = decodeConfig(c.document);
    ASSERT_TRUE(result) << result.failure().message();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ProtectionKeysTest, WrongValuesNameTheKeyAndWhatItHeld) {
  // The upper end is kLimitMax written out, so a change of that constant must be made in this text
  // too. It fits only members that keep the default maximum, not prefix_v4 or prefix_v6 with their
  // smaller ones.
  const std::string kWhole = ", expected a whole number from 1 to 1000000000000";
  struct {
    std::string document;
    std::string reason;
  } cases[] = {
      {R"({"owners": "everyone"})",
       R"(key "owners" holds the string "everyone", expected "source-address")"},
      {R"({"owners": true})", R"(key "owners" holds a boolean, expected "source-address")"},
      {R"({"trusted": "10.0.0.0/8"})",
       R"(key "trusted" holds a string, expected a list of addresses or ranges such as "10.0.0.0/8")"},
      {R"({"trusted": ["10.0.0.0/33"]})",
       R"(key "trusted" holds "10.0.0.0/33" in its list, expected a list of addresses or ranges such as "10.0.0.0/8")"},
      {R"({"trusted": ["admin.example"]})",
       R"(key "trusted" holds "admin.example" in its list, expected a list of addresses or ranges such as "10.0.0.0/8")"},
      {R"({"limits": 10})", R"(key "limits" holds a number, expected an object of bounds)"},
      {R"({"Limits": {"node": 10}})", R"(key "Limits" has no member "node")"},
      {R"({"limits": {"nodes": 0}})", R"(key "limits" member "nodes" holds 0)" + kWhole},
      {R"({"limits": {"nodes": -5}})", R"(key "limits" member "nodes" holds -5)" + kWhole},
      {R"({"limits": {"request_rate": 1.5}})",
       R"(key "limits" member "request_rate" holds 1.5)" + kWhole},
      {R"({"limits": {"flood_rate": 1e3}})",
       R"(key "limits" member "flood_rate" holds 1e3)" + kWhole},
      {R"({"limits": {"nodes": 1000000000001}})",
       R"(key "limits" member "nodes" holds 1000000000001)" + kWhole},
      {R"({"limits": {"nodes": 99999999999999999999999}})",
       R"(key "limits" member "nodes" holds 99999999999999999999999)" + kWhole},
      {R"({"limits": {"nodes": "10"}})", R"(key "limits" member "nodes" holds a string)" + kWhole},
      {R"({"limits": {"nodes": [10]}})", R"(key "limits" member "nodes" holds a list)" + kWhole},
      {R"({"limits": {"nodes": {}}})", R"(key "limits" member "nodes" holds an object)" + kWhole},
  };
  // The reason quotes the file as written: "Limits" keeps its capital, 1e3 is not turned into
  // 1000, and a number too long for 64 bits keeps its 23 digits. Comparing the whole string fixes
  // the wording an operator sees.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const ConfigResult result = decodeConfig(c.document);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConfigError::wrongType);
    EXPECT_EQ(result.failure().reason, c.reason);
  }
}

TEST(ProtectionKeysTest, WrittenBackOnlyWhenPresent) {
  const ConfigResult with = decodeConfig(R"({"port": "1", "owners": "source-address",
      "trusted": ["127.0.0.0/8"], "limits": {"flood_rate": 2, "nodes": 10}})");
  ASSERT_TRUE(with) << with.failure().message();
  // Members come out in the order of kLimitMembers, not in that of the document: flood_rate was
  // given first here, yet nodes is written first.
  EXPECT_EQ(encodeConfig(*with),
            "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null,\n"
            "    \"owners\": \"source-address\",\n"
            "    \"trusted\": [\n        \"127.0.0.0/8\"\n    ],\n"
            "    \"limits\": {\n        \"nodes\": 10,\n        \"flood_rate\": 2\n    }\n}");
  EXPECT_EQ(decodeConfig(encodeConfig(*with)).value(), *with);

  // Present but empty settings are written as an empty list and an empty object, while the absent
  // "owners" gets no line. Decoding the result again must keep that difference, or a configuration
  // would change by being saved.
  Configuracion empty = withLimits({});
  empty.Trusted.emplace();
  EXPECT_EQ(encodeConfig(empty),
            "{\n    \"hostname\": \"\",\n    \"port\": \"\",\n    \"peers\": null,\n"
            "    \"trusted\": [],\n    \"limits\": {}\n}");
  EXPECT_EQ(decodeConfig(encodeConfig(empty)).value(), empty);
}

}  // namespace
}  // namespace server
