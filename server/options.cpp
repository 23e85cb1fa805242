// The command line of p2p-server.
#include "server/options.hpp"

namespace server {

Invocation parseArguments(std::span<const std::string_view> args) {
  if (args.empty()) return {};
  Invocation invocation;
  const std::string_view arg = args[0];
  if (arg == "--check-config") {
    invocation.mode = Mode::checkConfig;
  } else if (arg == "--version") {
    invocation.mode = Mode::version;
  } else if (arg == "--help" || arg == "-h") {
    invocation.mode = Mode::help;
  } else if (arg == "--log") {
    if (args.size() < 2 || args[1].empty()) return {Mode::usageError, std::string(arg)};
    invocation.logPath = std::string(args[1]);
    args = args.subspan(1);
  } else {
    return {Mode::usageError, std::string(arg)};
  }
  if (args.size() > 1) return {Mode::usageError, std::string(args[1])};
  return invocation;
}

std::string_view usageText() {
  return "usage: p2p-server [--log PATH | --check-config | --version | --help]\n"
         "\n"
         "Without arguments, runs one server of the file-search network in the working\n"
         "directory: reads ./config.json, appends its log to logfile.txt and listens on the\n"
         "configured port until it is stopped (SIGTERM or SIGINT; SIGHUP reopens the log).\n"
         "\n"
         "  --log PATH      append the log to PATH instead of logfile.txt (relative to the\n"
         "                  working directory); - writes it to standard output, which\n"
         "                  SIGHUP then leaves as it is\n"
         "  --check-config  read ./config.json and print the configuration it gives, or why it\n"
         "                  gives none; exit 0 when it can be used, 1 otherwise. Opens no log\n"
         "                  and listens on nothing.\n"
         "  --version       print the version and exit\n"
         "  --help          print this text and exit\n";
}

}  // namespace server
