// p2p-loadgen's options (bench/loadgen/options.hpp): each option a row of a table, its value
// read by its own function; the command line itself is read by base/args.hpp.
#include "bench/loadgen/options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/args.hpp"

namespace loadgen {

// Scans left to right from i, cutting the text into literal pieces and placeholders. A "{n" that
// opens no placeholder stays literal: in "{nx {n}" the first closing brace gives the inner text "x
// {n", so just "{n" is kept as text and the scan resumes at "x", where it still finds the real
// {n}. Empty text gives no pieces and expands to nothing.
std::optional<Template> Template::parse(std::string_view text, std::string& error) {
  Template t;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("{n", i);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({Piece::Kind::literal, std::string(text.substr(i)), 0});
      break;
    }
    // Without a closing brace from here on, no later placeholder can be complete either, so the
    // whole rest is one literal.
    std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) {
      t.pieces_.push_back({Piece::Kind::literal, std::string(text.substr(i)), 0});
      break;
    }
    // What stands between "{n" and the brace: empty for {n}, "%10" for {n%10}, "/10" for {n/10}.
    std::string_view inner = text.substr(open + 2, close - open - 2);
    Piece piece{Piece::Kind::number, {}, 0};
    if (!inner.empty()) {
      if (inner[0] == '%') {
        piece.kind = Piece::Kind::modulo;
      } else if (inner[0] == '/') {
        piece.kind = Piece::Kind::divide;
      } else {
        // Not a placeholder after all: keep "{n" as text and go on after it.
        t.pieces_.push_back({Piece::Kind::literal, std::string(text.substr(i, open + 2 - i)), 0});
        i = open + 2;
        continue;
      }
      // The number must fill the inner text up to the brace, so {n%10x} is an error and not a
      // literal. Refusing 0 here is what lets expand() divide by k without a check.
      auto [end, ec] = std::from_chars(inner.data() + 1, inner.data() + inner.size(), piece.k);
      if (ec != std::errc() || end != inner.data() + inner.size() || piece.k == 0) {
        error = "bad placeholder {n" + std::string(inner) + "}";
        return std::nullopt;
      }
    }
    if (open > i)
      t.pieces_.push_back({Piece::Kind::literal, std::string(text.substr(i, open - i)), 0});
    t.pieces_.push_back(std::move(piece));
    i = close + 1;
  }
  return t;
}

// Walks the pieces in order: with n = 1234567, {n%1000} gives 567 and {n/1000} gives 1234. Numbers
// are not padded, so n = 1005 makes {n%1000} a plain 5. The old content of `out` is dropped first,
// so one string can serve for many requests.
void Template::expand(std::uint64_t n, std::string& out) const {
  out.clear();
  for (const Piece& p : pieces_) {
    std::uint64_t value = n;
    switch (p.kind) {
      case Piece::Kind::literal:
        out += p.text;
        // Goes on to the next piece of the loop, past the number formatting below the switch.
        continue;
      case Piece::Kind::number:
        break;
      case Piece::Kind::modulo:
        value = n % p.k;
        break;
      case Piece::Kind::divide:
        value = n / p.k;
        break;
    }
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no look.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
  }
}

// One pass that copies plain characters and looks one ahead after a backslash. Nothing is an
// error: an unknown escape such as \q, a \x without two hex digits and a lone backslash at the end
// stay in the text as written.
std::string unescape(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        // i is at the 'x', so both digits, at i + 1 and i + 2, must lie inside the text. \x41
        // becomes 'A'; \x4g stops after one digit, fails the end test and stays as text.
        if (i + 2 < in.size()) {
          unsigned value = 0;
          auto [end, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16);
          if (ec == std::errc() && end == in.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
            break;
          }
        }
        out += "\\x";
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// Tries IPv4, then IPv6, on the same zeroed storage; the port stays 0, which leaves its choice to
// the system when a socket is bound. `out` may already hold the refused address when the result is
// false, so callers must go by the result.
bool parseSource(std::string_view text, sockaddr_storage& out, std::string& error) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  const std::string host(text);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    error = "not a numeric address";
    return false;
  }
  if (!isLoopback(out)) {
    error = "only loopback source addresses are allowed";
    return false;
  }
  return true;
}

