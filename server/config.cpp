// Reading "./config.json": the first JSON value of the file is walked with an event parser
// that fills the known fields (hostname, port, peers, forwarding, metrics) and skips
// everything else, so that nothing beyond the
// first value is looked at. Bytes that are not valid UTF-8 are turned into U+FFFD before
// parsing (a host name saved in Latin-1 still loads); the indented JSON text written back for
// the log escapes them the same way.
//
// The parser refuses two things the JSON grammar allows: a number too large for a double
// (1e400, a 400-digit integer) and the escape of an unpaired surrogate ("\ud800"). Before
// parsing, each complete number token is therefore overwritten by "0" and spaces, and each
// unpaired surrogate escape by "\ufffd": both keep every byte where it was, so the parser's
// line and column still point into the file, and no value the server reads is a number.
#include "server/config.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "text/ip.hpp"
#include "text/json_string.hpp"
#include "text/utf8.hpp"

namespace server {

Configuracion globalConfig;

namespace {

using nlohmann::json;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" that starts at `s[i]`, or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t i) noexcept {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The end of the string whose opening quote is at `s[i]` (the closing quote's position, or
// the end of the text), overwriting the escape of each unpaired surrogate with \ufffd.
std::size_t settleString(std::string& s, std::size_t i) noexcept {
  std::size_t k = i + 1;
  while (k < s.size() && s[k] != '"') {
    if (s[k] != '\\') {
      ++k;
      continue;
    }
    const long unit = escapedUnit(s, k);
    if (unit < 0) {
      k += 2;  // any other escape, or a malformed one the parser reports
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = k + 6 < s.size() ? escapedUnit(s, k + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        k += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(k + 2, 4, "fffd");
    k += 6;
  }
  return k;
}

// The end of the number token at `s[i]` when the bytes there start a whole number as the
// grammar has it, else npos (the parser then reports what is wrong).
std::size_t numberEnd(std::string_view s, std::size_t i) noexcept {
  std::size_t j = i;
  if (s[j] == '-') ++j;
  if (j < s.size() && s[j] == '0') {
    ++j;
  } else if (j < s.size() && isDigit(s[j])) {
    while (j < s.size() && isDigit(s[j])) ++j;
  } else {
    return std::string_view::npos;
  }
  if (j < s.size() && s[j] == '.') {
    if (++j >= s.size() || !isDigit(s[j])) return std::string_view::npos;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || !isDigit(s[j])) return std::string_view::npos;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  // Like the parser, the token ends at the longest number: "1.5.3" is "1.5" and then ".3".
  return j;
}

// Overwrites, in place and byte for byte, what the parser would refuse though the grammar
// allows it (see the top of the file). Each number's own text goes to `numbers`, in order,
// for the values that are read as numbers.
void settleForParser(std::string& s, std::vector<std::string>& numbers) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      i = settleString(s, i) + 1;
    } else if (c == '-' || isDigit(c)) {
      const std::size_t end = numberEnd(s, i);
      if (end == std::string_view::npos) return;  // not well-formed from here on
      numbers.emplace_back(s, i, end - i);
      s[i] = '0';
      for (std::size_t k = i + 1; k < end; ++k) s[k] = ' ';
      i = end;
    } else {
      ++i;
    }
  }
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view lowerCase) noexcept {
  if (a.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCase[i]) return false;
  }
  return true;
}

enum class Field {
  none,
  hostname,
  port,
  peers,
  forwarding,
  metrics,
  owners,
  trusted,
  limits,
  store,
  sync
};

// The keys differ from each other whatever the case of their letters, so the exact match
// and the match that ignores case always pick the same field.
Field fieldForKey(std::string_view key) noexcept {
  if (equalsIgnoringAsciiCase(key, "hostname")) return Field::hostname;
  if (equalsIgnoringAsciiCase(key, "port")) return Field::port;
  if (equalsIgnoringAsciiCase(key, "peers")) return Field::peers;
  if (equalsIgnoringAsciiCase(key, "forwarding")) return Field::forwarding;
  if (equalsIgnoringAsciiCase(key, "metrics")) return Field::metrics;
  if (equalsIgnoringAsciiCase(key, "owners")) return Field::owners;
  if (equalsIgnoringAsciiCase(key, "trusted")) return Field::trusted;
  if (equalsIgnoringAsciiCase(key, "limits")) return Field::limits;
  if (equalsIgnoringAsciiCase(key, "store")) return Field::store;
  if (equalsIgnoringAsciiCase(key, "sync")) return Field::sync;
  return Field::none;
}

