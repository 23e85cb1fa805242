// p2p-client: sends one request to a server and prints the reply exactly as it came. The
// exchange is the one servers use among themselves; the process log is never opened here,
// so the exchange logs nothing.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/communication.hpp"
#include "query/peer_client.hpp"
#include "tools/client_args.hpp"

namespace {

// Also the status when the reply or the help text cannot be written to standard output.
constexpr int kExitExchangeFailed = 1;
constexpr int kExitUsage = 2;

// Loops because write may take only part of the text. An interrupted call is repeated; on any
// other failure the rest is dropped, as there is nowhere left to report it.
void writeErr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes all of `text` to standard output; false when it could not.
bool writeOut(std::string_view text) {
  // An empty text skips the loop and counts as written, so an empty reply still ends in exit
  // status 0.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// What the exchange throws is caught where it ends; anything else thrown here (memory or the
// event loop's descriptors running out) ends the program with its message, not an abort.
int main(int argc, char** argv) try {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  tools::ClientArgsResult parsed = tools::parseClientArgs(args);
  if (!parsed) {
    writeErr("p2p-client: " + parsed.failure().message() + "\nTry 'p2p-client --help'.\n");
    return kExitUsage;
  }
  const tools::ClientCommand& command = *parsed;
  if (command.action == tools::ClientAction::showHelp) {
    return writeOut(tools::clientUsage()) ? 0 : kExitExchangeFailed;
  }

  query::PeerClient client;
  asio::io_context io;
  std::optional<query::ExchangeResult> result;
  std::string internalError;
  auto exchange = client.send(command.server, command.request);
  asio::co_spawn(io, std::move(exchange),
                 [&](const std::exception_ptr& failure, query::ExchangeResult outcome) {
                   if (!failure) {
                     result = std::move(outcome);
                     return;
                   }
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     internalError = e.what();
                   } catch (...) {
                     internalError = "unknown failure";
                   }
                 });
  io.run();

  if (!result) {
    writeErr("p2p-client: exchange with " + command.server + " failed: " + internalError + "\n");
    return kExitExchangeFailed;
  }
  if (result->error) {
    writeErr("p2p-client: no reply from " + command.server + ": " + result->error.message() + "\n");
    return kExitExchangeFailed;
  }
  if (!writeOut(result->reply)) {
    writeErr(std::string("p2p-client: cannot write the reply: ") + std::strerror(errno) + "\n");
    return kExitExchangeFailed;
  }
  return 0;
} catch (const std::exception& e) {
  writeErr("p2p-client: ");
  writeErr(e.what());
  writeErr("\n");
  return kExitExchangeFailed;
}
