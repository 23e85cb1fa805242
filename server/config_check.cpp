// The checks start-up makes before it listens, without listening.
#include "server/config_check.hpp"

#include <asio/io_context.hpp>
#include <string_view>
#include <system_error>

#include "server/listener.hpp"
#include "server/metrics_http.hpp"
#include "text/json_string.hpp"

namespace server {
namespace {

// Turns the first thing in a configuration that would stop start-up into a text giving the key,
// its value as a JSON string and the cause, trying the port, then the metrics address, then the
// store's conflicts.
std::string refusal(std::string_view key, std::string_view value, std::string_view why) {
  std::string out = "key \"";
  out.append(key).append("\" holds ");
  text::appendJsonString(out, value);
  out.append(": ").append(why);
  return out;
}

}  // namespace

// Presence alone counts: "limits": {} or "trusted": [] beside a store conflicts too, while null
// does not. The view returned points to a literal, so it outlives `config`.
std::optional<std::string_view> storeConflict(const Configuracion& config) {
  if (config.Store && (config.Owners || config.Trusted || config.Limits)) {
    return R"(a store does not work beside "owners", "trusted" or "limits" yet)";
  }
  return std::nullopt;
}

std::optional<std::string> startRefusal(const Configuracion& config) {
  if (const PortResult port = resolvePort(config.Port); !port) {
    return refusal("port", config.Port, port.failure().message());
  }
  if (config.Metrics) {
    // Only lends its executor to the lookup; it is never run here.
    asio::io_context context;
    const MetricsAddress address = resolveMetricsAddress(context.get_executor(), *config.Metrics);
    if (address.error() == std::errc::invalid_argument) {
      return refusal("metrics", *config.Metrics,
                     "expected HOST:PORT, the port a number from 0 to 65535");
    }
    if (!address) return refusal("metrics", *config.Metrics, address.failure().message());
  }
  if (const std::optional<std::string_view> conflict = storeConflict(config)) {
    // A conflict is reported only when Store is set, so the dereference holds.
    return refusal("store", *config.Store, *conflict);
  }
  return std::nullopt;
}

}  // namespace server
