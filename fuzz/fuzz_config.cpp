// Fuzz target: the configuration decoder and the JSON text written back for the log.
//
// For any input: decodeConfig does not crash; it reports a syntax error exactly when the
// first JSON value (after invalid UTF-8 is replaced) is not well-formed by the grammar, and
// any error comes with the empty configuration. When the whole input is one value the
// standard parser reads, the configuration is also worked out from that parser's reading of the
// top-level members in their order and must match, error kind included. Whatever decodes is
// encoded, read back by the standard parser to the same values, and decodes again to itself.
// Separately, the input as one text goes through appendJsonString and must read back as the same
// text with invalid bytes replaced, with no raw control character, <, >, & or U+2028/U+2029 left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/reference.hpp"
#include "server/config.hpp"
#include "text/ip.hpp"
#include "text/json_string.hpp"

namespace {

using nlohmann::json;
using server::ConfigError;
using server::Configuracion;

// The grammar's reading, not the parser's: the parser refuses numbers too large for a double
// and unpaired surrogate escapes, which the decoder must accept.
bool firstValueWellFormed(const std::string& text) { return fuzz::JsonGrammar::firstValue(text); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string describe(const Configuracion& c) {
  std::string out = "hostname " + fuzz::printable(c.Hostname) + " port " + fuzz::printable(c.Port);
  if (c.Forwarding) {
    out += c.Forwarding == server::Forwarding::parallel ? " forwarding parallel"
                                                        : " forwarding sequential";
  }
  if (c.Metrics) out += " metrics " + fuzz::printable(*c.Metrics);
  if (c.Owners) out += " owners source-address";
  if (c.Trusted) out += " trusted " + std::to_string(c.Trusted->size());
  if (c.Limits) {
    out += " limits";
    for (const server::LimitMember& m : server::kLimitMembers) {
      const std::optional<std::uint64_t>& v = (*c.Limits).*(m.field);
      if (v) out += " " + std::string(m.name) + "=" + std::to_string(*v);
    }
  }
  if (c.Store) out += " store " + fuzz::printable(*c.Store);
  if (c.Sync) out += c.Sync == server::Sync::full ? " sync full" : " sync normal";
  if (!c.Peers) return out + " peers null";
  out += " peers [";
  for (const std::string& p : *c.Peers) out += " " + fuzz::printable(p);
  return out + " ]";
}

struct Expected {
  Configuracion config;
  std::error_code error;
};

// The configuration worked out from the members of the top-level object taken in their
// order, when the whole input is one well-formed value. The parser's callback sees each
// member's key and then its complete value, so repeated keys keep their order.
std::optional<Expected> fromDocument(const std::string& text) {
  std::vector<std::pair<std::string, json>> members;
  // The keys of each member's own object in their order: the parsed object keeps only the
  // last value of a repeated key, which would hide an earlier value the server refuses.
  std::vector<std::vector<std::string>> innerKeys;
  auto collect = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 2 && event == json::parse_event_t::key && !innerKeys.empty()) {
      innerKeys.back().push_back(lower(parsed.get<std::string>()));
    }
    if (depth != 1) return true;
    if (event == json::parse_event_t::key) {
      innerKeys.emplace_back();
      members.emplace_back(parsed.get<std::string>(), json());
    } else if (!members.empty() &&
               (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
                event == json::parse_event_t::array_end)) {
      members.back().second = parsed;
    }
    return true;
  };
  const json document = json::parse(text, collect, false);
  if (document.is_discarded()) return std::nullopt;

