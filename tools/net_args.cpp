// p2p-net's argument parsing. Each option is a row of a table: its name, whether it takes
// a value, the commands it belongs to and how its value is read, so that every option is
// read in one place (base/args.hpp) and checked against its command in another. Each
// command is a row too: its word and whether it names a server.
#include "tools/net_args.hpp"

#include <algorithm>
#include <system_error>

#include "base/args.hpp"
#include "tools/lab.hpp"

namespace tools {
namespace {

using base::cli::parseNumber;

// Reads an option's value into the options; the error's text.
using ReadValue = std::optional<std::string> (*)(std::string_view value, NetOptions& o);

// A row's reader runs while the command line is still being parsed, when the command and the other
// options may not be known yet. It can therefore judge only its own value; whether the option fits
// the command is left to belongsTo, and whether it fits other options to upConflict.
struct OptionRule {
  std::string_view name;
  bool takesValue;
  std::string_view commands;  // the commands it belongs to, separated by spaces; "*" all
  ReadValue read;
};

// Serves both port options, with the name passed in for the message. The port is assigned only
// after the check, so a refused value leaves the caller's variable as it was.
std::optional<std::string> readPort(std::string_view name, std::string_view value, int& port) {
  auto number = parseNumber<int>(value);
  if (!number || *number < 1 || *number > 65535) {
    return std::string(name) + " must be from 1 to 65535, not '" + std::string(value) + "'";
  }
  port = *number;
  return std::nullopt;
}

// The lambdas capture nothing, which lets them convert to plain function pointers and the table be
// constexpr. What they learn goes only into the options passed in. A new option needs a row here
// and its lines in kUsage.
constexpr OptionRule kOptions[] = {
    {"--servers", true, "up",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       auto n = parseNumber<int>(value);
       // The lower limit for --hosts cannot be applied here, because --hosts may come later on the
       // command line; upConflict does it.
       if (!n || *n < 1 || *n > kMaxServers) {
         return "--servers must be from 1 to " + std::to_string(kMaxServers) + ", not '" +
                std::string(value) + "'";
       }
       o.servers = *n;
       return std::nullopt;
     }},
    {"--topology", true, "up",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       auto parsed = parseTopologyShape(value);
       if (!parsed) return parsed.failure().message();
       // Stored only when given, so upConflict can tell an explicit shape from the default and
       // refuse it together with a topology file.
       o.topology = *parsed;
       return std::nullopt;
     }},
    {"--topology-file", true, "up",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       // Only the name is kept. The file is not opened while parsing, so a missing or malformed
       // one is not noticed here.
       o.topologyFile = std::string(value);
       return std::nullopt;
     }},
    {"--seed", true, "up",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       auto seed = parseNumber<std::uint64_t>(value);
       if (!seed) return "--seed must be a whole number, not '" + std::string(value) + "'";
       o.seed = *seed;
       return std::nullopt;
     }},
    {"--base-port", true, "up",
     [](std::string_view value, NetOptions& o) {
       // Writes straight into the options, which hold the default until then; this works because
       // readPort leaves the port alone on an error.
       return readPort("--base-port", value, o.basePort);
     }},
    {"--server-binary", true, "up",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       o.serverBinary = std::string(value);
       return std::nullopt;
     }},
    {"--config", true, "up",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       std::size_t eq = value.find('=');
       // The split is at the first '=', so the value may contain more of them: "a=b=c" gives the
       // key "a" and the value "b=c". "a=" gives an empty value, while "=b" and "a" are refused.
       if (eq == 0 || eq == std::string_view::npos) {
         return "--config must be KEY=VALUE, not '" + std::string(value) + "'";
       }
       // Appended rather than assigned, so the pairs keep the order in which they are read, and a
       // repeated key is not merged here.
       o.configKeys.emplace_back(value.substr(0, eq), value.substr(eq + 1));
       return std::nullopt;
     }},
    {"--hosts", false, "up",
     [](std::string_view, NetOptions& o) -> std::optional<std::string> {
       o.hosts = true;
       return std::nullopt;
     }},
    {"--delay", true, "up link",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       // The link is a throwaway that only serves to check the text, so that a bad value is
       // reported as a command line error. The text itself is kept, and applyLinkOptions parses it
       // again into the real link.
       lab::Link check;
       if (auto error = lab::parseDelay(value, check)) return error;
       o.delay = std::string(value);
       return std::nullopt;
     }},
    {"--loss", true, "up link",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       lab::Link check;
       if (auto error = lab::parseLoss(value, check)) return error;
       o.loss = std::string(value);
       return std::nullopt;
     }},
    {"--block", true, "link",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       // Not checked here, unlike delay and loss: parseBlocked needs the number of hosts, which
       // the command line of link does not give. applyLinkOptions checks it once that number is
       // known.
       o.block = std::string(value);
       return std::nullopt;
     }},
    {"--dir", true, "*",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       // An empty value, such as a shell passes for "$DIR" when the variable is unset, is refused
       // here rather than taken as a path.
       if (value.empty()) return "--dir needs a value";
       o.dir = std::string(value);
       return std::nullopt;
     }},
    {"--id", true, "trace",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       if (value.empty()) return "--id needs a flood id";
       o.floodId = std::string(value);
       return std::nullopt;
     }},
    {"--picture", true, "trace",
     [](std::string_view value, NetOptions& o) -> std::optional<std::string> {
       if (value.empty()) return "--picture needs a file name without extension";
       o.picture = std::string(value);
       return std::nullopt;
     }},
    {"--metrics-base-port", true, "up",
     [](std::string_view value, NetOptions& o) {
       // Read into a local first, so the option is set only for a valid port; upConflict takes its
       // being set as a sign that it was given.
       int port = 0;
       auto error = readPort("--metrics-base-port", value, port);
       if (!error) o.metricsBasePort = port;
       return error;
     }},
};

