// The command line of p2p-net: turns its arguments into the command to run and its
// options, or into a usage error that names what is wrong. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tools/topology.hpp"

namespace tools {

inline constexpr int kDefaultBasePort = 8001;
inline constexpr std::string_view kDefaultNetDir = "./p2p-net";

enum class NetCommand {
  up,
  status,
  down,
  freeze,
  resume,
  kill,
  start,
  link,
  exec,
  trace,
  silentResolver,
  help
};

struct NetOptions {
  NetCommand command = NetCommand::help;
  std::optional<int> servers;
  std::optional<TopologyShape> topology;
  std::optional<std::string> topologyFile;
  std::optional<std::uint64_t> seed;
  int basePort = kDefaultBasePort;
  std::string dir = std::string(kDefaultNetDir);
  std::optional<std::string> serverBinary;
  std::optional<int> metricsBasePort;
  std::vector<std::pair<std::string, std::string>> configKeys;
  bool hosts = false;
  std::optional<std::string> delay;  // checked, applied to each host's link later
  std::optional<std::string> loss;
  std::optional<std::string> block;     // checked against the lab's hosts only then
  std::optional<int> target;            // the server of freeze, resume, kill, start, link and exec
  bool allHosts = false;                // link all
  std::vector<std::string> positional;  // the rest: exec's command, the resolver's address
  std::optional<std::string> floodId;   // trace: the flood to draw (else the last one)
  std::optional<std::string> picture;   // trace: PREFIX of the .dot, .png and .svg to write
};

// The options, or why there are none: std::errc::invalid_argument with one line saying
// what is wrong as the reason.
using NetArgsResult = base::Result<NetOptions>;

// Parses the arguments that follow the program name. The first operand is the command;
// options may stand anywhere before "--", which only exec takes (its command follows it).
// Fails on an unknown command or option, an option of another command, a value out of
// range, a server number missing or not a number, and combinations that cannot go
// together (--topology with --topology-file, --seed without a random topology, link
// options for up without --hosts, ...). --help before "--" gives the help command and no
// error. The hidden command "silent-resolver ADDRESS ..." is how the lab runs its resolver.
NetArgsResult parseNetArgs(std::span<const std::string_view> args);

// The text of --help, ending with a newline.
std::string_view netUsage();

}  // namespace tools