namespace {

void usage() {
  std::fputs(
      "usage: p2p-loadgen --target HOST:PORT (loopback only: 127.0.0.0/8, ::1, localhost)\n"
      "  load mode:\n"
      "    --connections C     connections in flight (default 16)\n"
      "    --threads T         threads (default: one per core allowed by the affinity mask)\n"
      "    --requests N | --duration S   measured requests, or seconds (default 3 s)\n"
      "    --warmup S          seconds of load before measuring (default 0)\n"
      "    --request TEXT | --template TEXT | --file PATH   the requests: a fixed text, a\n"
      "                        text with {n}, {n%K} or {n/K}, or one request per line\n"
      "    --start N           first request number (default 0)\n"
      "    --expect TEXT | --expect-prefix TEXT | --expect-template TEXT   reply check\n"
      "    --timeout-ms MS     time limit of one exchange (default 5000)\n"
      "    --watch-pid PID[,PID...]  processes whose CPU time is reported over the run\n"
      "    --label TEXT        copied into the result line\n"
      "    --source ADDR       connect from this loopback address (another one than the\n"
      "                        other clients' keeps their port searches apart)\n"
      "    --source-template TEXT   connect each request from the loopback address this\n"
      "                        template gives for its number (a client per address)\n"
      "  idle mode:\n"
      "    --idle K --hold S   open K connections, print 'IDLE open=...', hold them S seconds\n"
      "                        or until SIGTERM/SIGINT, then close them\n"
      "  texts take the escapes \\n \\r \\t \\\\ \\xHH\n",
      stderr);
}

// Parses HOST:PORT or [V6]:PORT with a numeric host (or "localhost"); refuses anything that
// is not a loopback address.
bool parseTarget(std::string_view text, Options& opt, std::string& error) {
  std::string host;
  std::string_view port;
  // Brackets set an IPv6 host apart from the port: "[::1]:8080" splits into "::1" and "8080".
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "target must be HOST:PORT or [V6]:PORT";
      return false;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon is the separator, so an unbracketed "::1:8080" also splits into "::1" and
    // "8080".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "target must be HOST:PORT";
      return false;
    }
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned portNumber = 0;
  // The range is checked on the wider type before the cast to 16 bits below; 70000 would otherwise
  // wrap to port 4464.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (ec != std::errc() || end != port.data() + port.size() || portNumber == 0 ||
      portNumber > 65535) {
    error = "bad port '" + std::string(port) + "'";
    return false;
  }
  // Mapped by hand, as inet_pton takes numeric addresses only; no name lookup takes place, and
  // "localhost" means IPv4.
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(portNumber));
    opt.addressLength = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    opt.addressLength = sizeof(sockaddr_in6);
  } else {
    error = "host '" + host + "' is not a numeric address";
    return false;
  }
  // Tested on the parsed bytes, not on the text, so the spelling of the address does not matter.
  if (!isLoopback(address)) {
    error = "refusing " + host + ": only loopback targets (127.0.0.0/8, ::1) are allowed";
    return false;
  }
  // The address goes into the options only after the loopback check, so a refused target does not
  // end up there.
  opt.address = address;
  opt.targetText = std::string(text);
  return true;
}

// Copies the text because strtod needs a terminated string. Something must be read and nothing may
// follow it: "1.5" is taken, "1.5s" and "" are refused. The comparison also turns down NaN, and
// `out` is overwritten even on failure.
bool parseSeconds(std::string_view text, double& out) {
  char* end = nullptr;
  std::string copy(text);
  out = std::strtod(copy.c_str(), &end);
  return end != copy.c_str() && *end == '\0' && out >= 0;
}

// What the option readers fill in. The flags record that an option was given, which its value
// cannot always tell: --request "" is a request, though its text equals the default.
struct Parsing {
  Options opt;
  bool haveTarget = false;
  bool haveRequest = false;
};

// Reads an option's value; false when it is wrong, with `error` saying why unless the
// plain "bad value" says enough.
using ReadValue = bool (*)(std::string_view value, Parsing& p, std::string& error);