// The word is compared whole, so abbreviations are not accepted. The takesServer flag decides
// between exactly one operand and none at all in parseNetArgs.
struct CommandRule {
  std::string_view word;
  NetCommand command;
  bool takesServer;  // one operand: the server (for link also "all")
};

// silent-resolver has no row because parseNetArgs handles it before this table is searched; the
// usage text does not list it either. A new command needs a row here, and its word in the option
// rows that apply to it.
constexpr CommandRule kCommands[] = {
    {"up", NetCommand::up, false},        {"status", NetCommand::status, false},
    {"down", NetCommand::down, false},    {"freeze", NetCommand::freeze, true},
    {"resume", NetCommand::resume, true}, {"kill", NetCommand::kill, true},
    {"start", NetCommand::start, true},   {"link", NetCommand::link, true},
    {"exec", NetCommand::exec, true},     {"trace", NetCommand::trace, false},
};

// Compares word by word instead of searching the text, so a command is not matched inside a longer
// word. For "up link" and "link", the first turn compares "up" and cuts the rest to "link"; the
// second finds no space, takes the whole rest and matches.
bool belongsTo(const OptionRule& rule, std::string_view command) {
  if (rule.commands == "*") return true;
  std::string_view rest = rule.commands;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    if (rest.substr(0, space) == command) return true;
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return false;
}

// The combinations of up's options that cannot go together; the first one's text.
std::optional<std::string> upConflict(const NetOptions& o) {
  if (o.topology && o.topologyFile) return "give --topology or --topology-file, not both";
  // A topology file can stand without --servers, but both together are allowed. Without the file
  // the count is required, even when a shape is given.
  if (!o.topologyFile && !o.servers) return "up needs --servers N or --topology-file FILE";
  // Also refuses a seed without --topology, since the default shape is a chain, and a seed beside
  // a topology file.
  if (o.seed && !(o.topology && o.topology->shape == Shape::random)) {
    return "--seed belongs to a random topology";
  }
  // Without --hosts the servers share the loopback address, so there is no link of their own to
  // delay or to lose packets on.
  if ((o.delay || o.loss) && !o.hosts) return "--delay and --loss need --hosts";
  // A metrics page on a lab host's loopback could not be read from this machine's own.
  if (o.metricsBasePort && o.hosts) return "--metrics-base-port does not go with --hosts";
  // A count such as 300 passes the rule of --servers itself and is refused only here. With a
  // topology file alone the number of servers is not known yet, so the check is passed over.
  if (o.hosts && o.servers && *o.servers > lab::kMaxHosts) {
    return "--hosts takes at most " + std::to_string(lab::kMaxHosts) + " servers";
  }
  return std::nullopt;
}

