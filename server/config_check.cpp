// The checks start-up makes before it listens, without listening: those the key table names
// for each key (StartCheck), in the table's order, and where the store's file would be
// opened; and the keys of a file that name no row of the table.
#include "server/config_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/limits.hpp"
#include "base/mac.hpp"
#include "server/config_keys.hpp"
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

std::optional<std::string> peerKeyRefusal(std::string_view value, const Configuracion& config) {
  if (!config.PeerKey) return "peer_key_accepted needs peer_key";
  const base::Result<base::MacKey> key =
      base::readSecretFile(std::string(value), base::kPeerKeyMinBytes, base::kPeerKeyMaxBytes);
  if (!key) return key.failure().message();
  return std::nullopt;
}

// By StartCheck.
constexpr Check kChecks[] = {nullptr, portRefusal, metricsRefusal, peerKeyRefusal};

// The text a key holds, for a key whose value is a text.
std::string_view textOf(const ConfigKey& key, const Configuracion& config) {
  if (const auto* text = std::get_if<keys::Text>(&key.value)) return config.*(text->field);
  return *(config.*(std::get<keys::OptionalText>(key.value).field));
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The fewest insertions, deletions and substitutions of one byte that turn `a` into `b`,
// ignoring ASCII case.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution =
          previous[j - 1] + (lowerAscii(a[i - 1]) == lowerAscii(b[j - 1]) ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

// The row nearest to `name` within kSuggestionDistance, the first among equals; nullptr
// for none.
const ConfigKey* nearestKey(std::string_view name) {
  const ConfigKey* nearest = nullptr;
  std::size_t best = kSuggestionDistance + 1;
  for (const ConfigKey& key : kConfigKeys) {
    // Lengths further apart than that are further apart in edits too; a long key costs
    // nothing.
    const std::size_t apart = name.size() > key.name.size() ? name.size() - key.name.size()
                                                            : key.name.size() - name.size();
    if (apart > kSuggestionDistance) continue;
    if (const std::size_t distance = editDistance(name, key.name); distance < best) {
      best = distance;
      nearest = &key;
    }
  }
  return nearest;
}

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::optional<std::string> storePlaceRefusal(const std::string& path) {
  if (path.empty()) return "the file name is empty";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // SQLite opens a file it may not write read-only, which start-up refuses.
    if (::access(path.c_str(), W_OK) != 0) return "the file cannot be written";
    return std::nullopt;
  }
  // No file: start-up creates it, and its journal beside it, in the folder.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  const std::string folder = parent.string();
  const auto refusal = [&folder](int error) {
    std::string why = "its folder ";
    why.append(folder).append(": ").append(errnoText(error));
    return why;
  };
  if (::stat(folder.c_str(), &info) != 0) return refusal(errno);
  if (!S_ISDIR(info.st_mode)) return refusal(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return refusal(errno);
  return std::nullopt;
}

std::vector<std::string> unknownKeyNotes(std::span<const std::string> keys) {
  std::vector<std::string> notes;
  std::unordered_set<std::string_view> said;
  for (const std::string& name : keys) {
    if (configKeyFor(name) != nullptr || !said.insert(name).second) continue;
    std::string note = "key ";
    text::appendJsonString(note, name);
    note.append(" is not known");
    if (const ConfigKey* nearest = nearestKey(name)) {
      note.append("; did you mean \"").append(nearest->name).append("\"?");
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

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
