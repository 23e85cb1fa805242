// p2p-server: one server of the file-search network. Without arguments it runs in the
// working directory that holds its config.json; the options are for an operator.
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "server/backup.hpp"
#include "server/build_info.hpp"
#include "server/options.hpp"
#include "server/startup.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const server::Invocation invocation = server::parseArguments(args);
  switch (invocation.mode) {
    case server::Mode::serve:
      return server::runServer(invocation);
    case server::Mode::checkConfig:
      return server::checkConfig(invocation);
    case server::Mode::backup:
      return server::backupStore(invocation);
    case server::Mode::version:
      base::printOut({"p2p-server " P2P_VERSION " (commit ", server::buildRevision(), ")\n"});
      return 0;
    case server::Mode::help:
      base::printOut({server::helpText()});
      return 0;
    case server::Mode::usageError:
      base::printErr({"p2p-server: ", invocation.problem, "\n"});
      base::printErr({server::usageText()});
      return 2;
  }
  return 2;
}
