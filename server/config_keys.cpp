// Finding a row of the key tables, and what a row says of a configuration: whether it has a
// value and how the logged JSON writes it.
#include "server/config_keys.hpp"

#include <cstdint>

#include "text/json_string.hpp"

namespace server {
namespace {

// Looks up rows by name in the constexpr tables and turns a row plus a Configuracion into JSON
// text. The three lookups share rowFor, which tries this comparison only after an exact match
// fails. hasValue and encodeValue visit the row's KeyValue, whose alternative decides how the
// field is reached and which append helper writes it. The helpers append to the caller's string
// and hold no state. For a key not always shown, hasValue has to be true before encodeValue is
// called.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view lowerCase) noexcept {
  if (a.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only `a` is folded, so a row's name must be lower case already: "PORT" finds "port", but a
    // row spelled "Port" would be found by its exact spelling alone. Bytes outside A to Z compare
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCase[i]) return false;
  }
  return true;
}

// The row of `rows` named `name` exactly, else ignoring ASCII case; nullptr for none.
template <typename Row, std::size_t N>
const Row* rowFor(const std::array<Row, N>& rows, std::string_view name) noexcept {
  // Goes through the whole table before case is ignored, so an exact match in a later row wins
  // over a looser one in an earlier row.
  for (const Row& row : rows) {
    if (name == row.name) return &row;
  }
  for (const Row& row : rows) {
    if (equalsIgnoringAsciiCase(name, row.name)) return &row;
  }
  return nullptr;
}

// A list of texts as a member's value: null, [], or one element a line.
void appendTextList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  // No list and an empty list stay distinct in the text, as null and [].
  if (!list) {
    out.append("null");
    return;
  }
  if (list->empty()) {
    out.append("[]");
    return;
  }
  out.append("[");
  bool first = true;
  for (const std::string& text : *list) {
    out.append(first ? "\n        " : ",\n        ");
    text::appendJsonString(out, text);
    first = false;
  }
  out.append("\n    ]");
}

// The members of "limits" that are set, in the table's order: {} when none is.
void appendBounds(std::string& out, const Limits& limits) {
  out.append("{");
  // Doubles as the record of whether a member was written: it begins with a line break until the
  // first one, then with a comma.
  const char* separator = "\n        ";
  for (const LimitMember& member : kLimitMembers) {
    const std::optional<std::uint64_t>& value = limits.*(member.field);
    if (!value) continue;
    out.append(separator).append("\"").append(member.name).append("\": ");
    out.append(std::to_string(*value));
    separator = ",\n        ";
  }
  // Without a member the brace closes on the same line, giving {}.
  out.append(*separator == ',' ? "\n    }" : "}");
}

// The members of "discover", one a line; "port" only when given.
void appendDiscovery(std::string& out, const Discovery& discovery) {
  // The name is written unconditionally and first, so each later member can bring its own leading
  // comma.
  out.append("{\n        \"name\": ");
  text::appendJsonString(out, discovery.name);
  if (!discovery.port.empty()) {
    out.append(",\n        \"port\": ");
    text::appendJsonString(out, discovery.port);
  }
  out.append(",\n        \"degree\": ").append(std::to_string(discovery.degree));
  out.append(",\n        \"every\": ").append(std::to_string(discovery.every));
  out.append("\n    }");
}

}  // namespace

const DiscoverMember* discoverMemberFor(std::string_view name) noexcept {
  return rowFor(kDiscoverMembers, name);
}

std::string discoverType(const DiscoverMember& member) {
  // A row sets either `text` or `count`; without `text` it is a number, as "degree" gives "a whole
  // number from 1 to 64".
  if (member.text != nullptr) return "a string";
  return "a whole number from " + std::to_string(member.min) + " to " + std::to_string(member.max);
}

const ConfigKey* configKeyFor(std::string_view name) noexcept { return rowFor(kConfigKeys, name); }

const LimitMember* limitMemberFor(std::string_view name) noexcept {
  return rowFor(kLimitMembers, name);
}

std::string limitType(const LimitMember& member) {
  // kLimitType spells out the number of kLimitMax, so the two must change together.
  if (member.max == kLimitMax) return std::string(kLimitType);
  return "a whole number from 1 to " + std::to_string(member.max);
}

std::string_view limitDefault(const LimitMember& member) noexcept {
  return member.defaultText.empty() ? kLimitDefault : member.defaultText;
}

bool hasValue(const ConfigKey& key, const Configuracion& config) {
  return std::visit(
      [&](const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, keys::Text>) {
          // True even for an empty text.
          return true;
        } else if constexpr (std::is_same_v<Value, keys::Choice>) {
          return value.get(config).has_value();
        } else {
          // The remaining kinds all point to an optional field; an empty list or a Limits with no
          // bound set still counts as a value.
          return (config.*(value.field)).has_value();
        }
      },
      key.value);
}

std::string encodeValue(const ConfigKey& key, const Configuracion& config) {
  std::string out;
  std::visit(
      [&](const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, keys::Text>) {
          text::appendJsonString(out, config.*(value.field));
        } else if constexpr (std::is_same_v<Value, keys::OptionalText>) {
          // Dereferences without a check, as the choice, discover and limits branches do: an
          // absent value here is undefined behaviour. Only the list branch accepts one.
          text::appendJsonString(out, *(config.*(value.field)));
        } else if constexpr (std::is_same_v<Value, keys::TextList> ||
                             std::is_same_v<Value, keys::RangeList>) {
          appendTextList(out, config.*(value.field));
        } else if constexpr (std::is_same_v<Value, keys::Choice>) {
          // The enum's number indexes `words`, so 1 for "forwarding" writes "parallel"; reordering
          // the words without the enum would write the wrong one.
          text::appendJsonString(out, value.words[*value.get(config)]);
        } else if constexpr (std::is_same_v<Value, keys::Discover>) {
          appendDiscovery(out, *(config.*(value.field)));
        } else {
          // Bounds is the one kind left; a new alternative in KeyValue needs its own branch above.
          appendBounds(out, *(config.*(value.field)));
        }
      },
      key.value);
  return out;
}

}  // namespace server
