// Tests of p2p-net's command line: the options each command reads, where the server
// number and exec's command come from, and the malformed command lines refused with the
// reason.
#include "tools/net_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tools::NetCommand;

// The reading as the cases check it: the options, or the default ones with why there are
// none ("" when there are).
struct Parsed {
  // On a refusal these are the default options, whose command is help, so a case checks error
  // before it trusts them.
  tools::NetOptions options;
  // Empty means the parse succeeded, so a refusal without a message would look like a success
  // here.
  std::string error;
};

// Flattens the Result into two plain fields, so one comparison covers both outcomes and a failing
// case prints the reason. NetOptions keeps its texts in strings of its own, so the returned value
// does not depend on the views in args.
Parsed parse(const std::vector<std::string_view>& args) {
  const tools::NetArgsResult result = tools::parseNetArgs(args);
  if (!result) return {{}, result.failure().message()};
  return {*result, ""};
}

// Mixes both spellings, "--name value" and "--name=value", in one command line, since an option
// may be written either way.
TEST(NetArgs, UpReadsItsOptions) {
  auto r = parse({"up", "--servers", "3", "--topology=random:4", "--seed", "7", "--base-port",
                  "9000", "--dir", "d", "--server-binary", "/bin/s", "--config", "a=b=c",
                  "--config=k=", "--metrics-base-port=9100"});
  ASSERT_EQ(r.error, "");
  const tools::NetOptions& o = r.options;
  EXPECT_EQ(o.command, NetCommand::up);
  EXPECT_EQ(o.servers, 3);
  // Has to stop the test on an empty optional, because the next check dereferences it.
  ASSERT_TRUE(o.topology);
  EXPECT_EQ(o.topology->shape, tools::Shape::random);
  EXPECT_EQ(o.seed, 7u);
  EXPECT_EQ(o.basePort, 9000);
  EXPECT_EQ(o.dir, "d");
  EXPECT_EQ(o.serverBinary, "/bin/s");
  using Key = std::pair<std::string, std::string>;
  // Each --config adds a pair, in the order given, and only the first '=' separates: "a=b=c" gives
  // key "a" with value "b=c", and "k=" gives "k" with an empty value.
  EXPECT_EQ(o.configKeys, (std::vector<Key>{{"a", "b=c"}, {"k", ""}}));
  EXPECT_EQ(o.metricsBasePort, 9100);
  EXPECT_FALSE(o.hosts);

  // --hosts stands before the command and takes no value, so "up" after it is still read as the
  // command. The topology file replaces --servers here, and --delay and --loss are accepted
  // because --hosts is present. This needs a second command line, as --hosts and
  // --metrics-base-port exclude each other.
  auto hosts = parse({"--hosts", "up", "--topology-file", "t", "--delay", "20+5", "--loss", "1"});
  ASSERT_EQ(hosts.error, "");
  EXPECT_TRUE(hosts.options.hosts);
  EXPECT_EQ(hosts.options.topologyFile, "t");
  // The delay is kept as the text that was typed, jitter included; it becomes link settings only
  // when it is applied to a host.
  EXPECT_EQ(hosts.options.delay, "20+5");
  EXPECT_EQ(hosts.options.loss, "1");
  EXPECT_EQ(hosts.options.basePort, tools::kDefaultBasePort);
  EXPECT_EQ(hosts.options.dir, tools::kDefaultNetDir);
}

