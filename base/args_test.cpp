// Tests of the command-line reader: the forms an option and its value take, where help and
// "--" count, the errors in the order they stand, and whole-text numbers.
#include "base/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Runs parseArgs over a small fixed table of options and checks what came out on both sides: the
// calls its callback received and the result it returned. The read helper is the shared path: it
// records each accepted option as text, so a test can compare order and values at once, and can be
// told one value to refuse. The cases then cover successful readings, help, the first error of a
// line and, apart from that path, parseNumber.
struct Rule {
  std::string_view name;
  bool takesValue;
};

constexpr Rule kRules[] = {{"--port", true}, {"--name", true}, {"--quiet", false}};

// The options the callback saw, "NAME=VALUE" each, and the reader's result.
struct Read {
  std::vector<std::string> seen;
  // Starts as an empty success; read replaces it with what parseArgs returns.
  base::cli::ArgsResult result = base::cli::Args{};
};

// The reason of a failed reading, "" for a reading that succeeded.
std::string errorOf(const base::cli::ArgsResult& result) {
  return result ? std::string() : result.failure().message();
}

// The views in the result point into the callers' string literals, not into `args`, so they
// outlive a temporary vector passed here. An empty `refused` refuses nothing.
Read read(const std::vector<std::string_view>& args, std::string_view refused = "") {
  Read out;
  out.result = base::cli::parseArgs(
      std::span<const std::string_view>(args), kRules,
      [&](const Rule& rule, std::string_view value) -> std::optional<std::string> {
        // A refused value returns before it is recorded, so `seen` holds accepted options only.
        if (!refused.empty() && value == refused) {
          return std::string(rule.name) + " refuses " + std::string(value);
        }
        out.seen.push_back(std::string(rule.name) + "=" + std::string(value));
        return std::nullopt;
      });
  return out;
}

TEST(Args, OptionsOperandsAndDashes) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::vector<std::string> seen;
    std::vector<std::string_view> operands;
    std::vector<std::string_view> afterDashes;
    bool dashes;
  };
  // A value in the next argument is taken whatever it looks like: in "--name -- x" the index moves
  // past "--", so x is an operand and `dashes` stays false.
  const Case cases[] = {
      {"Nothing", {}, {}, {}, {}, false},
      {"NextArgument", {"--port", "80"}, {"--port=80"}, {}, {}, false},
      {"AfterEquals", {"--port=80"}, {"--port=80"}, {}, {}, false},
      {"EqualsInValue", {"--name=a=b"}, {"--name=a=b"}, {}, {}, false},
      {"EmptyAfterEquals", {"--name="}, {"--name="}, {}, {}, false},
      {"ValueLooksLikeOption", {"--name", "--port"}, {"--name=--port"}, {}, {}, false},
      {"ValueIsDashes", {"--name", "--", "x"}, {"--name=--"}, {"x"}, {}, false},
      {"Flag", {"--quiet"}, {"--quiet="}, {}, {}, false},
      {"InOrder",
       {"a", "--port", "1", "b", "--quiet", "--port=2"},
       {"--port=1", "--quiet=", "--port=2"},
       {"a", "b"},
       {},
       false},
      {"SingleDashIsOperand", {"-5", "-x", "-"}, {}, {"-5", "-x", "-"}, {}, false},
      {"Dashes", {"run", "--", "--port", "-h", "--"}, {}, {"run"}, {"--port", "-h", "--"}, true},
      {"DashesLast", {"run", "--"}, {}, {"run"}, {}, true},
  };
  for (const auto& c : cases) {
    Read r = read(c.args);
    EXPECT_EQ(errorOf(r.result), "") << c.name;
    // Stops the test here on a failed reading, since the lines below reach into the Args; the
    // check before it has already shown the error's text.
    ASSERT_TRUE(r.result) << c.name;
    EXPECT_FALSE(r.result->help) << c.name;
    EXPECT_EQ(r.seen, c.seen) << c.name;
    EXPECT_EQ(r.result->operands, c.operands) << c.name;
    EXPECT_EQ(r.result->afterDashes, c.afterDashes) << c.name;
    EXPECT_EQ(r.result->dashes, c.dashes) << c.name;
  }
}

TEST(Args, HelpWinsBeforeDashesAndReadsNothing) {
  // Help is looked for in a pass of its own before any option is matched, so "--bogus" raises no
  // error and the "-h" after "--port" is not taken as its value.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"-h"}, {"--help"}, {"--port", "80", "-h"}, {"--bogus", "--help"}, {"--port", "-h"}}) {
    Read r = read(args);
    EXPECT_EQ(errorOf(r.result), "");
    ASSERT_TRUE(r.result) << args.size();
    EXPECT_TRUE(r.result->help) << args.size();
    EXPECT_TRUE(r.seen.empty());
  }
  Read after = read({"x", "--", "--help"});
  ASSERT_TRUE(after.result);
  EXPECT_FALSE(after.result->help);
  EXPECT_EQ(after.result->afterDashes, std::vector<std::string_view>{"--help"});
}

TEST(Args, TheFirstErrorStops) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    base::cli::ArgError kind;
    std::string error;
    std::vector<std::string> seenBefore;
  };
  const Case cases[] = {
      {"Unknown",
       {"--port", "1", "--verbose"},
       base::cli::ArgError::unknownOption,
       "unknown option --verbose",
       {"--port=1"}},
      {"UnknownWithValue",
       {"--verbose=2"},
       base::cli::ArgError::unknownOption,
       "unknown option --verbose=2",
       {}},
      {"PrefixIsNotAName",
       {"--po", "1"},
       base::cli::ArgError::unknownOption,
       "unknown option --po",
       {}},
      {"MissingValue", {"--port"}, base::cli::ArgError::missingValue, "--port needs a value", {}},
      {"FlagWithValue",
       {"--quiet=yes"},
       base::cli::ArgError::unwantedValue,
       "--quiet takes no value",
       {}},
      {"Refused",
       {"--port", "1", "--name", "bad", "--bogus"},
       base::cli::ArgError::badValue,
       "--name refuses bad",
       {"--port=1"}},
  };
  // Only the last case contains "bad"; its "--bogus" is never reached, so the error is badValue
  // and not unknownOption.
  for (const auto& c : cases) {
    Read r = read(c.args, "bad");
    EXPECT_EQ(r.result.error(), c.kind) << c.name;
    EXPECT_EQ(errorOf(r.result), c.error) << c.name;
    EXPECT_EQ(r.seen, c.seenBefore) << c.name;
  }
}

TEST(Args, NumbersAreTheWholeText) {
  EXPECT_EQ(base::cli::parseNumber<int>("8001"), 8001);
  EXPECT_EQ(base::cli::parseNumber<int>("-3"), -3);
  EXPECT_EQ(base::cli::parseNumber<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // "0x10" reads as 0 and stops at the x, so the end check rejects it; the last one is all digits
  // but overflows a 32-bit int.
  for (std::string_view bad : {"", " 1", "1 ", "1x", "+1", "0x10", "99999999999"}) {
    EXPECT_EQ(base::cli::parseNumber<int>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(base::cli::parseNumber<unsigned>("-1"), std::nullopt);
}

}  // namespace
