// The server's configuration: the record, its one process-wide instance, and the reading of
// "./config.json" with the indented JSON text that start-up logs. A key is a row of the
// table in server/config_keys.hpp and a field here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "server/protection_config.hpp"

namespace server {

// How a query is forwarded to the peers: one after another (the default), or to all at once.
enum class Forwarding { sequential, parallel };

// Which peers a query goes to: every one ("flood", the default), or those whose summary may
// hold the file within the query's hops ("summaries", between servers that both route so).
enum class Routing { flood, summaries };

// When a stored change is safe: "normal", once the file holds it (a crash of the process
// loses nothing), or "full", once the disk does (a crash of the machine loses nothing).
enum class Sync { normal, full };

// While a peer key is rolled out: "peer-addresses" also takes a request from the peer list's
// addresses as a peer's, signed or not.
enum class PeerKeyTransition { peerAddresses };

// The peers found by name ("discover"): the addresses `name` resolves to, each on `port`
// (empty: this server's own port), looked up at start, every `every` seconds and on SIGHUP;
// this server takes `degree` of them as peers (server/discovery.hpp).
struct Discovery {
  std::string name;
  std::string port;
  std::uint64_t degree = 4;
  std::uint64_t every = 30;

  bool operator==(const Discovery&) const = default;
};

// How queries go to the peers that keep links too: "none", on a connection each (as every
// server does), or "kept", over a kept link (query/peer_links.hpp).
enum class PeerLinks { none, kept };

struct Configuracion {
  std::string Hostname;  // how other servers know this one; goes into ids and sender fields
  std::string Port;      // listening port as text: a number or a service name
  std::optional<std::vector<std::string>> Peers;  // host:port each; nullopt is "no list"
  std::optional<server::Forwarding> Forwarding =
      std::nullopt;  // nullopt: the file does not name it
  // "HOST:PORT" of the metrics listener, from the optional key "metrics"; nullopt (no key)
  // opens none and writes no "metrics" into the logged JSON.
  std::optional<std::string> Metrics = std::nullopt;
  // The opt-in protections; nullopt (no key) leaves each off and the logged JSON as it was.
  std::optional<server::Owners> Owners = std::nullopt;
  std::optional<std::vector<std::string>> Trusted = std::nullopt;  // addresses or ranges
  std::optional<server::Limits> Limits = std::nullopt;
  // The store's file, from the optional key "store", relative to the working directory;
  // nullopt (no key) keeps the node table in memory only and writes no file.
  std::optional<std::string> Store = std::nullopt;
  std::optional<server::Sync> Sync = std::nullopt;  // nullopt: the file does not name it
  // The file of the key that signs and checks forwarded queries ("peer_key"), the file of one
  // more key taken in checks during a rotation ("peer_key_accepted"), and the transition
  // rule; nullopt (no key) signs nothing and leaves the logged JSON as it was.
  std::optional<std::string> PeerKey = std::nullopt;
  std::optional<std::string> PeerKeyAccepted = std::nullopt;
  std::optional<server::PeerKeyTransition> PeerKeyTransition = std::nullopt;
  std::optional<server::Routing> Routing = std::nullopt;  // nullopt: the file does not name it

  // The peers found by name, beside "peers"; nullopt (no key) looks nothing up.
  std::optional<server::Discovery> Discover = std::nullopt;
  std::optional<server::PeerLinks> PeerLinks = std::nullopt;  // nullopt: the file does not name it

  bool operator==(const Configuracion&) const = default;
};

// Written once during start-up, before the listener opens; only read afterwards.
extern Configuracion globalConfig;

enum class ConfigError {
  syntax = 1,   // the first JSON value is not well-formed (or the file is empty)
  wrongType,    // a known key holds a value of the wrong type
  notAnObject,  // the top-level value is neither an object nor null
};
const std::error_category& configCategory();
std::error_code make_error_code(ConfigError e);

// The configuration, or why there is none: a ConfigError at the step "decode" with the
// parser's message (its line and column) or the key that holds a value of the wrong type
// as the reason, or the system's error at "open" or "read" of the file.
using ConfigResult = base::Result<Configuracion>;

// Decodes the first JSON value of `json` into a fresh configuration, by the key table
// (kConfigKeys, server/config_keys.hpp). Keys match a row exactly, else ignoring the case of
// ASCII letters; unknown keys are ignored; a later occurrence of a key wins. "hostname" and
// "port" take strings, "peers" an array of strings; null leaves a text as it was and sets
// "peers" to no list. "forwarding" takes the string "sequential" or "parallel", "sync" the
// string "normal" or "full", "peer_links" the string "none" or "kept"; any other value is a
// wrong type. "store" takes a string.
// "owners" takes the string "source-address", "trusted" a list of addresses or ranges
// ("10.0.0.0/8"), "limits" an object whose members (kLimitMembers, names matched like keys)
// take whole numbers from 1 to kLimitMax; null turns each of the three off, and an unknown
// member of "limits" is a wrong type, so that a misspelt bound is not silently off.
// "discover" takes an object of kDiscoverMembers ("name" a string, which it must have;
// "port" a string; "degree" and "every" whole numbers), read like "limits"; null turns it off.
// Whatever follows the first value is not examined. Bytes that are not valid UTF-8, and
// escapes of unpaired surrogates, read as U+FFFD. Every well-formed document decodes,
// whatever the size of its numbers or the depth of its nesting. On any failure the result
// says why.
ConfigResult decodeConfig(std::string_view json);

// A file's configuration, or why there is none, with the keys that its top-level object
// names, which say what kind of file it is even when it does not decode.
struct ConfigRead {
  ConfigResult config;
  // The keys of the first value's top-level object as the file spells them, in the file's
  // order, repeats included; those read after a value of the wrong type too. Empty when
  // the first value is not well-formed or not an object, or the file could not be read.
  std::vector<std::string> keys;
};

// decodeConfig, with the top-level keys.
ConfigRead decodeConfigKeys(std::string_view json);

// The configuration as indented JSON in the key table's order (four spaces a level, keys
// "hostname", "port", "peers" in that order, then "forwarding" only when the file named it
// and "metrics", "owners", "trusted", "limits" and "store" only when set, "sync" only when the
// file named it, the peer keys and "discover" when set, "peer_links" only when the file named
// it), with the escaping that start-up's log entry uses.
std::string encodeConfig(const Configuracion& config);

// Reads the file at `filePath` and decodes it, logging nothing.
ConfigResult readConfig(const std::string& filePath);

// readConfig, with the file's top-level keys.
ConfigRead readConfigKeys(const std::string& filePath);

// The key, as the file spells it, for which a failure to decode `read` ends start-up
// instead of leaving the empty configuration: the first top-level key that names a row of
// the key table other than "hostname", "port" and "peers", which every server of the
// network reads. A file that names such a key is written for this server, which would
// otherwise start without what it asks for (a store, metrics, protections). Nothing when
// `read` decoded, or its file is missing, unreadable or not well-formed JSON, or names no
// such key.
std::optional<std::string> keyRefusingEmptyStart(const ConfigRead& read);

// "PATH: REASON", which tells an operator why `filePath` gave no configuration.
std::string configFailureText(std::string_view filePath, const ConfigResult& failed);

// Reads the file at `filePath` and decodes it. On success logs "Decoded Configuration:"
// and then the indented JSON as a second entry. On any failure (the file cannot be opened
// or read, or does not decode) returns why, and logs nothing.
ConfigRead loadConfig(const std::string& filePath);

}  // namespace server

template <>
struct std::is_error_code_enum<server::ConfigError> : std::true_type {};