  const Expected wrongType{{}, server::make_error_code(ConfigError::wrongType)};
  if (document.is_null()) return Expected{};
  if (!document.is_object()) return Expected{{}, server::make_error_code(ConfigError::notAnObject)};
  Expected out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [key, value] = members[i];
    const std::string name = lower(key);
    if (name == "metrics" || name == "store") {
      if (value.is_null()) continue;  // leaves the text as it was
      if (!value.is_string()) return wrongType;
      (name == "store" ? out.config.Store : out.config.Metrics) = value.get<std::string>();
    } else if (name == "sync") {
      if (value == "normal") {
        out.config.Sync = server::Sync::normal;
      } else if (value == "full") {
        out.config.Sync = server::Sync::full;
      } else {
        return wrongType;  // null and any other value included
      }
    } else if (name == "hostname" || name == "port") {
      if (value.is_null()) continue;  // leaves the text as it was
      if (!value.is_string()) return wrongType;
      (name == "port" ? out.config.Port : out.config.Hostname) = value.get<std::string>();
    } else if (name == "forwarding") {
      if (value == "sequential") {
        out.config.Forwarding = server::Forwarding::sequential;
      } else if (value == "parallel") {
        out.config.Forwarding = server::Forwarding::parallel;
      } else {
        return wrongType;  // null and any other value included
      }
    } else if (name == "owners") {
      if (value.is_null()) {
        out.config.Owners.reset();
      } else if (value == "source-address") {
        out.config.Owners = server::Owners::sourceAddress;
      } else {
        return wrongType;
      }
    } else if (name == "trusted") {
      if (value.is_null()) {
        out.config.Trusted.reset();
        continue;
      }
      if (!value.is_array()) return wrongType;
      out.config.Trusted.emplace();
      for (const json& range : value) {
        if (!range.is_string() || !text::parseIpRange(range.get<std::string>())) return wrongType;
        out.config.Trusted->push_back(range.get<std::string>());
      }
    } else if (name == "limits") {
      if (value.is_null()) {
        out.config.Limits.reset();
        continue;
      }
      if (!value.is_object()) return wrongType;
      // The parser keeps members sorted and one of each key, so the order of members whose
      // names match, exactly or but for case, is lost: no expectation then.
      std::vector<std::string> seen = innerKeys[i];
      std::sort(seen.begin(), seen.end());
      if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return std::nullopt;
      out.config.Limits.emplace();
      for (const auto& [memberName, bound] : value.items()) {
        const std::string lowered = lower(memberName);
        const server::LimitMember* member = nullptr;
        for (const server::LimitMember& m : server::kLimitMembers) {
          if (lowered == m.name) member = &m;
        }
        if (member == nullptr) return wrongType;
        if (bound.is_null()) {
          (*out.config.Limits).*(member->field) = std::nullopt;
          continue;
        }
        if (!bound.is_number_unsigned()) return wrongType;
        const auto n = bound.get<std::uint64_t>();
        if (n < 1 || n > member->max) return wrongType;
        (*out.config.Limits).*(member->field) = n;
      }
    } else if (name == "peers") {
      if (value.is_null()) {
        out.config.Peers.reset();
        continue;
      }
      if (!value.is_array()) return wrongType;
      out.config.Peers.emplace();
      for (const json& peer : value) {
        // A null element of the list reads as an empty text.
        if (peer.is_null()) {
          out.config.Peers->emplace_back();
        } else if (peer.is_string()) {
          out.config.Peers->push_back(peer.get<std::string>());
        } else {
          return wrongType;
        }
      }
    }
  }
  return out;
}

