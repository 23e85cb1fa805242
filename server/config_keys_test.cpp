// Tests of the key table itself: what the decoder and the texts built from it take for
// granted of its rows.
#include "server/config_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The decoder matches a key exactly, else ignoring case: two names that differ only in
// case would make the second match depend on the order of the rows.
TEST(ConfigKeysTest, NamesDifferWhateverTheirCase) {
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    EXPECT_EQ(lower(kConfigKeys[i].name), kConfigKeys[i].name);
    for (std::size_t j = i + 1; j < kConfigKeys.size(); ++j) {
      EXPECT_NE(kConfigKeys[i].name, kConfigKeys[j].name);
    }
  }
  for (std::size_t i = 0; i < kLimitMembers.size(); ++i) {
    EXPECT_EQ(lower(kLimitMembers[i].name), kLimitMembers[i].name);
    for (std::size_t j = i + 1; j < kLimitMembers.size(); ++j) {
      EXPECT_NE(kLimitMembers[i].name, kLimitMembers[j].name);
    }
  }
}

TEST(ConfigKeysTest, FindsARowExactlyElseIgnoringCase) {
  struct Case {
    std::string_view name;
    std::string_view found;  // empty: none
  } cases[] = {
      {"port", "port"}, {"PORT", "port"},    {"Forwarding", "forwarding"}, {"ports", ""},
      {"", ""},         {"p\xc3\xb6rt", ""}, {"limits", "limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigKey* key = configKeyFor(c.name);
    EXPECT_EQ(key == nullptr ? std::string_view() : key->name, c.found);
  }
  ASSERT_NE(limitMemberFor("Flood_Rate"), nullptr);
  EXPECT_EQ(limitMemberFor("Flood_Rate")->name, "flood_rate");
  EXPECT_EQ(limitMemberFor("flood-rate"), nullptr);
}

// Each row's texts are what --help and a wrong type's reason show: every word a choice
// takes is named in its type, and the members' shared type names kLimitMax.
TEST(ConfigKeysTest, TypeTextsNameWhatTheKeyTakes) {
  for (const ConfigKey& key : kConfigKeys) {
    SCOPED_TRACE(key.name);
    EXPECT_FALSE(key.type.empty());
    EXPECT_FALSE(key.defaultText.empty());
    EXPECT_FALSE(key.help.empty());
    if (const auto* choice = std::get_if<keys::Choice>(&key.value)) {
      for (std::string_view word : choice->words) {
        EXPECT_NE(key.type.find("\"" + std::string(word) + "\""), std::string_view::npos);
      }
    }
  }
  EXPECT_TRUE(kLimitType.ends_with(" " + std::to_string(kLimitMax)));
  for (const LimitMember& member : kLimitMembers) EXPECT_FALSE(member.help.empty());
}

// Only a key whose value is a text can be refused at start by its text.
TEST(ConfigKeysTest, StartChecksAreOnTexts) {
  for (const ConfigKey& key : kConfigKeys) {
    if (key.check == StartCheck::none) continue;
    SCOPED_TRACE(key.name);
    EXPECT_TRUE(std::holds_alternative<keys::Text>(key.value) ||
                std::holds_alternative<keys::OptionalText>(key.value));
  }
}

}  // namespace
}  // namespace server
