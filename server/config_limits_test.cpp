// The configuration's bound on connections per address: the member "connections_per_address"
// of "limits" read like the other bounds, refused like them when it is no whole number from 1,
// and written back only when set.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/config.hpp"

namespace server {
namespace {

std::optional<std::uint64_t> perAddress(const std::string& json) {
  const ConfigResult result = decodeConfig(json);
  EXPECT_TRUE(result) << result.failure().message();
  if (!result || !result->Limits) return std::nullopt;
  return result->Limits->connections_per_address;
}

TEST(ConfigLimitsTest, ConnectionsPerAddressIsOneOfTheBounds) {
  EXPECT_EQ(perAddress(R"({"limits": {"connections_per_address": 50}})"), 50u);
  EXPECT_EQ(perAddress(R"({"LIMITS": {"Connections_Per_Address": 2, "nodes": 10}})"), 2u);
  EXPECT_EQ(perAddress(R"({"limits": {"nodes": 10}})"), std::nullopt);
  EXPECT_EQ(perAddress(R"({"limits": {"connections_per_address": 4, "connections_per_address":
      null}})"),
            std::nullopt);
  const ConfigResult zero = decodeConfig(R"({"limits": {"connections_per_address": 0}})");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), ConfigError::wrongType);
  EXPECT_EQ(zero.failure().reason,
            R"(key "limits" member "connections_per_address" holds 0, expected a whole number )"
            "from 1 to 1000000000000");
}

TEST(ConfigLimitsTest, LoggedJsonShowsTheBoundOnlyWhenSet) {
  Configuracion config;
  config.Port = "1";
  EXPECT_EQ(encodeConfig(config).find("limits"), std::string::npos);
  config.Limits.emplace().connections_per_address = 50;
  EXPECT_EQ(encodeConfig(config),
            "{\n    \"hostname\": \"\",\n    \"port\": \"1\",\n    \"peers\": null,\n"
            "    \"limits\": {\n        \"connections_per_address\": 50\n    }\n}");
  EXPECT_EQ(decodeConfig(encodeConfig(config)).value(), config);
}

}  // namespace
}  // namespace server
