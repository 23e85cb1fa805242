// The configuration's one process-wide instance, its errors, the indented JSON text that
// start-up logs, and the reading of the file. Decoding is server/config_decode.cpp; the
// keys themselves are the table of server/config_keys.hpp.
#include "server/config.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/config_keys.hpp"

namespace server {

Configuracion globalConfig;

namespace {

// The keys of the file that every server of the network reads; a file that names only
// these (and keys no server reads) may be meant for any of them.
constexpr std::string_view kSharedKeys[] = {"hostname", "port", "peers"};

// By ConfigError.
constexpr std::string_view kConfigMessages[] = {
    "configuration is not well-formed JSON",
    "configuration key holds a value of the wrong type",
    "configuration is not a JSON object",
};

}  // namespace

const std::error_category& configCategory() {
  static const base::ErrorCategory<ConfigError> category("config", kConfigMessages,
                                                         "unknown configuration error");
  return category;
}

std::error_code make_error_code(ConfigError e) { return {static_cast<int>(e), configCategory()}; }

std::string encodeConfig(const Configuracion& config) {
  std::string out = "{";
  const char* separator = "\n    \"";
  for (const ConfigKey& key : kConfigKeys) {
    if (key.shown == Shown::whenSet && !hasValue(key, config)) continue;
    out.append(separator).append(key.name).append("\": ").append(encodeValue(key, config));
    separator = ",\n    \"";
  }
  out.append("\n}");
  return out;
}

ConfigResult readConfig(const std::string& filePath) {
  return std::move(readConfigKeys(filePath).config);
}

ConfigRead readConfigKeys(const std::string& filePath) {
  base::Result<std::string> content = base::readFile(filePath);
  if (!content) return {content.failure(), {}};
  return decodeConfigKeys(*content);
}

std::optional<std::string> keyRefusingEmptyStart(const ConfigRead& read) {
  if (read.config) return std::nullopt;
  for (const std::string& name : read.keys) {
    const ConfigKey* key = configKeyFor(name);
    if (key == nullptr) continue;
    const bool shared = std::find(std::begin(kSharedKeys), std::end(kSharedKeys), key->name) !=
                        std::end(kSharedKeys);
    if (!shared) return name;
  }
  return std::nullopt;
}

std::string configFailureText(std::string_view filePath, const ConfigResult& failed) {
  std::string text(filePath);
  text.append(": ").append(failed.failure().message());
  return text;
}

ConfigRead loadConfig(const std::string& filePath) {
  ConfigRead read = readConfigKeys(filePath);
  if (!read.config) return read;
  try {
    const std::string encoded = encodeConfig(*read.config);
    base::processLog().entry({"Decoded Configuration:"});
    base::processLog().entry({encoded});
  } catch (const std::bad_alloc&) {
    read.config = base::fail(std::make_error_code(std::errc::not_enough_memory), "decode");
  }
  return read;
}

}  // namespace server