// The limits, the default port and the addresses are written out by hand in this text, so a change
// to kMaxServers, lab::kMaxHosts or a default has to be repeated here.
constexpr std::string_view kUsage =
    R"(Usage: p2p-net up --servers N [--topology SHAPE] [--hosts [LINK OPTIONS]] [OPTIONS]
       p2p-net up --topology-file FILE [--servers N] [--hosts ...] [OPTIONS]
       p2p-net status [--dir D]
       p2p-net down [--dir D]
       p2p-net freeze|resume|kill|start N [--dir D]
       p2p-net link N|all [--delay MS[+JITTER]] [--loss PCT] [--block HOSTS|none] [--dir D]
       p2p-net exec N [--dir D] -- COMMAND [ARGS...]
       p2p-net trace [--id ID] [--picture PREFIX] [--dir D]

Starts, lists and stops a network of servers on this machine. Each server runs in a
folder of its own, D/server-I, which holds its config.json, its logfile.txt and
output.txt (what it printed). The servers name each other 127.0.0.1 and listen on
the ports P, P+1, ...

With --hosts (as root) every server runs on a host of its own instead: a network
namespace with the address 10.77.0.I+1 on a bridge that p2p-net makes, all hosts on
port P. The servers name each other by these addresses, which exist only inside the
lab; run programs on a host with exec. The lab's resolver never answers, so a name
not in /etc/hosts never resolves there.

Commands:
  up        write the folders and configurations, start the servers, wait until
            each one listens, and print the servers with their ports and peers
  status    show the recorded servers and whether each one runs, is frozen or stopped
  down      stop the servers that up started, and no other process, and remove the
            lab (namespaces, bridge, taps, helper processes)
  freeze    stop server N with SIGSTOP; resume continues it (SIGCONT)
  kill      kill server N (SIGKILL); start starts it again in its folder and host
  link      change the link of host N (or of every host) while the lab runs
  exec      run COMMAND on host N
  trace     draw the last flood (or flood ID) from the servers' logs: which server
            asked which with what TTL, how each copy was answered, the reply bytes,
            the seconds each exchange took (as the logs stamp them) and the holders
            found; --picture PREFIX also writes PREFIX.dot, .png and .svg (Graphviz)

Options:
  --servers N            how many servers, 1 to 1000 (250 with --hosts)
  --topology SHAPE       chain (the default), ring, star (server 0 the hub),
                         random or random:DEGREE (a connected random graph in
                         which every server has at least DEGREE peers, 2 unless
                         given); every link goes both ways
  --topology-file FILE   each server's peers as lines "0: 1 2" (server 0 forwards
                         to 1, then to 2), links one way as written, '#' starting
                         a comment; servers without a line have no peers
  --seed S               the seed of a random topology (drawn when not given, and
                         printed so that the same graph can be made again)
  --base-port P          the port of server 0 (default 8001)
  --metrics-base-port M  give server I a metrics page on 127.0.0.1:M+I, which
                         status then sums up for each server (not with --hosts)
  --dir D                the network's directory (default ./p2p-net)
  --server-binary PATH   the server to run (default: p2p-server beside p2p-net,
                         else the one of its build tree, else the first one in PATH)
  --config KEY=VALUE     add the key with the text VALUE to every config.json
  --hosts                run every server on a host of its own (needs root)
  -h, --help             show this text

Link options (for up --hosts, every host; for link, the hosts named):
  --delay MS[+JITTER]    delay every packet in and out of the host by MS
                         milliseconds, varying by up to JITTER; between two hosts
                         of delay MS a round trip takes 4 x MS (0: no delay)
  --loss PCT             lose each packet in and out with PCT percent chance
  --block HOSTS|none     drop every packet between the host and these hosts
                         (indices separated by commas); link only

The servers listen on every local address, as the server always does.

Exit status: 0 on success; 1 when the command failed, and for status when a
recorded server no longer runs; 2 when the command line is wrong.
)";

}  // namespace

std::string_view netUsage() { return kUsage; }