TEST(NetArgs, TraceReadsItsOptions) {
  auto r = parse({"trace", "--id", "127.0.0.1:8001:17", "--picture=flood", "--dir", "d"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.command, NetCommand::trace);
  EXPECT_EQ(r.options.floodId, "127.0.0.1:8001:17");
  EXPECT_EQ(r.options.picture, "flood");
  auto plain = parse({"trace"});
  ASSERT_EQ(plain.error, "");
  // An absent id must stay nullopt and not become an empty string: runTrace then falls back to the
  // last flood in the logs. Without a picture it stops after printing the table.
  EXPECT_EQ(plain.options.floodId, std::nullopt);
  EXPECT_EQ(plain.options.picture, std::nullopt);
}

TEST(NetArgs, CommandsAndTheirServer) {
  struct Case {
    std::vector<std::string_view> args;
    NetCommand command;
    // Server 0 is a valid target, so "no server" is nullopt and not a number.
    std::optional<int> target;
    // "link all" sets this and leaves target empty, which is why runLink tests allHosts before it
    // dereferences target.
    bool allHosts;
    // Only the first "--" is taken out. In the exec row the later "--" and "--server" stay, as
    // they belong to the program that runExec starts.
    std::vector<std::string> positional;
  };
  // The link rows carry --block or --delay because link with no such option is refused.
  const Case cases[] = {
      {{"status"}, NetCommand::status, std::nullopt, false, {}},
      {{"down", "--dir", "d"}, NetCommand::down, std::nullopt, false, {}},
      {{"freeze", "2"}, NetCommand::freeze, 2, false, {}},
      {{"resume", "0"}, NetCommand::resume, 0, false, {}},
      {{"kill", "--dir=d", "5"}, NetCommand::kill, 5, false, {}},
      {{"start", "1"}, NetCommand::start, 1, false, {}},
      {{"link", "3", "--block", "1,2"}, NetCommand::link, 3, false, {}},
      {{"link", "all", "--delay", "0"}, NetCommand::link, std::nullopt, true, {}},
      {{"exec", "1", "--", "p2p-client", "--server", "x", "--"},
       NetCommand::exec,
       1,
       false,
       {"p2p-client", "--server", "x", "--"}},
      {{"silent-resolver", "10.77.1.53", "tag"},
       NetCommand::silentResolver,
       std::nullopt,
       false,
       {"10.77.1.53", "tag"}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The command word labels the row in a failure, so each row needs at least one argument.
    EXPECT_EQ(r.error, "") << c.args[0];
    EXPECT_EQ(r.options.command, c.command) << c.args[0];
    EXPECT_EQ(r.options.target, c.target) << c.args[0];
    EXPECT_EQ(r.options.allHosts, c.allHosts) << c.args[0];
    EXPECT_EQ(r.options.positional, c.positional) << c.args[0];
  }
}

TEST(NetArgs, HelpWinsUnlessAfterDoubleDash) {
  // Two of these lines would be refused without the help option: one has an unknown option, the
  // other an unknown command.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--help"}, {"-h"}, {"up", "--bogus", "-h"}, {"frob", "--help"}}) {
    auto r = parse(args);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.options.command, NetCommand::help);
  }
  // After "--" the word is the command that exec is to run, so it also meets exec's need for one.
  auto r = parse({"exec", "0", "--", "--help"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.options.command, NetCommand::exec);
}

TEST(NetArgs, MalformedCommandLinesAreRefused) {
  struct Case {
    // A label of its own, since the first row has no arguments to name it by.
    const char* name;
    std::vector<std::string_view> args;
    // A part of the expected message, not all of it: "mesh" only asks that the refusal names the
    // bad value.
    std::string error;
  };
  // A row should break just the rule it is named for. 251 servers pass the 1 to 1000 range and
  // fail only the --hosts limit, and BadDelay gives --hosts so that the delay text itself is
  // refused. Where two faults meet, the row fixes which is reported: --frob=1 before the bad
  // --servers, and a malformed seed before the missing random topology.
  const Case cases[] = {
      {"Nothing", {}, "no command given (up, status, down, freeze, ...; see --help)"},
      {"UnknownCommand", {"frob"}, "unknown command 'frob' (see --help)"},
      {"UnknownOption", {"down", "--frob"}, "unknown option --frob"},
      {"UnknownOptionFirst", {"up", "--frob=1", "--servers", "0"}, "unknown option --frob=1"},
      {"MissingValue", {"up", "--servers"}, "--servers needs a value"},
      {"FlagWithValue", {"up", "--hosts=1"}, "--hosts takes no value"},
      {"ServersZero", {"up", "--servers", "0"}, "--servers must be from 1 to 1000, not '0'"},
      {"ServersTooMany", {"up", "--servers", "1001"}, "--servers must be from 1 to 1000"},
      {"ServersNotNumber", {"up", "--servers", "3x"}, "not '3x'"},
      {"BadShape", {"up", "--servers", "2", "--topology", "mesh"}, "mesh"},
      {"BadSeed",
       {"up", "--servers", "2", "--seed", "-1"},
       "--seed must be a whole number, not '-1'"},
      {"PortZero",
       {"up", "--servers", "2", "--base-port", "0"},
       "--base-port must be from 1 to 65535, not '0'"},
      {"MetricsPort",
       {"up", "--servers", "2", "--metrics-base-port", "65536"},
       "--metrics-base-port must be from 1 to 65535, not '65536'"},
      {"EmptyDir", {"status", "--dir="}, "--dir needs a value"},
      {"ConfigNoEquals",
       {"up", "--servers", "1", "--config", "k"},
       "--config must be KEY=VALUE, not 'k'"},
      {"ConfigNoKey", {"up", "--servers", "1", "--config", "=v"}, "--config must be KEY=VALUE"},
      {"BadDelay", {"up", "--servers", "1", "--hosts", "--delay", "x"}, "x"},
      {"OtherCommandsOption", {"status", "--servers", "2"}, "--servers does not belong to status"},
      {"BlockOnUp", {"up", "--servers", "2", "--block", "1"}, "--block does not belong to up"},
      {"DashesNotExec", {"status", "--", "x"}, "'--' belongs to exec"},
      {"Unexpected", {"status", "now"}, "unexpected argument 'now'"},
      {"StartNoServer", {"start"}, "start needs one server number"},
      {"LinkNoServer", {"link", "--delay", "1"}, "link needs one server number (or all)"},
      {"TwoServers", {"kill", "1", "2"}, "kill needs one server number"},
      {"AllOnlyForLink", {"kill", "all"}, "'all' is not a server number"},
      {"NegativeServer", {"freeze", "-1"}, "'-1' is not a server number"},
      {"ExecNoCommand", {"exec", "1"}, "exec needs '-- COMMAND [ARGS...]'"},
      {"ExecEmptyCommand", {"exec", "1", "--"}, "exec needs '-- COMMAND [ARGS...]'"},
      {"LinkNothing", {"link", "1"}, "link needs --delay, --loss or --block"},
      {"UpNothing", {"up"}, "up needs --servers N or --topology-file FILE"},
      {"BothTopologies",
       {"up", "--topology", "ring", "--topology-file", "f"},
       "give --topology or --topology-file, not both"},
      {"SeedNotRandom",
       {"up", "--servers", "2", "--seed", "4"},
       "--seed belongs to a random topology"},
      {"DelayWithoutHosts",
       {"up", "--servers", "2", "--delay", "5"},
       "--delay and --loss need --hosts"},
      {"MetricsWithHosts",
       {"up", "--servers", "2", "--hosts", "--metrics-base-port", "9100"},
       "--metrics-base-port does not go with --hosts"},
      {"TooManyHosts", {"up", "--servers", "251", "--hosts"}, "--hosts takes at most 250 servers"},
      {"ResolverNoAddress", {"silent-resolver"}, "silent-resolver needs an address"},
      {"TraceServer", {"trace", "3"}, "unexpected argument '3'"},
      {"TraceEmptyId", {"trace", "--id="}, "--id needs a flood id"},
      {"PictureOnUp",
       {"up", "--servers", "2", "--picture", "p"},
       "--picture does not belong to up"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": got '" << r.error << "'";
    // Any string contains an empty text, so this keeps a row with no expected message from passing
    // on a successful parse.
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
}

// The words are searched for exactly as the help prints them, placeholders included, so rewording
// an operand there means changing it here too. Their order is not checked.
TEST(NetArgs, UsageNamesEveryCommandAndOption) {
  const std::string usage(tools::netUsage());
  for (const char* word :
       {"up --servers N", "status", "down", "freeze|resume|kill|start N", "link N|all", "exec N",
        "--topology-file FILE", "--seed S", "--base-port P", "--metrics-base-port M",
        "--server-binary PATH", "--config KEY=VALUE", "--hosts", "--delay MS[+JITTER]",
        "--loss PCT", "--block HOSTS|none", "trace [--id ID] [--picture PREFIX]", "Exit status"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
