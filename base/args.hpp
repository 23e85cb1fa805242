// Command lines of the tools and benchmarks, read through a table of options. An option is
// "--name", its value after '=' or in the next argument; "-h" and "--help" ask for help
// anywhere before "--"; "--" where an option may stand ends the options; every other
// argument (a lone "-x" included, so that "-5" stays a number) is an operand. What an
// option's value means is the tool's: each is handed, in the order given, to the tool's
// callback. Pure: no I/O. The reading gives a base::Result: the arguments read, or the
// first error with its kind (ArgError) and its text as the reason.
#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace base::cli {

// The whole of `text` as a decimal number of type T; nothing for an empty text, a '+', a '-'
// where T is unsigned, anything after the digits, or a value out of T's range.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// What stopped the reading of a command line.
enum class ArgError {
  unknownOption = 1,  // "unknown option --ARG" (the argument as given, with any "=VALUE")
  missingValue,       // "--NAME needs a value"
  unwantedValue,      // "--NAME takes no value"
  badValue,           // the callback's own text
};

// By ArgError.
inline constexpr std::string_view kArgMessages[] = {
    "unknown option",
    "option needs a value",
    "option takes no value",
    "option value refused",
};

inline const std::error_category& argCategory() {
  static const ErrorCategory<ArgError> category("arguments", kArgMessages, "argument error");
  return category;
}
inline std::error_code make_error_code(ArgError e) { return {static_cast<int>(e), argCategory()}; }

struct Args {
  bool help = false;                          // -h or --help stood before "--"
  std::vector<std::string_view> operands;     // the other arguments before "--", in order
  bool dashes = false;                        // "--" ended the options
  std::vector<std::string_view> afterDashes;  // everything after that "--"
};

// The arguments read, or the first error: an ArgError whose text is the reason.
using ArgsResult = Result<Args>;

// Reads `args` (those after the program's name) against `rules`, an array (or other range)
// of rows with at least a `name` ("--port") and a bool `takesValue`. Each option found is
// handed to `onOption(rule, value)` in order (an empty value for one that takes none), which
// returns its error's text or nothing. On help nothing is read and no callback runs. Stops at the
// first error: an option not in `rules`, a value missing or not wanted, or the callback's.
template <typename Rules, typename OnOption>
ArgsResult parseArgs(std::span<const std::string_view> args, const Rules& rules,
                     OnOption&& onOption) {
  Args result;
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      result.help = true;
      return result;
    }
  }
  auto fail = [](ArgError kind, std::string text) -> ArgsResult {
    return base::fail(make_error_code(kind), {}, std::move(text));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      result.dashes = true;
      result.afterDashes.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!arg.starts_with("--")) {
      result.operands.push_back(arg);
      continue;
    }
    std::size_t equals = arg.find('=');
    std::string_view name = arg.substr(0, equals);
    auto rule = std::find_if(std::begin(rules), std::end(rules),
                             [&](const auto& r) { return std::string_view(r.name) == name; });
    if (rule == std::end(rules)) {
      return fail(ArgError::unknownOption, "unknown option " + std::string(arg));
    }
    std::string_view value;
    if (!rule->takesValue) {
      if (equals != std::string_view::npos) {
        return fail(ArgError::unwantedValue, std::string(name) + " takes no value");
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(ArgError::missingValue, std::string(name) + " needs a value");
    }
    if (std::optional<std::string> error = onOption(*rule, value)) {
      return fail(ArgError::badValue, std::move(*error));
    }
  }
  return result;
}

}  // namespace base::cli

template <>
struct std::is_error_code_enum<base::cli::ArgError> : std::true_type {};
