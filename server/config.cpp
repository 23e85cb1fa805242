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

#include <cstddef>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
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
// allows it (see the top of the file).
void settleForParser(std::string& s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      i = settleString(s, i) + 1;
    } else if (c == '-' || isDigit(c)) {
      const std::size_t end = numberEnd(s, i);
      if (end == std::string_view::npos) return;  // not well-formed from here on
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

enum class Field { none, hostname, port, peers, forwarding, metrics };

// The keys differ from each other whatever the case of their letters, so the exact match
// and the match that ignores case always pick the same field.
Field fieldForKey(std::string_view key) noexcept {
  if (equalsIgnoringAsciiCase(key, "hostname")) return Field::hostname;
  if (equalsIgnoringAsciiCase(key, "port")) return Field::port;
  if (equalsIgnoringAsciiCase(key, "peers")) return Field::peers;
  if (equalsIgnoringAsciiCase(key, "forwarding")) return Field::forwarding;
  if (equalsIgnoringAsciiCase(key, "metrics")) return Field::metrics;
  return Field::none;
}

// Receives the parser's events for the first JSON value and applies them to `config`.
// A type error is remembered and the rest is only parsed, never applied, so that a value
// that is not well-formed reports a syntax error whatever it holds.
class ConfigReader {
 public:
  Configuracion config;
  std::error_code typeError;  // the first type error met, if any
  bool syntaxError = false;
  std::string reason;  // what the first error was, in words

  bool null() {
    if (skip()) return true;
    switch (where) {
      case Where::top:
        where = Where::done;  // null alone: the empty configuration
        break;
      case Where::member:
        if (field == Field::peers) config.Peers.reset();
        if (field == Field::forwarding) fail(ConfigError::wrongType, "null");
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
  bool number_integer(json::number_integer_t) { return scalarOfWrongType("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalarOfWrongType("a number"); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalarOfWrongType("a number");
  }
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
        } else if (field == Field::peers) {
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
        if (field != Field::none) {
          fail(ConfigError::wrongType, "an object");
        } else {
          skipDepth = 1;
          where = Where::object;
        }
        break;
      case Where::peers:
        fail(ConfigError::wrongType, "an object");
        break;
      default:
        break;
    }
    return true;
  }

  bool key(json::string_t& name) {
    if (skip()) return true;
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
    where = Where::done;  // the only object we walk is the top-level one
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
        } else if (field == Field::none) {
          skipDepth = 1;
          where = Where::object;
        } else {
          fail(ConfigError::wrongType, "a list");
        }
        break;
      case Where::peers:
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
    where = Where::object;  // the only array we walk is the peer list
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
  // member: after a key, before its value; peers: inside the peer list.
  enum class Where { top, object, member, peers, done };

  // True while the events are only parsed: after a type error, or inside the value of an
  // unknown key.
  bool skip() const noexcept { return typeError || skipDepth > 0; }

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
    reason = "key \"" + keyText + "\" holds ";
    if (where == Where::peers) {
      reason += "a list with " + std::string(found) + " in it, expected strings";
    } else {
      reason += std::string(found) + (field == Field::peers ? ", expected a list of strings"
                                      : field == Field::forwarding
                                          ? R"(, expected "sequential" or "parallel")"
                                          : ", expected a string");
    }
  }

  Where where = Where::top;
  Field field = Field::none;
  std::string keyText;  // the last known key, as the file spells it
  int skipDepth = 0;    // nesting depth inside an ignored value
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
    settleForParser(settled);
    ConfigReader reader;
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

std::string encodeConfig(const Configuracion& config) {
  std::string out = "{\n    \"hostname\": ";
  text::appendJsonString(out, config.Hostname);
  out.append(",\n    \"port\": ");
  text::appendJsonString(out, config.Port);
  out.append(",\n    \"peers\": ");
  if (!config.Peers) {
    out.append("null");
  } else if (config.Peers->empty()) {
    out.append("[]");
  } else {
    out.append("[");
    bool first = true;
    for (const std::string& peer : *config.Peers) {
      out.append(first ? "\n        " : ",\n        ");
      text::appendJsonString(out, peer);
      first = false;
    }
    out.append("\n    ]");
  }
  if (config.Forwarding) {
    out.append(",\n    \"forwarding\": ");
    text::appendJsonString(out,
                           *config.Forwarding == Forwarding::parallel ? "parallel" : "sequential");
  }
  if (config.Metrics) {
    out.append(",\n    \"metrics\": ");
    text::appendJsonString(out, *config.Metrics);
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