void checkReadBack(const Configuracion& c) {
  const std::string encoded = server::encodeConfig(c);
  const json back = json::parse(encoded, nullptr, false);
  const auto detail = [&] { return describe(c) + "\n  encoded " + fuzz::printable(encoded); };
  fuzz::check(!back.is_discarded() && back.is_object(), "encoded text parses as an object", detail);
  const std::size_t keys = 3 + (c.Forwarding ? 1 : 0) + (c.Metrics ? 1 : 0) + (c.Owners ? 1 : 0) +
                           (c.Trusted ? 1 : 0) + (c.Limits ? 1 : 0) + (c.Store ? 1 : 0) +
                           (c.Sync ? 1 : 0);
  fuzz::check(
      back.size() == keys && back.contains("hostname") && back.contains("port") &&
          back.contains("peers") && back.contains("forwarding") == c.Forwarding.has_value() &&
          back.contains("metrics") == c.Metrics.has_value() &&
          back.contains("owners") == c.Owners.has_value() &&
          back.contains("trusted") == c.Trusted.has_value() &&
          back.contains("limits") == c.Limits.has_value() &&
          back.contains("store") == c.Store.has_value() &&
          back.contains("sync") == c.Sync.has_value(),
      "encoded object has exactly hostname, port, peers and the optional keys given", detail);
  if (c.Metrics) {
    fuzz::check(back["metrics"].is_string() && back["metrics"].get<std::string>() == *c.Metrics,
                "metrics reads back", detail);
  }
  if (c.Store) {
    fuzz::check(back["store"].is_string() && back["store"].get<std::string>() == *c.Store,
                "store reads back", detail);
  }
  if (c.Sync) {
    fuzz::check(back["sync"] == (c.Sync == server::Sync::full ? "full" : "normal"),
                "sync reads back", detail);
  }
  if (c.Forwarding) {
    fuzz::check(back["forwarding"] ==
                    (c.Forwarding == server::Forwarding::parallel ? "parallel" : "sequential"),
                "forwarding reads back", detail);
  }
  fuzz::check(back["hostname"].is_string() && back["hostname"].get<std::string>() == c.Hostname,
              "hostname reads back", detail);
  fuzz::check(back["port"].is_string() && back["port"].get<std::string>() == c.Port,
              "port reads back", detail);
  if (!c.Peers) {
    fuzz::check(back["peers"].is_null(), "absent peer list reads back as null", detail);
  } else {
    const json& peers = back["peers"];
    fuzz::check(peers.is_array() && peers.size() == c.Peers->size(), "peer list reads back",
                detail);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      fuzz::check(peers[i].is_string() && peers[i].get<std::string>() == (*c.Peers)[i],
                  "peer reads back", detail);
    }
  }
  const server::ConfigResult again = server::decodeConfig(encoded);
  fuzz::check(again && *again == c, "decodeConfig(encodeConfig(c)) == c", detail);
}

void checkDecode(const std::string& input) {
  const server::ConfigResult result = server::decodeConfig(input);
  // A failure is compared as the empty configuration with its error.
  const Configuracion decoded = result ? *result : Configuracion{};
  const std::error_code error = result.error();
  const std::string repaired = fuzz::replaceInvalid(input);
  const bool wellFormed = firstValueWellFormed(repaired);
  const auto detail = [&] {
    return "input " + fuzz::printable(input) + "\n  decoded " + describe(decoded) + " error " +
           error.message();
  };
  const std::error_code syntax = server::make_error_code(ConfigError::syntax);

  fuzz::check(wellFormed == (error != syntax),
              "syntax error exactly when the first value is not well-formed", detail);
  if (const std::optional<Expected> expected = fromDocument(repaired)) {
    fuzz::check(error == expected->error && decoded == expected->config,
                "decodeConfig agrees with the document", [&] {
                  return detail() + "\n  expected " + describe(expected->config) + " error " +
                         expected->error.message();
                });
  }
  if (result) checkReadBack(*result);
}

void checkJsonString(const std::string& input) {
  std::string out;
  text::appendJsonString(out, input);
  const auto detail = [&] {
    return "text " + fuzz::printable(input) + " as " + fuzz::printable(out);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    fuzz::check(c >= 0x20 && c != '<' && c != '>' && c != '&',
                "no control character, <, > or & is written as it is", detail);
  }
  fuzz::check(fuzz::isValidUtf8(out), "the JSON text is valid UTF-8", detail);
  fuzz::check(out.find("\xE2\x80\xA8") == std::string::npos &&
                  out.find("\xE2\x80\xA9") == std::string::npos,
              "U+2028 and U+2029 are escaped", detail);
  const json back = json::parse(out, nullptr, false);
  fuzz::check(!back.is_discarded() && back.is_string(), "the JSON text parses as a string", detail);
  fuzz::check(back.get<std::string>() == fuzz::replaceInvalid(input),
              "the string reads back with invalid bytes as U+FFFD", detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkDecode(input);
  checkJsonString(input);
  return 0;
}
