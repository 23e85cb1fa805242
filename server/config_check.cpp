// The checks start-up makes before it listens, without listening: those the key table names
// for each key (StartCheck), in the table's order.
#include "server/config_check.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <string_view>
#include <system_error>

#include "server/config_keys.hpp"
#include "server/listener.hpp"
#include "server/metrics_http.hpp"
#include "text/json_string.hpp"

namespace server {
namespace {

std::string refusal(std::string_view key, std::string_view value, std::string_view why) {
  std::string out = "key \"";
  out.append(key).append("\" holds ");
  text::appendJsonString(out, value);
  out.append(": ").append(why);
  return out;
}

// Why start-up refuses `value` of a key, or nothing.
using Check = std::optional<std::string> (*)(std::string_view value, const Configuracion& config);

std::optional<std::string> portRefusal(std::string_view value, const Configuracion&) {
  if (const PortResult port = resolvePort(value); !port) {
    return port.failure().message();
  }
  return std::nullopt;
}

std::optional<std::string> metricsRefusal(std::string_view value, const Configuracion&) {
  asio::io_context context;
  const MetricsAddress address = resolveMetricsAddress(context.get_executor(), value);
  if (address.error() == std::errc::invalid_argument) {
    return "expected HOST:PORT, the port a number from 0 to 65535";
  }
  if (!address) return address.failure().message();
  return std::nullopt;
}

// By StartCheck.
constexpr Check kChecks[] = {nullptr, portRefusal, metricsRefusal};

// The text a key holds, for a key whose value is a text.
std::string_view textOf(const ConfigKey& key, const Configuracion& config) {
  if (const auto* text = std::get_if<keys::Text>(&key.value)) return config.*(text->field);
  return *(config.*(std::get<keys::OptionalText>(key.value).field));
}

}  // namespace

std::optional<std::string> startRefusal(const Configuracion& config) {
  for (const ConfigKey& key : kConfigKeys) {
    if (key.check == StartCheck::none || !hasValue(key, config)) continue;
    const std::string_view value = textOf(key, config);
    if (std::optional<std::string> why =
            kChecks[static_cast<std::size_t>(key.check)](value, config)) {
      return refusal(key.name, value, *why);
    }
  }
  return std::nullopt;
}

}  // namespace server