// The member of "limits" that `name` names, matched like a key; nullptr for none.
const LimitMember* limitMemberFor(std::string_view name) noexcept {
  for (const LimitMember& member : kLimitMembers) {
    if (name == member.name) return &member;
  }
  for (const LimitMember& member : kLimitMembers) {
    if (equalsIgnoringAsciiCase(name, member.name)) return &member;
  }
  return nullptr;
}

// The value of a member of "limits": a whole number from 1 to kLimitMax, written without
// sign, fraction or exponent.
std::optional<std::uint64_t> limitValue(std::string_view number) noexcept {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (value < 1 || value > kLimitMax) return std::nullopt;
  return value;
}

// Receives the parser's events for the first JSON value and applies them to `config`.
// A type error is remembered and the rest is only parsed, never applied, so that a value
// that is not well-formed reports a syntax error whatever it holds.
class ConfigReader {
 public:
  Configuracion config;
  std::error_code typeError;  // the first type error met, if any
  bool syntaxError = false;
  std::string reason;                // what the first error was, in words
  std::vector<std::string> numbers;  // the text of each number token, in order

  bool null() {
    if (skip()) return true;
    switch (where) {
      case Where::top:
        where = Where::done;  // null alone: the empty configuration
        break;
      case Where::limitMember:
        config.Limits.value().*(member->field) = std::nullopt;
        where = Where::limits;
        break;
      case Where::trusted:
        fail(ConfigError::wrongType, "null");
        break;
      case Where::member:
        if (field == Field::peers) config.Peers.reset();
        if (field == Field::owners) config.Owners.reset();
        if (field == Field::trusted) config.Trusted.reset();
        if (field == Field::limits) config.Limits.reset();
        if (field == Field::forwarding || field == Field::sync) {
          fail(ConfigError::wrongType, "null");
        }
        // A null host name or port leaves the field as it was.
        where = Where::object;
        break;
      case Where::peers:
        config.Peers->emplace_back();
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
        if (field == Field::hostname) {
          config.Hostname = std::move(value);
        } else if (field == Field::port) {
          config.Port = std::move(value);
        } else if (field == Field::metrics) {
          config.Metrics = std::move(value);
        } else if (field == Field::owners) {
          if (value == "source-address") {
            config.Owners = Owners::sourceAddress;
          } else {
            fail(ConfigError::wrongType, "the string \"" + value + "\"");
          }
        } else if (field == Field::store) {
          config.Store = std::move(value);
        } else if (field == Field::sync) {
          if (value == "normal") {
            config.Sync = Sync::normal;
          } else if (value == "full") {
            config.Sync = Sync::full;
          } else {
            fail(ConfigError::wrongType, "the string \"" + value + "\"");
          }
        } else if (field == Field::peers || field == Field::trusted || field == Field::limits) {
          fail(ConfigError::wrongType, "a string");
        } else if (field == Field::forwarding) {
          if (value == "sequential") {
            config.Forwarding = Forwarding::sequential;
          } else if (value == "parallel") {
            config.Forwarding = Forwarding::parallel;
          } else {
            fail(ConfigError::wrongType, "the string \"" + value + "\"");
          }
        }
        where = Where::object;
        break;
      case Where::peers:
        config.Peers->push_back(std::move(value));
        break;
      case Where::trusted:
        if (text::parseIpRange(value)) {
          config.Trusted->push_back(std::move(value));
        } else {
          fail(ConfigError::wrongType, "\"" + value + "\"");
        }
        break;
      case Where::limitMember:
        fail(ConfigError::wrongType, "a string");
        break;
      default:
        break;
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (skip()) {
      if (skipDepth > 0) ++skipDepth;
      return true;
    }
    switch (where) {
      case Where::top:
        where = Where::object;
        break;
      case Where::member:
        if (field == Field::limits) {
          config.Limits.emplace();  // a later object replaces an earlier one whole
          where = Where::limits;
        } else if (field != Field::none) {
          fail(ConfigError::wrongType, "an object");
        } else {
          skipDepth = 1;
          where = Where::object;
        }
        break;
      case Where::peers:
      case Where::trusted:
      case Where::limitMember:
        fail(ConfigError::wrongType, "an object");
        break;
      default:
        break;
    }
    return true;
  }

  bool key(json::string_t& name) {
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
    field = fieldForKey(name);
    if (field != Field::none) keyText = name;
    where = Where::member;
    return true;
  }

  bool end_object() {
    if (skip()) {
      if (skipDepth > 0) --skipDepth;
      return true;
    }
    // The objects we walk are the top-level one and "limits" inside it.
    where = where == Where::limits ? Where::object : Where::done;
    return true;
  }

  bool start_array(std::size_t) {
    if (skip()) {
      if (skipDepth > 0) ++skipDepth;
      return true;
    }
    switch (where) {
      case Where::top:
        fail(ConfigError::notAnObject, "a list");
        break;
      case Where::member:
        if (field == Field::peers) {
          config.Peers.emplace();  // a later list replaces an earlier one whole
          where = Where::peers;
        } else if (field == Field::trusted) {
          config.Trusted.emplace();
          where = Where::trusted;
        } else if (field == Field::none) {
          skipDepth = 1;
          where = Where::object;
        } else {
          fail(ConfigError::wrongType, "a list");
        }
        break;
      case Where::peers:
      case Where::trusted:
      case Where::limitMember:
        fail(ConfigError::wrongType, "a list");
        break;
      default:
        break;
    }
    return true;
  }

  bool end_array() {
    if (skip()) {
      if (skipDepth > 0) --skipDepth;
      return true;
    }
    where = Where::object;  // the arrays we walk are the peer list and the trusted one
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
  // member: after a key, before its value; peers, trusted: inside that list; limits:
  // between the members of "limits"; limitMember: after one of its names.
  enum class Where { top, object, member, peers, trusted, limits, limitMember, done };

  // True while the events are only parsed: after a type error, or inside the value of an
  // unknown key.
  bool skip() const noexcept { return typeError || skipDepth > 0; }

  // A number event: the next of the file's number tokens.
  bool number() {
    const std::string_view token =
        numbersSeen < numbers.size() ? std::string_view(numbers[numbersSeen]) : "a number";
    ++numbersSeen;
    if (skip() || where != Where::limitMember) return scalarOfWrongType("a number");
    if (const std::optional<std::uint64_t> value = limitValue(token)) {
      config.Limits.value().*(member->field) = *value;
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
        if (field != Field::none) fail(ConfigError::wrongType, found);
        where = Where::object;
        break;
      case Where::peers:
      case Where::trusted:
      case Where::limitMember:
        fail(ConfigError::wrongType, found);
        break;
      default:
        break;
    }
    return true;
  }

  // What a known key takes, in words.
  std::string_view expected() const noexcept {
    switch (field) {
      case Field::peers:
        return "a list of strings";
      case Field::forwarding:
        return R"("sequential" or "parallel")";
      case Field::owners:
        return R"("source-address")";
      case Field::trusted:
        return "a list of addresses or ranges such as \"10.0.0.0/8\"";
      case Field::limits:
        return "an object of bounds";
      case Field::sync:
        return R"("normal" or "full")";
      default:
        return "a string";
    }
  }

  // Remembers the error, and says in words what was found where.
  void fail(ConfigError e, std::string_view found) {
    typeError = make_error_code(e);
    if (e == ConfigError::notAnObject) {
      reason = "the top-level value is " + std::string(found) + ", not an object";
      return;
    }
    reason = "key \"" + keyText + "\" ";
    if (where == Where::limits) {
      reason += "has no member \"" + memberText + "\"";
    } else if (where == Where::limitMember) {
      reason += "member \"" + memberText + "\" holds " + std::string(found) +
                ", expected a whole number from 1 to " + std::to_string(kLimitMax);
    } else if (where == Where::peers) {
      reason += "holds a list with " + std::string(found) + " in it, expected strings";
    } else if (where == Where::trusted) {
      reason += "holds " + std::string(found) + " in its list, expected " + std::string(expected());
    } else {
      reason += "holds " + std::string(found) + ", expected " + std::string(expected());
    }
  }

  Where where = Where::top;
  Field field = Field::none;
  std::string keyText;                  // the last known key, as the file spells it
  int skipDepth = 0;                    // nesting depth inside an ignored value
  const LimitMember* member = nullptr;  // the member of "limits" whose value comes next
  std::string memberText;               // its name, as the file spells it
  std::size_t numbersSeen = 0;
};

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

namespace {

base::Failure outOfMemory() {
  return base::fail(std::make_error_code(std::errc::not_enough_memory), "decode");
}

}  // namespace

ConfigResult decodeConfig(std::string_view text) {
  try {
    std::string settled = text::replaceInvalidUtf8(text);
    ConfigReader reader;
    settleForParser(settled, reader.numbers);
    // Not strict: the parser stops after the first value and leaves the rest unread.
    const bool parsed = json::sax_parse(settled, &reader, json::input_format_t::json, false);
    if (!parsed || reader.syntaxError) {
      if (reader.reason.empty()) reader.reason = configCategory().message(1);
      return base::fail(ConfigError::syntax, "decode", std::move(reader.reason));
    }
    if (reader.typeError) return base::fail(reader.typeError, "decode", std::move(reader.reason));
    return std::move(reader.config);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

namespace {

// A list of texts as a member's value: null, [], or one element a line.
void appendTextList(std::string& out, const std::optional<std::vector<std::string>>& list) {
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

}  // namespace

std::string encodeConfig(const Configuracion& config) {
  std::string out = "{\n    \"hostname\": ";
  text::appendJsonString(out, config.Hostname);
  out.append(",\n    \"port\": ");
  text::appendJsonString(out, config.Port);
  out.append(",\n    \"peers\": ");
  appendTextList(out, config.Peers);
  if (config.Forwarding) {
    out.append(",\n    \"forwarding\": ");
    text::appendJsonString(out,
                           *config.Forwarding == Forwarding::parallel ? "parallel" : "sequential");
  }
  if (config.Metrics) {
    out.append(",\n    \"metrics\": ");
    text::appendJsonString(out, *config.Metrics);
  }
  if (config.Owners) out.append(",\n    \"owners\": \"source-address\"");
  if (config.Trusted) {
    out.append(",\n    \"trusted\": ");
    appendTextList(out, config.Trusted);
  }
  if (config.Limits) {
    out.append(",\n    \"limits\": {");
    const char* separator = "\n        ";
    for (const LimitMember& member : kLimitMembers) {
      const std::optional<std::uint64_t>& value = (*config.Limits).*(member.field);
      if (!value) continue;
      out.append(separator).append("\"").append(member.name).append("\": ");
      out.append(std::to_string(*value));
      separator = ",\n        ";
    }
    out.append(*separator == ',' ? "\n    }" : "}");
  }
  if (config.Store) {
    out.append(",\n    \"store\": ");
    text::appendJsonString(out, *config.Store);
  }
  if (config.Sync) {
    out.append(",\n    \"sync\": ");
    text::appendJsonString(out, *config.Sync == Sync::full ? "full" : "normal");
  }
  out.append("\n}");
  return out;
}

ConfigResult readConfig(const std::string& filePath) {
  base::Result<std::string> content = base::readFile(filePath);
  if (!content) return content.failure();
  return decodeConfig(*content);
}

std::string configFailureText(std::string_view filePath, const ConfigResult& failed) {
  std::string text(filePath);
  text.append(": ").append(failed.failure().message());
  return text;
}

ConfigResult loadConfig(const std::string& filePath) {
  ConfigResult result = readConfig(filePath);
  if (!result) return result;
  try {
    const std::string encoded = encodeConfig(*result);
    base::processLog().entry({"Decoded Configuration:"});
    base::processLog().entry({encoded});
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  return result;
}

}  // namespace server