// One row of the option table. The reader is a plain function pointer, so a row's lambda can
// capture nothing and reaches the options through Parsing.
struct OptionRule {
  std::string_view name;
  bool takesValue;
  ReadValue read;
};

// Leaves `out` as it was when the text is no number of type T, so a default survives a failed
// read.
template <typename T>
bool readNumber(std::string_view text, T& out) {
  auto number = base::cli::parseNumber<T>(text);
  if (number) out = *number;
  return number.has_value();
}

// A template given as text, for --template and --expect-template.
bool readTemplate(std::string_view value, Template& out, std::string& error) {
  // Escapes are resolved before placeholders are looked for, so a brace written as \x7b can open
  // one. The unescaped string is a temporary; the template outlives it because its pieces own
  // copies of their text.
  auto t = Template::parse(unescape(value), error);
  if (t) out = std::move(*t);
  return t.has_value();
}

// Rows that refuse 0 do so where 0 in Options means "not given", as for --requests, --duration and
// --idle, or where it makes no sense. --threads lets 0 through, as it stands for the default.
// Where several options set one field, such as the request source or the reply check, the last on
// the command line decides.
constexpr OptionRule kOptions[] = {
    {"--target", true,
     [](std::string_view value, Parsing& p, std::string& error) {
       return p.haveTarget = parseTarget(value, p.opt, error);
     }},
    {"--connections", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return readNumber(value, p.opt.connections) && p.opt.connections > 0;
     }},
    {"--threads", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return readNumber(value, p.opt.threads);
     }},
    {"--requests", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return readNumber(value, p.opt.count) && p.opt.count > 0;
     }},
    {"--duration", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return parseSeconds(value, p.opt.duration) && p.opt.duration > 0;
     }},
    {"--warmup", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return parseSeconds(value, p.opt.warmup);
     }},
    {"--start", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return readNumber(value, p.opt.start);
     }},
    {"--request", true,
     [](std::string_view value, Parsing& p, std::string&) {
       p.opt.source = Source::fixed;
       p.opt.request = unescape(value);
       p.haveRequest = true;
       return true;
     }},
    {"--template", true,
     [](std::string_view value, Parsing& p, std::string& error) {
       p.opt.source = Source::pattern;
       p.haveRequest = true;
       return readTemplate(value, p.opt.requestTemplate, error);
     }},
    {"--file", true,
     [](std::string_view value, Parsing& p, std::string& error) {
       p.opt.source = Source::file;
       p.haveRequest = true;
       std::ifstream in{std::string(value)};
       if (!in) {
         error = "cannot read " + std::string(value);
         return false;
       }
       // Lines are stored as read, without their newline and with no escapes resolved. A blank
       // line counts as a request too, so only a file without any line is refused below.
       for (std::string line; std::getline(in, line);) p.opt.lines.push_back(line);
       if (p.opt.lines.empty()) {
         error = std::string(value) + " holds no request";
         return false;
       }
       return true;
     }},
    {"--expect", true,
     [](std::string_view value, Parsing& p, std::string&) {
       p.opt.check = Check::exact;
       p.opt.expect = unescape(value);
       return true;
     }},
    {"--expect-prefix", true,
     [](std::string_view value, Parsing& p, std::string&) {
       p.opt.check = Check::prefix;
       p.opt.expect = unescape(value);
       return true;
     }},
    {"--expect-template", true,
     [](std::string_view value, Parsing& p, std::string& error) {
       p.opt.check = Check::pattern;
       return readTemplate(value, p.opt.expectTemplate, error);
     }},
    {"--timeout-ms", true,
     [](std::string_view value, Parsing& p, std::string&) {
       // Starts at 0 so that the assignment below has a defined value even when the text is no
       // number.
       long ms = 0;
       bool ok = readNumber(value, ms) && ms > 0;
       p.opt.timeout = std::chrono::milliseconds(ms);
       return ok;
     }},
    {"--idle", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return readNumber(value, p.opt.idle) && p.opt.idle > 0;
     }},
    {"--hold", true,
     [](std::string_view value, Parsing& p, std::string&) {
       return parseSeconds(value, p.opt.hold);
     }},
    {"--watch-pid", true,
     [](std::string_view value, Parsing& p, std::string&) {
       bool ok = true;
       std::string_view rest = value;
       // Takes one number per turn: "12,34" gives 12 and leaves "34", which has no comma, so
       // substr takes it whole and the rest becomes empty. Repeating the option adds to the list.
       while (ok && !rest.empty()) {
         std::size_t comma = rest.find(',');
         pid_t pid = 0;
         ok = readNumber(rest.substr(0, comma), pid) && pid > 0;
         p.opt.watch.push_back(pid);
         rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
       }
       return ok;
     }},
    {"--source", true,
     [](std::string_view value, Parsing& p, std::string& error) {
       // Read into a local first, so bindAddress is set only by an address that passed the
       // loopback check.
       sockaddr_storage source{};
       if (!parseSource(value, source, error)) return false;
       p.opt.bindAddress = source;
       return true;
     }},
    {"--source-template", true,
     [](std::string_view value, Parsing& p, std::string& error) {
       // Checks the template's syntax alone; the addresses it gives depend on the request number
       // and are not looked at here.
       return readTemplate(value, p.opt.sourceTemplate.emplace(), error);
     }},
    {"--label", true,
     [](std::string_view value, Parsing& p, std::string&) {
       p.opt.label = std::string(value);
       return true;
     }},
};

}  // namespace

