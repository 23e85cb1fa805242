// p2p-client's argument parsing. The options are read through base/args.hpp; each subcommand
// is a row of a table (word, operand names, which operand is a number); the operand count
// and the form of every field are checked in one place, so that what reaches the server is
// exactly the fields the user typed.
#include "tools/client_args.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "base/args.hpp"
#include "base/limits.hpp"
#include "text/address.hpp"
#include "text/fields.hpp"

namespace tools {
namespace {

// A row drives the whole check of a command: `word` selects it, the names in `operands` give both
// the count expected and the words used in error messages, and `numberOperand` marks the one
// operand that must be numeric.
struct Subcommand {
  std::string_view word;
  std::string_view operands;  // their names, space-separated, as --help shows them
  // Counted from 0 among the operands, without the command word: for "ID FILE SIZE" the 2 means
  // SIZE.
  std::optional<std::size_t> numberOperand;
};

// Words are compared exactly, so "STATE" is unknown. The hop limit of a query is an option and not
// an operand, which is why that row lists FILE alone.
constexpr Subcommand kSubcommands[] = {
    {"register", "IP PORT", std::nullopt}, {"add", "ID FILE SIZE", 2},
    {"rm", "ID FILE", std::nullopt},       {"unregister", "ID", std::nullopt},
    {"state", "", std::nullopt},           {"query", "FILE", std::nullopt},
};

// Only "--" options exist beside -h, so "-5" stays a (negative) SIZE or TTL.
struct ClientOption {
  std::string_view name;
  bool takesValue;
};

// An option added here also needs its own branch in onOption, whose last branch takes every name
// but --server and --raw to be --ttl.
constexpr ClientOption kOptions[] = {{"--server", true}, {"--raw", true}, {"--ttl", true}};

// The default server, the default of 3 hops and the 1024 bytes are written out by hand here, so
// they must be changed together with kDefaultServer, kDefaultQueryTtl and base::kReadBufferSize.
constexpr std::string_view kUsage =
    R"(Usage: p2p-client [--server HOST:PORT] COMMAND [ARGUMENTS]
       p2p-client [--server HOST:PORT] --raw 'LINE'

Sends one request to a server of the file-search network and prints its reply on
standard output exactly as it came, with nothing added.

Commands:
  register IP PORT       register the node IP:PORT
  add ID FILE SIZE       record that node ID shares FILE of SIZE bytes
  rm ID FILE             forget FILE of node ID
  unregister ID          remove node ID with its files
  state                  list every node registered at the server, with its files
  query FILE [--ttl N]   find the nodes that share FILE, at this server and at the
                         servers up to N hops away (default 3); sends
                         "query 0 p2p-client N FILE"

Options:
  --server HOST:PORT     the server to ask (default 127.0.0.1:8001); HOST is a name,
                         an IPv4 address or a bracketed IPv6 address, PORT a number
                         from 1 to 65535
  --raw 'LINE'           send LINE unchanged as the request, instead of a command
  --ttl N                the hop limit of a query, 0 or more
  -h, --help             show this text

A node's ID is its IP:PORT as registered. No argument may be empty or hold white
space, and a request may not be longer than 1024 bytes, all the server reads.

Exit status: 0 when the server replied (an empty reply included), 1 when it could
not be reached or the exchange failed, 2 when the command line is wrong.
)";

ClientArgsResult failure(std::string message) {
  return base::fail(std::make_error_code(std::errc::invalid_argument), {}, std::move(message));
}

// Splits at each single space, so names in the table must be separated by exactly one; two in a
// row would yield an empty name and raise the operand count. Empty text yields no words, which is
// how "state" takes no operands. The views point into `text`.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    out.push_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  return out;
}

// A field the server reads back as exactly this one field.
bool isSingleField(std::string_view value) {
  std::string_view fields[2];
  return text::splitFields(value, fields) == 1 && fields[0] == value;
}

// An optional sign and decimal digits, within the signed 64-bit range.
bool isWholeNumber(std::string_view value) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed first. Without the
  // second test "+-1" would then pass as -1.
  if (value.starts_with('+')) {
    value.remove_prefix(1);
    if (value.starts_with('-')) return false;
  }
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Both halves are needed: the error covers no digits and values out of range, such as
  // 9223372036854775808, while the end position catches trailing text, as in "12x".
  return error == std::errc() && end == value.data() + value.size();
}

// A port a client can connect to: decimal digits naming 1 to 65535.
bool isConnectablePort(std::string_view port) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow. Leading zeros count towards
  // the five: "00080" passes and "000080" does not.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::optional<std::string> fieldError(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + " is empty";
  if (!isSingleField(value)) {
    return std::string(name) + " holds white space: '" + std::string(value) + "'";
  }
  return std::nullopt;
}

std::optional<std::string> sizeError(std::size_t size) {
  if (size <= base::kReadBufferSize) return std::nullopt;
  return "the request is " + std::to_string(size) + " bytes; the server reads at most " +
         std::to_string(base::kReadBufferSize);
}

}  // namespace