// Works in stages that build on each other: read the options, find the command, check that the
// options belong to it, then check its operands and its own requirements. The first problem ends
// the parse with its message as an invalid_argument failure. Only the command line is judged;
// whether the directory or the server exists is not looked at.
NetArgsResult parseNetArgs(std::span<const std::string_view> args) {
  NetOptions o;
  auto fail = [](std::string message) -> NetArgsResult {
    return base::fail(std::make_error_code(std::errc::invalid_argument), {}, std::move(message));
  };
  // The hidden command by which the lab runs its resolver: "silent-resolver ADDRESS TAG".
  if (!args.empty() && args[0] == "silent-resolver") {
    o.command = NetCommand::silentResolver;
    o.positional.assign(args.begin() + 1, args.end());
    if (o.positional.empty()) return fail("silent-resolver needs an address");
    return o;
  }

  // Options may stand before the command word, as in "--dir D status", so the rules used are
  // collected and compared with the command later. Pointers are kept, so the parser has to hand
  // out references to the rows of kOptions, not to copies.
  std::vector<const OptionRule*> given;
  base::cli::ArgsResult read =
      base::cli::parseArgs(args, kOptions, [&](const OptionRule& rule, std::string_view value) {
        given.push_back(&rule);
        return rule.read(value, o);
      });
  if (!read) return fail(read.failure().message());
  // Comes before the checks of the command, so a lone --help is no error. The command then still
  // has its default value.
  if (read->help) return o;

  if (read->operands.empty()) {
    return fail("no command given (up, status, down, freeze, ...; see --help)");
  }
  const std::string_view word = read->operands.front();
  // The words after the command. "link 1 --delay 30" leaves "1" here, since the option and its
  // value have been taken out. The span points into `read`, which must outlive it.
  const std::span<const std::string_view> operands(read->operands.begin() + 1,
                                                   read->operands.end());
  auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                            [&](const CommandRule& c) { return c.word == word; });
  if (known == std::end(kCommands)) {
    return fail("unknown command '" + std::string(word) + "' (see --help)");
  }
  o.command = known->command;
  // A valid value does not help an option given to the wrong command: "down --loss 5" reads the 5
  // without complaint and is refused here.
  for (const OptionRule* rule : given) {
    if (!belongsTo(*rule, word)) {
      return fail(std::string(rule->name) + " does not belong to " + std::string(word));
    }
  }
  // The dashes separate p2p-net's own options from those of the program that exec runs, such as
  // p2p-client's --server; for other commands they have no meaning.
  if (read->dashes && o.command != NetCommand::exec) return fail("'--' belongs to exec");

  if (!known->takesServer) {
    if (!operands.empty()) return fail("unexpected argument '" + std::string(operands[0]) + "'");
  } else {
    if (operands.size() != 1) {
      return fail(std::string(word) + " needs one server number" +
                  (o.command == NetCommand::link ? " (or all)" : ""));
    }
    // For the other commands "all" falls through to the number check and is refused there. With
    // "all" the target keeps its default, so allHosts must be looked at first.
    if (o.command == NetCommand::link && operands[0] == "all") {
      o.allHosts = true;
    } else {
      auto n = parseNumber<int>(operands[0]);
      // Only negative numbers are refused. The upper bound depends on the recorded network, so
      // "freeze 7" passes here even when there are four servers; findServer reports the missing
      // one.
      if (!n || *n < 0) return fail("'" + std::string(operands[0]) + "' is not a server number");
      o.target = *n;
    }
  }
  if (o.command == NetCommand::exec) {
    // Catches both "exec 0" and "exec 0 --". "exec 0 ls" has already failed above, because without
    // the dashes "ls" counts as a second operand.
    if (read->afterDashes.empty()) return fail("exec needs '-- COMMAND [ARGS...]'");
    o.positional.assign(read->afterDashes.begin(), read->afterDashes.end());
  }
  // Tests whether the options were given, not their values, so "--delay 0" and "--block none"
  // count as changes; they are how a delay or a block is lifted.
  if (o.command == NetCommand::link && !o.delay && !o.loss && !o.block) {
    return fail("link needs --delay, --loss or --block");
  }
  // Only for up: upConflict demands --servers or a topology file, which the other commands do not
  // take, so it would refuse them all.
  if (o.command == NetCommand::up) {
    if (auto conflict = upConflict(o)) return fail(*conflict);
  }
  return o;
}

}  // namespace tools
