// p2p-loadgen's options: the target, the load (connections, threads, a count or a
// duration), where the requests come from and how each reply is checked, or the idle mode's
// connections; read from the command line through base/args.hpp.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

// A text with the placeholders {n}, {n%K} and {n/K}, replaced by the request number.
class Template {
 public:
  Template() = default;
  // The template of `text`; nothing, with `error` set, for a placeholder {n%K} or {n/K}
  // whose K is not a whole number above 0.
  static std::optional<Template> parse(std::string_view text, std::string& error);

  // Replaces `out` with the text for request number `n`.
  void expand(std::uint64_t n, std::string& out) const;

 private:
  struct Piece {
    enum class Kind { literal, number, modulo, divide } kind;
    std::string text;
    std::uint64_t k;
  };
  std::vector<Piece> pieces_;
};

// Turns the escapes \n, \r, \t, \\ and \xHH of a command-line text into their bytes.
std::string unescape(std::string_view in);

enum class Source { fixed, pattern, file };
enum class Check { none, exact, prefix, pattern };

struct Options {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::string targetText;
  unsigned threads = 0;  // 0: one per allowed core
  unsigned connections = 16;
  std::uint64_t count = 0;
  double duration = 0;
  double warmup = 0;
  std::uint64_t start = 0;
  Source source = Source::fixed;
  std::string request;
  Template requestTemplate;
  std::vector<std::string> lines;
  Check check = Check::none;
  std::string expect;
  Template expectTemplate;
  std::chrono::milliseconds timeout{5000};
  std::uint64_t idle = 0;
  double hold = 0;
  std::vector<pid_t> watch;
  std::string label;
  std::optional<sockaddr_storage> bindAddress;  // local address to connect from
  std::optional<Template> sourceTemplate;       // or each request's, from its number
};

// Whether `address` is on loopback: 127.0.0.0/8 or ::1.
bool isLoopback(const sockaddr_storage& address);

// The loopback address `text` names, as --source takes it; false, with `error` set, for
// another text.
bool parseSource(std::string_view text, sockaddr_storage& out, std::string& error);

// The options of the command line `argv`. Prints the usage and exits with 0 on --help;
// on an error prints it (with the usage where it helps) and returns nothing.
std::optional<Options> parseOptions(int argc, char** argv);

}  // namespace loadgen
