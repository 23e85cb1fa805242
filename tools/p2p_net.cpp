// p2p-net: starts, lists and stops a network of servers on this machine, each server in a
// folder of its own under one directory, for trying the network out and for tests. With
// --hosts each server runs on a lab host of its own (tools/lab.hpp), whose links can be
// delayed, lossy or cut, and any server can be frozen, resumed, killed and started again.
// The command line is read by net_args; each command lives in a net_*.cpp of its own.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tools/lab.hpp"
#include "tools/net.hpp"
#include "tools/net_args.hpp"

int main(int argc, char** argv) try {
  namespace net = tools::net;
  using tools::NetCommand;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  tools::NetArgsResult parsed = tools::parseNetArgs(args);
  if (!parsed) {
    net::printErr(parsed.failure().message());
    net::writeAll(STDERR_FILENO, "Try 'p2p-net --help'.\n");
    return net::kExitUsage;
  }
  const tools::NetOptions& o = *parsed;
  if (o.command == NetCommand::help) {
    net::printOut(tools::netUsage());
    return 0;
  }
  if (o.command == NetCommand::silentResolver) {
    return tools::lab::runSilentResolver(o.positional[0]);
  }
  std::filesystem::path dir = std::filesystem::absolute(o.dir).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  switch (o.command) {
    case NetCommand::up:
      return net::runUp(o, dir);
    case NetCommand::status:
      return net::runStatus(dir);
    case NetCommand::down:
      return net::runDown(dir);
    case NetCommand::freeze:
    case NetCommand::resume:
    case NetCommand::kill:
      return net::runSignal(o, dir);
    case NetCommand::start:
      return net::runStart(o, dir);
    case NetCommand::link:
      return net::runLink(o, dir);
    case NetCommand::exec:
      return net::runExec(o, dir);
    case NetCommand::trace:
      return net::runTrace(o, dir);
    case NetCommand::silentResolver:
    case NetCommand::help:
      break;
  }
  return 0;
} catch (const std::exception& e) {
  tools::net::printErr(e.what());
  return 1;
}
