// The keys of the configuration file as data: one row a key, giving its name, what it takes
// and where it goes in Configuracion, its default, whether a reload applies it, when the
// logged JSON shows it, what start-up checks of it and a line of help. The decoder, the
// logged JSON, --check-config, the reload and --help all read this table, so a new key is one
// row here and its field in Configuracion. The members of "limits" are the table
// kLimitMembers (server/protection_config.hpp), read the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/config.hpp"

namespace server {

// What null does to a key that takes one of a few words.
enum class NullMeans { wrongType, off };

// What a key takes and the field it fills; the kinds of key there are.
namespace keys {

// A text the configuration always has ("hostname", "port"): a string sets it; null leaves
// it as it was.
struct Text {
  std::string Configuracion::*field;
};

// A text the file may leave out ("metrics", "store"): a string sets it; null leaves it as
// it was.
struct OptionalText {
  std::optional<std::string> Configuracion::*field;
};

// A list of texts ("peers"): a list of strings, a null element read as an empty text; null
// is no list. A later list replaces an earlier one whole.
struct TextList {
  std::optional<std::vector<std::string>> Configuracion::*field;
};

// A list of addresses or ranges ("trusted"), each one text::parseIpRange reads; null turns
// it off.
struct RangeList {
  std::optional<std::vector<std::string>> Configuracion::*field;
};

// One of a few words ("forwarding"), the enum value whose number is the word's place in
// `words`. `get` and `set` reach the field through that number.
struct Choice {
  std::span<const std::string_view> words;
  NullMeans null;
  std::optional<std::size_t> (*get)(const Configuracion&);
  void (*set)(Configuracion&, std::optional<std::size_t>);
};

// The bounds ("limits"): an object whose members are kLimitMembers, matched like keys,
// each a whole number from 1 to its row's `max` or null; an unknown member is a wrong type. A
// later object replaces an earlier one whole; null turns the bounds off.
struct Bounds {
  std::optional<server::Limits> Configuracion::*field;
};

// The peers found by name ("discover"): an object whose members are kDiscoverMembers,
// matched like keys; "name" must be there. A later object replaces an earlier one whole;
// null turns it off.
struct Discover {
  std::optional<server::Discovery> Configuracion::*field;
};

// The Choice of the field `Field`, an optional enum whose values count from 0 by `words`.
template <auto Field>
constexpr Choice choice(std::span<const std::string_view> words, NullMeans null) {
  return {words, null,
          [](const Configuracion& c) -> std::optional<std::size_t> {
            if (!(c.*Field)) return std::nullopt;
            return static_cast<std::size_t>(*(c.*Field));
          },
          [](Configuracion& c, std::optional<std::size_t> word) {
            using Enum = typename std::remove_cvref_t<decltype(c.*Field)>::value_type;
            if (word) {
              c.*Field = static_cast<Enum>(*word);
            } else {
              (c.*Field).reset();
            }
          }};
}

}  // namespace keys

using KeyValue = std::variant<keys::Text, keys::OptionalText, keys::TextList, keys::RangeList,
                              keys::Choice, keys::Bounds, keys::Discover>;

// A member of "discover": a text, or a whole number from `min` to `max`; null gives it its
// default.
struct DiscoverMember {
  std::string_view name;
  std::string Discovery::*text = nullptr;     // set for a text member
  std::uint64_t Discovery::*count = nullptr;  // set for a number member
  std::uint64_t min = 0, max = 0;
  std::string_view help;
};
// The largest "every", in seconds: a day.
inline constexpr std::uint64_t kDiscoverEveryMax = 86'400;
// The most peers "degree" takes.
inline constexpr std::uint64_t kDiscoverDegreeMax = 64;
inline constexpr std::array kDiscoverMembers{
    DiscoverMember{"name", &Discovery::name, nullptr, 0, 0,
                   "the DNS name whose addresses are the servers of the network"},
    DiscoverMember{"port", &Discovery::port, nullptr, 0, 0,
                   "the port they listen on; default: this server's own \"port\""},
    DiscoverMember{"degree", nullptr, &Discovery::degree, 1, kDiscoverDegreeMax,
                   "how many of them this server takes as peers (default 4)"},
    DiscoverMember{"every", nullptr, &Discovery::every, 1, kDiscoverEveryMax,
                   "seconds between two look-ups of the name (default 30)"},
};

// Whether a reload applies a changed value, or the running server keeps the one it started
// with until a restart.
enum class OnReload { applied, needsRestart };

// The protections are said apart from the rest: the reload names them after the other keys
// that need a restart.
enum class Group { server, protection };

// When the logged JSON shows the key: always, or only when the configuration has a value.
enum class Shown { always, whenSet };

// What start-up checks of the key's value before it listens (server/config_check.cpp).
enum class StartCheck { none, port, metricsAddress, peerKey };

struct ConfigKey {
  std::string_view name;  // as the logged JSON spells it
  KeyValue value;
  std::string_view type;  // what the key takes, in words, as a wrong type's reason says it
  std::string_view defaultText;
  OnReload onReload;
  Group group;
  Shown shown;
  StartCheck check;
  std::string_view help;
};

// The words of the enums the file names, by the enum's value.
inline constexpr std::string_view kForwardingWords[] = {"sequential", "parallel"};
inline constexpr std::string_view kOwnersWords[] = {"source-address"};
inline constexpr std::string_view kSyncWords[] = {"normal", "full"};
inline constexpr std::string_view kPeerKeyTransitionWords[] = {"peer-addresses"};
inline constexpr std::string_view kPeerLinksWords[] = {"none", "kept"};
inline constexpr std::string_view kRoutingWords[] = {"flood", "summaries"};

// What a member of "limits" takes and is without a value, unless its row says otherwise.
inline constexpr std::string_view kLimitType = "a whole number from 1 to 1000000000000";
inline constexpr std::string_view kLimitDefault = "not enforced";

// What `member` takes, in words: kLimitType, or the same words with the row's own `max`.
std::string limitType(const LimitMember& member);
// What `member` is without a value: kLimitDefault, or the row's own default.
std::string_view limitDefault(const LimitMember& member) noexcept;

// The keys in the order the logged JSON lists them. No two differ only in the case of their
// letters, so the exact match and the match that ignores case pick the same row.
inline constexpr std::array kConfigKeys{
    ConfigKey{"hostname", keys::Text{&Configuracion::Hostname}, "a string", R"("")",
              OnReload::needsRestart, Group::server, Shown::always, StartCheck::none,
              "how other servers know this one; goes into the ids it makes and the sender "
              "field of the queries it forwards"},
    ConfigKey{"port", keys::Text{&Configuracion::Port}, "a string",
              R"("": a port the system chooses)", OnReload::needsRestart, Group::server,
              Shown::always, StartCheck::port,
              "the TCP port to listen on, a number from 0 to 65535 or a service name"},
    ConfigKey{"peers", keys::TextList{&Configuracion::Peers}, "a list of strings", "none",
              OnReload::applied, Group::server, Shown::always, StartCheck::none,
              "the neighbouring servers as host:port, in the order queries go to them"},
    ConfigKey{"forwarding",
              keys::choice<&Configuracion::Forwarding>(kForwardingWords, NullMeans::wrongType),
              R"("sequential" or "parallel")", R"("sequential")", OnReload::applied, Group::server,
              Shown::whenSet, StartCheck::none,
              "asks the peers one after another, or all at once (more traffic, sooner "
              "answers)"},
    ConfigKey{"metrics", keys::OptionalText{&Configuracion::Metrics}, "a string",
              "none: no metrics listener", OnReload::needsRestart, Group::server, Shown::whenSet,
              StartCheck::metricsAddress, "HOST:PORT of an HTTP listener serving the metrics page"},
    ConfigKey{"owners", keys::choice<&Configuracion::Owners>(kOwnersWords, NullMeans::off),
              R"("source-address")", "off", OnReload::needsRestart, Group::protection,
              Shown::whenSet, StartCheck::none,
              "only a client from a node's own address (or a trusted one) changes the node"},
    ConfigKey{"trusted", keys::RangeList{&Configuracion::Trusted},
              "a list of addresses or ranges such as \"10.0.0.0/8\"", "none",
              OnReload::needsRestart, Group::protection, Shown::whenSet, StartCheck::none,
              "client addresses that may change any node, not held to nodes_per_address, "
              "request_rate or flood_rate"},
    ConfigKey{"limits", keys::Bounds{&Configuracion::Limits}, "an object of bounds",
              "none: no bound", OnReload::needsRestart, Group::protection, Shown::whenSet,
              StartCheck::none, "bounds on the tables and rates, each off unless given (below)"},
    ConfigKey{"store", keys::OptionalText{&Configuracion::Store}, "a string",
              "none: the node table in memory only", OnReload::needsRestart, Group::server,
              Shown::whenSet, StartCheck::none,
              "the file that keeps the node table across restarts and crashes; each change "
              "waits for its commit"},
    ConfigKey{"sync", keys::choice<&Configuracion::Sync>(kSyncWords, NullMeans::wrongType),
              R"("normal" or "full")", R"("normal")", OnReload::needsRestart, Group::server,
              Shown::whenSet, StartCheck::none,
              "with a store: a change is safe once the file holds it, or once the disk does "
              "(slower)"},
    ConfigKey{"peer_key", keys::OptionalText{&Configuracion::PeerKey}, "a string",
              "none: forwarded queries go unsigned", OnReload::needsRestart, Group::server,
              Shown::whenSet, StartCheck::peerKey,
              "file of 32 to 4096 random bytes, readable by its owner alone, that every server "
              "of the network holds: signs the queries this server forwards and checks those "
              "it receives"},
    ConfigKey{"peer_key_accepted", keys::OptionalText{&Configuracion::PeerKeyAccepted}, "a string",
              "none", OnReload::needsRestart, Group::server, Shown::whenSet, StartCheck::peerKey,
              "with peer_key: the file of one more key whose signatures are taken, never used "
              "to sign (a rotation)"},
    ConfigKey{
        "peer_key_transition",
        keys::choice<&Configuracion::PeerKeyTransition>(kPeerKeyTransitionWords, NullMeans::off),
        R"("peer-addresses")", "off: with a peer key, only signed requests are a peer's",
        OnReload::needsRestart, Group::protection, Shown::whenSet, StartCheck::none,
        "with peer_key and the protections: requests from the peer list's addresses are a "
        "peer's too, signed or not, while the key is rolled out"},
    ConfigKey{"discover", keys::Discover{&Configuracion::Discover},
              "an object with \"name\" and optionally \"port\", \"degree\", \"every\"",
              "none: no peers found by name", OnReload::applied, Group::server, Shown::whenSet,
              StartCheck::none,
              "peers found by name: the addresses a DNS name resolves to, looked up at start, "
              "every \"every\" seconds and on SIGHUP; this server takes \"degree\" of them, "
              "never itself, the same graph in every server (members below)"},
    ConfigKey{"peer_links",
              keys::choice<&Configuracion::PeerLinks>(kPeerLinksWords, NullMeans::wrongType),
              R"("none" or "kept")", R"("none")", OnReload::needsRestart, Group::server,
              Shown::whenSet, StartCheck::none,
              "forwards queries to the peers that keep links too over one kept connection "
              "each, many at once, instead of a connection each"},
    ConfigKey{"routing", keys::choice<&Configuracion::Routing>(kRoutingWords, NullMeans::wrongType),
              R"("flood" or "summaries")", R"("flood")", OnReload::needsRestart, Group::server,
              Shown::whenSet, StartCheck::none,
              "asks every peer, or only those whose summary may hold the file within the "
              "query's hops (summaries are pulled from each peer every second)"},
};

// The row of the key `name`: the exact match, else the one that ignores ASCII case;
// nullptr when the table has none.
const ConfigKey* configKeyFor(std::string_view name) noexcept;

// The member of "limits" that `name` names, matched like a key; nullptr for none.
const LimitMember* limitMemberFor(std::string_view name) noexcept;

// The member of "discover" that `name` names, matched like a key; nullptr for none.
const DiscoverMember* discoverMemberFor(std::string_view name) noexcept;

// What `member` takes, in words.
std::string discoverType(const DiscoverMember& member);

// Whether `config` has a value for `key`: always for a text the configuration always has.
bool hasValue(const ConfigKey& key, const Configuracion& config);

// The value of `key` as the logged JSON writes it, at the indentation of a top-level
// member; "null" for a list that is not there. `config` has a value for the key
// (hasValue), unless the key is shown always.
std::string encodeValue(const ConfigKey& key, const Configuracion& config);

}  // namespace server
