// The optional keys "store" and "sync": read as the other keys are, written back only when
// the file gives them, so that a configuration without them logs the same JSON as before.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/config.hpp"

namespace server {
namespace {

// Each file sets port "1" and no peers, so the encoded texts differ only after "peers": null. A
// key given as null or not at all leaves its member empty, and an empty member is not written.
TEST(StoreKeysTest, DecodedAndEncodedOnlyWhenGiven) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> store;
    // Empty means the file did not choose a mode, which is kept apart from an explicit "normal":
    // only the latter is written back.
    std::optional<Sync> sync;
    const char* encodedTail;  // what follows "peers": null
  } cases[] = {
      {"neither", R"({"port": "1"})", std::nullopt, std::nullopt, "\n}"},
      {"store", R"({"port": "1", "Store": "index.db"})", "index.db", std::nullopt,
       ",\n    \"store\": \"index.db\"\n}"},
      {"store and full", R"({"port": "1", "store": "a/b.db", "SYNC": "full"})", "a/b.db",
       Sync::full, ",\n    \"store\": \"a/b.db\",\n    \"sync\": \"full\"\n}"},
      {"normal given", R"({"port": "1", "store": "s", "sync": "normal"})", "s", Sync::normal,
       ",\n    \"store\": \"s\",\n    \"sync\": \"normal\"\n}"},
      {"null store leaves it", R"({"port": "1", "store": "s", "store": null})", "s", std::nullopt,
       ",\n    \"store\": \"s\"\n}"},
      {"later wins", R"({"port": "1", "sync": "full", "sync": "normal"})", std::nullopt,
       Sync::normal, ",\n    \"sync\": \"normal\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigResult result = decodeConfig(c.file);
    ASSERT_TRUE(result) << result.failure().message();
    EXPECT_EQ(result->Store, c.store);
    EXPECT_EQ(result->Sync, c.sync);
    const std::string encoded = encodeConfig(*result);
    // For the file with only "Store" the tail adds a comma, the lower-case "store" line and the
    // closing brace to this common head.
    EXPECT_EQ(encoded, std::string("{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    "
                                   "\"peers\": null") +
                           c.encodedTail);
    EXPECT_EQ(decodeConfig(encoded).value(), *result);
  }
}

// Key names ignore ASCII case but the values of "sync" do not, so "Full" is refused. The keys also
// differ on null: "store" accepts it and keeps what it had, while "sync" reports a wrong type.
TEST(StoreKeysTest, OtherValuesAreWrongTypes) {
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {R"({"store": 1})", R"(key "store" holds a number, expected a string)"},
      {R"({"store": ["a"]})", R"(key "store" holds a list, expected a string)"},
      {R"({"sync": "Full"})", R"(key "sync" holds the string "Full", expected "normal" or "full")"},
      {R"({"sync": "always"})",
       R"(key "sync" holds the string "always", expected "normal" or "full")"},
      {R"({"sync": null})", R"(key "sync" holds null, expected "normal" or "full")"},
      {R"({"sync": true})", R"(key "sync" holds a boolean, expected "normal" or "full")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ConfigResult result = decodeConfig(c.file);
    // Guards the two reads below, which need a failed result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConfigError::wrongType);
    EXPECT_EQ(result.failure().reason, c.reason);
  }
}

}  // namespace
}  // namespace server