// Runs the table over the arguments, then checks what no single reader can see: missing options
// and combinations that exclude each other. Defaults come last, once it is known what was given.
std::optional<Options> parseOptions(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Parsing p;
  base::cli::ArgsResult read = base::cli::parseArgs(
      args, kOptions,
      [&](const OptionRule& rule, std::string_view value) -> std::optional<std::string> {
        std::string error;
        if (rule.read(value, p, error)) return std::nullopt;
        return std::string(rule.name) + " " + std::string(value) + ": " +
               (error.empty() ? "bad value" : error);
      });
  // Comes before the checks for required options, so --help works without a target.
  if (read && read->help) {
    usage();
    std::exit(0);
  }
  // Every argument is an option with its value: a lone word or "--" is an unknown option.
  if (read && (!read->operands.empty() || read->dashes)) {
    std::string unknown =
        "unknown option " +
        std::string(read->operands.empty() ? std::string_view("--") : read->operands[0]);
    // Made into a failure of the parser's own kind, so the branch below prints it and adds the
    // usage as for other unknown options.
    read = base::fail(base::cli::ArgError::unknownOption, {}, std::move(unknown));
  }
  if (!read) {
    std::fprintf(stderr, "p2p-loadgen: %s\n", read.failure().message().c_str());
    if (read.error() == base::cli::ArgError::unknownOption) usage();
    return std::nullopt;
  }
  Options& opt = p.opt;
  // Must precede the address family checks, which would otherwise compare against an empty
  // address.
  if (!p.haveTarget) {
    usage();
    return std::nullopt;
  }
  if (opt.idle == 0 && !p.haveRequest) {
    std::fputs("p2p-loadgen: give --request, --template or --file\n", stderr);
    return std::nullopt;
  }
  if (opt.sourceTemplate && (opt.bindAddress || opt.address.ss_family != AF_INET)) {
    std::fputs("p2p-loadgen: --source-template takes an IPv4 target and no --source\n", stderr);
    return std::nullopt;
  }
  // A socket belongs to one family and cannot bind to an IPv4 address and connect to an IPv6 one,
  // or the reverse.
  if (opt.bindAddress && opt.bindAddress->ss_family != opt.address.ss_family) {
    std::fputs("p2p-loadgen: --source and --target must be of the same address family\n", stderr);
    return std::nullopt;
  }
  if (opt.count > 0 && opt.duration > 0) {
    std::fputs("p2p-loadgen: give --requests or --duration, not both\n", stderr);
    return std::nullopt;
  }
  // Without a limit, a request file sets the count by its length, so 200 lines mean 200 requests;
  // other sources run for 3 seconds.
  if (opt.count == 0 && opt.duration == 0) {
    if (opt.source == Source::file) {
      opt.count = opt.lines.size();
    } else {
      opt.duration = 3;
    }
  }
  return opt;
}

}  // namespace loadgen
