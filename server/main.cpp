// p2p-server: one server of the file-search network. Without arguments it runs in the
// working directory that holds its config.json; the options are for an operator.
#include <unistd.h>

#include <string_view>
#include <vector>

#include "server/options.hpp"
#include "server/startup.hpp"

namespace {

void writeText(int fd, std::string_view text) {
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const server::Invocation invocation = server::parseArguments(args);
  switch (invocation.mode) {
    case server::Mode::serve:
      return server::runServer();
    case server::Mode::checkConfig:
      return server::checkConfig();
    case server::Mode::version:
      writeText(STDOUT_FILENO, "p2p-server " P2P_VERSION "\n");
      return 0;
    case server::Mode::help:
      writeText(STDOUT_FILENO, server::usageText());
      return 0;
    case server::Mode::usageError:
      writeText(STDERR_FILENO, "p2p-server: unknown argument '" + invocation.unknown + "'\n");
      writeText(STDERR_FILENO, server::usageText());
      return 2;
  }
  return 2;
}
