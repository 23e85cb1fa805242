// The key "discover": an object read like "limits", each member with its own type, "name"
// required; written back in the logged JSON only when set, and read back the same.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/config.hpp"

namespace server {
namespace {

// Runs JSON texts through decodeConfig and compares the Discover field, or the error and its
// reason, then writes configurations with encodeConfig and reads them back. The first two tests
// each walk a table that pairs a text with what it must give; the third builds its Configuracion
// by hand. The tests share no state, so their order does not matter.
TEST(ConfigDiscoverTest, ReadsTheMembersWithTheirDefaults) {
  struct Case {
    const char* json;
    std::optional<Discovery> discover;
  };
  // A repeated "discover" starts again from the defaults: the degree 2 of the first object is gone
  // and the second yields 4. A null member takes its default, while a null in place of the object
  // clears the one before it.
  const std::vector<Case> cases = {
      {R"({"discover": {"name": "p2p", "port": "8001", "degree": 6, "every": 5}})",
       Discovery{"p2p", "8001", 6, 5}},
      {R"({"discover": {"name": "p2p"}})", Discovery{"p2p", "", 4, 30}},
      {R"({"Discover": {"NAME": "p2p", "Every": 1, "degree": null}})", Discovery{"p2p", "", 4, 1}},
      {R"({"discover": {"name": "a", "degree": 2}, "discover": {"name": "b"}})",
       Discovery{"b", "", 4, 30}},
      {R"({"discover": {"name": "p2p"}, "discover": null})", std::nullopt},
      {R"({"port": "1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ConfigResult result = decodeConfig(c.json);
    // Ends the test at the first text refused, because the next line reads through result.
    ASSERT_TRUE(result) << result.failure().message();
    EXPECT_EQ(result->Discover, c.discover);
  }
}

TEST(ConfigDiscoverTest, RefusesWhatItCannotUseWithTheReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // 0 and 86401 lie just outside the ranges in kDiscoverMembers, 1 to 64 and 1 to 86400.
  const std::vector<Case> cases = {
      {R"({"discover": {"port": "8001"}})",
       R"(key "discover" has no member "name", which it needs)"},
      {R"({"discover": {}})", R"(key "discover" has no member "name", which it needs)"},
      {R"({"discover": {"name": "p2p", "ttl": 3}})", R"(key "discover" has no member "ttl")"},
      {R"({"discover": {"name": "p2p", "degree": 0}})",
       R"(key "discover" member "degree" holds 0, expected a whole number from 1 to 64)"},
      {R"({"discover": {"name": "p2p", "every": 86401}})",
       R"(key "discover" member "every" holds 86401, expected a whole number from 1 to 86400)"},
      {R"({"discover": {"name": "p2p", "every": "30"}})",
       R"(key "discover" member "every" holds a string, expected a whole number from 1 to 86400)"},
      {R"({"discover": {"name": 7}})",
       R"(key "discover" member "name" holds 7, expected a string)"},
      {R"({"discover": {"name": ["p2p"]}})",
       R"(key "discover" member "name" holds a list, expected a string)"},
      {R"({"discover": "p2p"})",
       R"(key "discover" holds a string, expected an object with "name" and optionally )"
       R"("port", "degree", "every")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ConfigResult result = decodeConfig(c.json);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConfigError::wrongType);
    // The whole reason is compared, so new bounds or type words in the key tables need the same
    // change here.
    EXPECT_EQ(result.failure().reason, c.reason);
  }
}

TEST(ConfigDiscoverTest, LoggedJsonShowsItOnlyWhenSet) {
  Configuracion config;
  config.Port = "1";
  EXPECT_EQ(encodeConfig(config).find("discover"), std::string::npos);
  // The empty port is left out of the text, while degree and every appear even at their defaults;
  // reading back fills in "" again, so the configurations compare equal.
  config.Discover = Discovery{"p2p", "", 4, 30};
  EXPECT_EQ(encodeConfig(config),
            "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null,\n"
            "    \"discover\": {\n        \"name\": \"p2p\",\n        \"degree\": 4,\n"
            "        \"every\": 30\n    }\n}");
  EXPECT_EQ(decodeConfig(encodeConfig(config)).value(), config);
  // With a port set, the round trip also covers the member omitted above.
  config.Discover->port = "8001";
  EXPECT_EQ(decodeConfig(encodeConfig(config)).value(), config);
}

}  // namespace
}  // namespace server