std::string_view clientUsage() { return kUsage; }

// Options may come in any order, so onOption only stores what it reads and checks what an option
// can be judged by alone; rules that join options with the command wait until everything is read.
// The result owns copies of its strings and does not depend on `args`.
ClientArgsResult parseClientArgs(std::span<const std::string_view> args) {
  ClientCommand command;
  // Optional, so that an empty --raw value is still seen as given and gets its own message instead
  // of "no command given".
  std::optional<std::string_view> raw;
  std::optional<std::string_view> ttl;
  auto onOption = [&](const ClientOption& option,
                      std::string_view value) -> std::optional<std::string> {
    if (option.name == "--server") {
      auto parts = text::splitHostPort(value);
      if (!parts || parts->port.empty()) {
        return "--server wants HOST:PORT, not '" + std::string(value) + "'";
      }
      if (!isConnectablePort(parts->port)) {
        return "--server wants a port from 1 to 65535, not '" + std::string(parts->port) + "'";
      }
      // Kept as typed, brackets of an IPv6 address included. A later --server replaces an earlier
      // one, whereas a second --raw is refused.
      command.server = std::string(value);
    } else if (option.name == "--raw") {
      if (raw) return "--raw given twice";
      raw = value;
    } else {
      ttl = value;
    }
    return std::nullopt;
  };
  // --help wins over anything else on the line, as long as it stands before "--".
  base::cli::ArgsResult read = base::cli::parseArgs(args, kOptions, onOption);
  // Tested before the failure below, and answered with a fresh command, so a server read earlier
  // on the line does not show in the result.
  if (read && read->help) {
    ClientCommand help;
    help.action = ClientAction::showHelp;
    return help;
  }
  if (!read) return failure(read.failure().message());
  std::vector<std::string_view> positional = std::move(read->operands);
  // Words after "--" join the others as plain operands: "rm n -- --odd-name" removes the file
  // named "--odd-name".
  positional.insert(positional.end(), read->afterDashes.begin(), read->afterDashes.end());

  // A raw line returns from this branch and skips the table and the field checks, so white space
  // and unknown words go out untouched; only emptiness and length are checked.
  if (raw) {
    if (!positional.empty()) {
      return failure("--raw is the whole request; '" + std::string(positional.front()) +
                     "' cannot follow it");
    }
    if (ttl) return failure("--ttl belongs to the query command, not to --raw");
    if (raw->empty()) return failure("--raw needs a request that is not empty");
    if (auto error = sizeError(raw->size())) return failure(*error);
    command.request = std::string(*raw);
    return command;
  }

  if (positional.empty()) return failure("no command given");
  std::string_view word = positional.front();
  const auto* sub = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                 [&](const Subcommand& s) { return s.word == word; });
  if (sub == std::end(kSubcommands)) return failure("unknown command '" + std::string(word) + "'");

  const std::vector<std::string_view> names = words(sub->operands);
  std::span<const std::string_view> operands(positional.begin() + 1, positional.end());
  // Must come before the loop over the operands, which indexes `names` by operand position.
  if (operands.size() != names.size()) {
    std::string synopsis(sub->word);
    if (!sub->operands.empty()) synopsis += " " + std::string(sub->operands);
    return failure(std::string(word) + " takes " + std::to_string(names.size()) +
                   (names.size() == 1 ? " argument" : " arguments") + " (" + synopsis + "), not " +
                   std::to_string(operands.size()));
  }
  if (ttl && word != "query") return failure("--ttl belongs to the query command");

  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (auto error = fieldError(names[i], operands[i])) return failure(*error);
    // An empty optional equals no index, so rows without a number skip this test.
    if (sub->numberOperand == i && !isWholeNumber(operands[i])) {
      return failure(std::string(names[i]) + " must be a whole number, not '" +
                     std::string(operands[i]) + "'");
    }
  }

  std::string request(word);
  if (word == "query") {
    if (ttl && !isWholeNumber(*ttl)) {
      return failure("--ttl must be a whole number, not '" + std::string(*ttl) + "'");
    }
    // The value is known by now to be a sign and digits, so a minus with any digit but 0 is below
    // zero: "-1" is refused, "-0" passes.
    if (ttl && ttl->starts_with('-') && ttl->find_first_not_of("-0") != std::string_view::npos) {
      return failure("--ttl must be 0 or more, not '" + std::string(*ttl) + "'");
    }
    // The typed text is sent, not the parsed number, so "-0" stays "-0".
    std::string ttlText = ttl ? std::string(*ttl) : std::to_string(kDefaultQueryTtl);
    request += " 0 " + std::string(kQuerySender) + " " + ttlText;
  }
  for (std::string_view operand : operands) request.append(" ").append(operand);
  // Measured on the finished line, since the words added to a query count too: a FILE of 1024
  // bytes makes 1045.
  if (auto error = sizeError(request.size())) return failure(*error);
  command.request = std::move(request);
  return command;
}

}  // namespace tools
