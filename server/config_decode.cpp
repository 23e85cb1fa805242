// Decoding "./config.json": the first JSON value of the file is walked with an event parser
// that fills the fields of the keys in the key table (server/config_keys.hpp) and skips
// everything else, so that nothing beyond the first value is looked at. Bytes that are not
// valid UTF-8 are turned into U+FFFD before parsing (a host name saved in Latin-1 still
// loads), and the text is then settled for the parser (server/config_settle.hpp): no value
// the server reads through the parser is a number, whose own text is read instead.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "server/config.hpp"
#include "server/config_keys.hpp"
#include "server/config_settle.hpp"
#include "text/ip.hpp"
#include "text/utf8.hpp"

namespace server {
namespace {

using nlohmann::json;

// The value of a member of "limits": a whole number from 1 to `max`, written without sign,
// fraction or exponent.
std::optional<std::uint64_t> limitValue(std::string_view number, std::uint64_t max) noexcept {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

// Receives the parser's events for the first JSON value and applies them to `config`.
// A type error is remembered and the rest is only parsed, never applied, so that a value
// that is not well-formed reports a syntax error whatever it holds.
class ConfigReader {
 public:
  explicit ConfigReader(std::vector<std::string> numberTokens) : numbers(std::move(numberTokens)) {}

  Configuracion config;
  std::vector<std::string> keys;  // the top-level object's keys, as the file spells them
  std::error_code typeError;      // the first type error met, if any
  bool syntaxError = false;
  std::string reason;  // what the first error was, in words

  bool null() {
    if (skip()) return true;
    switch (where) {
      case Where::top:
        where = Where::done;  // null alone: the empty configuration
        break;
      case Where::limitMember:
        bounds().*(member->field) = std::nullopt;
        where = Where::limits;
        break;
      case Where::discoverMember:
        if (discoverMember->text != nullptr) {
          discovery().*(discoverMember->text) = Discovery{}.*(discoverMember->text);
        } else {
          discovery().*(discoverMember->count) = Discovery{}.*(discoverMember->count);
        }
        where = Where::discover;
        break;
      case Where::list:
        if (is<keys::RangeList>()) {
          fail(ConfigError::wrongType, "null");
        } else {
          listValue().emplace_back();
        }
        break;
      case Where::member:
        if (row != nullptr) nullMember();
        where = Where::object;
        break;
      default:
        break;
    }
    return true;
  }

  bool boolean(bool) { return scalarOfWrongType("a boolean"); }
  bool number_integer(json::number_integer_t) { return number(); }
  bool number_unsigned(json::number_unsigned_t) { return number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return number(); }
  bool binary(json::binary_t&) { return scalarOfWrongType("binary data"); }

  bool string(json::string_t& value) {
    if (skip()) return true;
    switch (where) {
      case Where::top:
        fail(ConfigError::notAnObject, "a string");
        break;
      case Where::member:
        if (row != nullptr) stringMember(value);
        where = Where::object;
        break;
      case Where::list:
        if (is<keys::RangeList>() && !text::parseIpRange(value)) {
          fail(ConfigError::wrongType, "\"" + value + "\"");
        } else {
          listValue().push_back(std::move(value));
        }
        break;
      case Where::limitMember:
        fail(ConfigError::wrongType, "a string");
        break;
      case Where::discoverMember:
        if (discoverMember->text != nullptr) {
          discovery().*(discoverMember->text) = std::move(value);
          where = Where::discover;
        } else {
          fail(ConfigError::wrongType, "a string");
        }
        break;
      default:
        break;
    }
    return true;
  }

  bool start_object(std::size_t) {
    ++depth;
    if (skip()) {
      if (skipDepth > 0) ++skipDepth;
      return true;
    }
    switch (where) {
      case Where::top:
        where = Where::object;
        break;
      case Where::member:
        if (const auto* limits = as<keys::Bounds>()) {
          (config.*(limits->field)).emplace();  // a later object replaces an earlier one whole
          where = Where::limits;
        } else if (const auto* discover = as<keys::Discover>()) {
          (config.*(discover->field)).emplace();  // a later object replaces an earlier one whole
          where = Where::discover;
        } else if (row != nullptr) {
          fail(ConfigError::wrongType, "an object");
        } else {
          skipDepth = 1;
          where = Where::object;
        }
        break;
      case Where::list:
      case Where::limitMember:
      case Where::discoverMember:
        fail(ConfigError::wrongType, "an object");
        break;
      default:
        break;
    }
    return true;
  }

  bool key(json::string_t& name) {
    if (depth == 1) keys.push_back(name);
    if (skip()) return true;
    if (where == Where::limits) {
      member = limitMemberFor(name);
      memberText = name;
      if (member == nullptr) {
        fail(ConfigError::wrongType, {});
      } else {
        where = Where::limitMember;
      }
      return true;
    }
    if (where == Where::discover) {
      discoverMember = discoverMemberFor(name);
      memberText = name;
      if (discoverMember == nullptr) {
        fail(ConfigError::wrongType, {});
      } else {
        where = Where::discoverMember;
      }
      return true;
    }
    row = configKeyFor(name);
    if (row != nullptr) keyText = name;
    where = Where::member;
    return true;
  }

  bool end_object() {
    --depth;
    if (skip()) {
      if (skipDepth > 0) --skipDepth;
      return true;
    }
    // The objects we walk are the top-level one and "limits" and "discover" inside it.
    if (where == Where::discover && discovery().name.empty()) {
      memberText.clear();
      fail(ConfigError::wrongType, {});
      return true;
    }
    where = where == Where::limits || where == Where::discover ? Where::object : Where::done;
    return true;
  }

  bool start_array(std::size_t) {
    ++depth;
    if (skip()) {
      if (skipDepth > 0) ++skipDepth;
      return true;
    }
    switch (where) {
      case Where::top:
        fail(ConfigError::notAnObject, "a list");
        break;
      case Where::member:
        if (is<keys::TextList>() || is<keys::RangeList>()) {
          list().emplace();  // a later list replaces an earlier one whole
          where = Where::list;
        } else if (row == nullptr) {
          skipDepth = 1;
          where = Where::object;
        } else {
          fail(ConfigError::wrongType, "a list");
        }
        break;
      case Where::list:
      case Where::limitMember:
      case Where::discoverMember:
        fail(ConfigError::wrongType, "a list");
        break;
      default:
        break;
    }
    return true;
  }

  bool end_array() {
    --depth;
    if (skip()) {
      if (skipDepth > 0) --skipDepth;
      return true;
    }
    where = Where::object;  // the arrays we walk are the lists of the top-level keys
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    syntaxError = true;
    // "[json.exception.parse_error.101] parse error at line 2, column 5: ...": the part
    // after the bracket is the message an operator needs.
    std::string_view what = e.what();
    if (const std::size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    reason.assign(what);
    return false;
  }

 private:
  // top: before the first value; object: between the members of the top-level object;
  // member: after a key, before its value; list: inside the list of a key; limits: between
  // the members of "limits"; limitMember: after one of its names; discover and
  // discoverMember: the same for "discover".
  enum class Where {
    top,
    object,
    member,
    list,
    limits,
    limitMember,
    discover,
    discoverMember,
    done
  };

  // True while the events are only parsed: after a type error, or inside the value of an
  // unknown key.
  bool skip() const noexcept { return typeError || skipDepth > 0; }

  // The current key's kind of value, when it is a known key of that kind.
  template <typename Kind>
  const Kind* as() const noexcept {
    return row == nullptr ? nullptr : std::get_if<Kind>(&row->value);
  }
  template <typename Kind>
  bool is() const noexcept {
    return as<Kind>() != nullptr;
  }

  // The field of the current key, a list.
  std::optional<std::vector<std::string>>& list() {
    if (const auto* texts = as<keys::TextList>()) return config.*(texts->field);
    return config.*(std::get<keys::RangeList>(row->value).field);
  }
  std::vector<std::string>& listValue() { return list().value(); }
  Limits& bounds() { return (config.*(std::get<keys::Bounds>(row->value).field)).value(); }
  Discovery& discovery() { return (config.*(std::get<keys::Discover>(row->value).field)).value(); }

  // null as the value of the current key, a known one.
  void nullMember() {
    std::visit(
        [&](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, keys::Choice>) {
            if (value.null == NullMeans::off) {
              value.set(config, std::nullopt);
            } else {
              fail(ConfigError::wrongType, "null");
            }
          } else if constexpr (!std::is_same_v<Value, keys::Text> &&
                               !std::is_same_v<Value, keys::OptionalText>) {
            (config.*(value.field)).reset();
          }
          // A null text leaves the field as it was.
        },
        row->value);
  }

  // A string as the value of the current key, a known one.
  void stringMember(std::string& text) {
    std::visit(
        [&](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, keys::Text> ||
                        std::is_same_v<Value, keys::OptionalText>) {
            config.*(value.field) = std::move(text);
          } else if constexpr (std::is_same_v<Value, keys::Choice>) {
            for (std::size_t i = 0; i < value.words.size(); ++i) {
              if (text == value.words[i]) {
                value.set(config, i);
                return;
              }
            }
            fail(ConfigError::wrongType, "the string \"" + text + "\"");
          } else {
            fail(ConfigError::wrongType, "a string");
          }
        },
        row->value);
  }

  // A number event: the next of the file's number tokens.
  bool number() {
    const std::string_view token =
        numbersSeen < numbers.size() ? std::string_view(numbers[numbersSeen]) : "a number";
    ++numbersSeen;
    if (!skip() && where == Where::discoverMember) {
      const DiscoverMember& m = *discoverMember;
      const std::optional<std::uint64_t> value =
          m.count == nullptr ? std::nullopt : limitValue(token, m.max);
      if (value && *value >= m.min) {
        discovery().*(m.count) = *value;
        where = Where::discover;
      } else {
        fail(ConfigError::wrongType, token);
      }
      return true;
    }
    if (skip() || where != Where::limitMember) return scalarOfWrongType("a number");
    if (const std::optional<std::uint64_t> value = limitValue(token, member->max)) {
      bounds().*(member->field) = *value;
      where = Where::limits;
    } else {
      fail(ConfigError::wrongType, token);
    }
    return true;
  }

  bool scalarOfWrongType(std::string_view found) {
    if (skip()) return true;
    switch (where) {
      case Where::top:
        fail(ConfigError::notAnObject, found);
        break;
      case Where::member:
        if (row != nullptr) fail(ConfigError::wrongType, found);
        where = Where::object;
        break;
      case Where::list:
      case Where::limitMember:
      case Where::discoverMember:
        fail(ConfigError::wrongType, found);
        break;
      default:
        break;
    }
    return true;
  }

  // Remembers the error, and says in words what was found where.
  void fail(ConfigError e, std::string_view found) {
    typeError = make_error_code(e);
    if (e == ConfigError::notAnObject) {
      reason = "the top-level value is " + std::string(found) + ", not an object";
      return;
    }
    reason = "key \"" + keyText + "\" ";
    if (where == Where::discover && memberText.empty()) {
      reason += "has no member \"name\", which it needs";
    } else if (where == Where::discover) {
      reason += "has no member \"" + memberText + "\"";
    } else if (where == Where::discoverMember) {
      reason += "member \"" + memberText + "\" holds " + std::string(found) + ", expected " +
                discoverType(*discoverMember);
    } else if (where == Where::limits) {
      reason += "has no member \"" + memberText + "\"";
    } else if (where == Where::limitMember) {
      reason += "member \"" + memberText + "\" holds " + std::string(found) + ", expected " +
                limitType(*member);
    } else if (where == Where::list && is<keys::TextList>()) {
      reason += "holds a list with " + std::string(found) + " in it, expected strings";
    } else if (where == Where::list) {
      reason += "holds " + std::string(found) + " in its list, expected " + std::string(row->type);
    } else {
      reason += "holds " + std::string(found) + ", expected " + std::string(row->type);
    }
  }

  const std::vector<std::string> numbers;  // the text of each number token, in order
  Where where = Where::top;
  const ConfigKey* row = nullptr;  // the row of the last key; nullptr for an unknown one
  std::string keyText;             // the last known key, as the file spells it
  int skipDepth = 0;               // nesting depth inside an ignored value
  int depth = 0;  // objects and lists open, whatever is skipped: 1 inside the top level
  const LimitMember* member = nullptr;             // the member of "limits" whose value comes next
  std::string memberText;                          // its name, as the file spells it
  const DiscoverMember* discoverMember = nullptr;  // the member of "discover" likewise
  std::size_t numbersSeen = 0;
};

}  // namespace

ConfigResult decodeConfig(std::string_view text) {
  return std::move(decodeConfigKeys(text).config);
}

ConfigRead decodeConfigKeys(std::string_view text) {
  try {
    std::string settled = text::replaceInvalidUtf8(text);
    ConfigReader reader(settleForParser(settled));
    // Not strict: the parser stops after the first value and leaves the rest unread.
    const bool parsed = json::sax_parse(settled, &reader, json::input_format_t::json, false);
    if (!parsed || reader.syntaxError) {
      if (reader.reason.empty()) reader.reason = configCategory().message(1);
      return {base::fail(ConfigError::syntax, "decode", std::move(reader.reason)), {}};
    }
    if (reader.typeError) {
      return {base::fail(reader.typeError, "decode", std::move(reader.reason)),
              std::move(reader.keys)};
    }
    return {std::move(reader.config), std::move(reader.keys)};
  } catch (const std::bad_alloc&) {
    return {base::fail(std::make_error_code(std::errc::not_enough_memory), "decode"), {}};
  }
}

}  // namespace server
