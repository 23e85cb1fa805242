// p2p-loadgen: a closed-loop load generator for servers that answer one request per
// connection, on loopback only. Each of its threads (one per core it is allowed to run on)
// keeps its share of the connections in flight: connect, one write of the request, read to
// the end of the stream, close, and straight away the next one. It runs for a count of
// requests or a duration after a warm-up, checks every reply, and prints one key=value line
// ("RESULT ...") for scripts and one line for people. A second mode opens idle connections
// and holds them until it is told to stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Above this share of its threads' time the generator is the bottleneck, not the target.
constexpr double kSaturationPercent = 90.0;
// Connections that one idle-mode thread has connecting at once.
constexpr std::size_t kIdleConnectWindow = 512;
// An idle hold never outlasts this, whatever was asked: the tool always stops by itself.
constexpr double kIdleHoldMaxSeconds = 600.0;
// A count-mode run gives up after this long.
constexpr double kCountModeMaxSeconds = 1800.0;

using base::UniqueFd;

// ---------------------------------------------------------------------------------------
// Request and reply texts

// A text with the placeholders {n}, {n%K} and {n/K}, replaced by the request number.
class Template {
 public:
  Template() = default;
  // Cuts the text into literal pieces and placeholders, which expand() later joins. "id {n%3}!"
  // gives the literal "id ", a modulo piece with k = 3 and the literal "!"; request 7 then reads
  // "id 1!". A placeholder whose number is missing, malformed or 0 sets `error` and gives nothing.
  static std::optional<Template> parse(std::string_view text, std::string& error) {
    Template t;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t open = text.find("{n", i);
      if (open == std::string_view::npos) {
        t.pieces_.push_back({Piece::Kind::literal, std::string(text.substr(i)), 0});
        break;
      }
      std::size_t close = text.find('}', open);
      if (close == std::string_view::npos) {
        t.pieces_.push_back({Piece::Kind::literal, std::string(text.substr(i)), 0});
        break;
      }
      // The 2 is the length of "{n": for "{n%10}" `inner` is "%10", and for plain "{n}" it is
      // empty, which leaves the kind at number.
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
          // Goes on right after "{n", not after the brace found, so that a placeholder inside is
          // still seen: "{no{n}}" gives "{no4}" for request 4.
          i = open + 2;
          continue;
        }
        auto [end, ec] = std::from_chars(inner.data() + 1, inner.data() + inner.size(), piece.k);
        // What follows the sign must be digits to the end, so "{n%3x}" is refused, and k = 0 is
        // refused because expand() divides by it.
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

  // Replaces `out` with the text for request number `n`.
  void expand(std::uint64_t n, std::string& out) const {
    out.clear();
    for (const Piece& p : pieces_) {
      std::uint64_t value = n;
      switch (p.kind) {
        case Piece::Kind::literal:
          out += p.text;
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
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
      out.append(digits, end);
    }
  }

 private:
  struct Piece {
    enum class Kind { literal, number, modulo, divide } kind;
    std::string text;
    std::uint64_t k;
  };
  std::vector<Piece> pieces_;
};

// Turns the escapes \n, \r, \t, \\ and \xHH of a command-line text into their bytes.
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
        // Two more characters must follow the x: "\x41" gives "A". With fewer than two hex digits,
        // as in "\x4" or "\xzz", the text "\x" is kept and the characters after it are copied as
        // they are.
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

// ---------------------------------------------------------------------------------------
// Options

enum class Source { fixed, pattern, file };
enum class Check { none, exact, prefix, pattern };

// Filled by parseOptions() and then read without locks by the threads of runLoad(), so nothing in
// it may change once they run.
struct Options {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::string targetText;
  unsigned threads = 0;  // 0: one per allowed core
  unsigned connections = 16;
  // After parseOptions() exactly one of `count` and `duration` is above 0, and runLoad() picks its
  // mode by `count`.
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
};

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
      "  idle mode:\n"
      "    --idle K --hold S   open K connections, print 'IDLE open=...', hold them S seconds\n"
      "                        or until SIGTERM/SIGINT, then close them\n"
      "  texts take the escapes \\n \\r \\t \\\\ \\xHH\n",
      stderr);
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

// Parses HOST:PORT or [V6]:PORT with a numeric host (or "localhost"); refuses anything that
// is not a loopback address.
bool parseTarget(std::string_view text, Options& opt, std::string& error) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "target must be HOST:PORT or [V6]:PORT";
      return false;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon splits host and port, so an IPv6 address without brackets works as well:
    // "::1:8080" gives the host "::1" and the port 8080.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "target must be HOST:PORT";
      return false;
    }
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned portNumber = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (ec != std::errc() || end != port.data() + port.size() || portNumber == 0 ||
      portNumber > 65535) {
    error = "bad port '" + std::string(port) + "'";
    return false;
  }
  // Mapped by hand since inet_pton() knows no names. It stands for the IPv4 loopback, so a target
  // that listens on ::1 alone must be given as [::1]:PORT.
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
  if (!isLoopback(address)) {
    error = "refusing " + host + ": only loopback targets (127.0.0.0/8, ::1) are allowed";
    return false;
  }
  opt.address = address;
  opt.targetText = std::string(text);
  return true;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  // from_chars() skips no blanks and takes no plus sign, and the end must be reached, so " 5",
  // "+5" and "5x" are refused, as is a number too large for T.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseSeconds(std::string_view text, double& out) {
  char* end = nullptr;
  // strtod() needs a terminated string, which a view does not promise. Of the tests below, the
  // first refuses a text without a number, the second trailing characters as in "3s", and the last
  // a negative number or NaN, which compares false.
  std::string copy(text);
  out = std::strtod(copy.c_str(), &end);
  return end != copy.c_str() && *end == '\0' && out >= 0;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  bool haveTarget = false;
  bool haveRequest = false;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      usage();
      std::exit(0);
    }
    // The options after --help take a value, so this check comes before the names are compared; an
    // unknown option in the last place is therefore reported as lacking a value.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "p2p-loadgen: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    std::string_view value = argv[++i];
    bool ok = true;
    if (name == "--target") {
      ok = haveTarget = parseTarget(value, opt, error);
    } else if (name == "--connections") {
      ok = parseNumber(value, opt.connections) && opt.connections > 0;
    } else if (name == "--threads") {
      ok = parseNumber(value, opt.threads);
    } else if (name == "--requests") {
      ok = parseNumber(value, opt.count) && opt.count > 0;
    } else if (name == "--duration") {
      ok = parseSeconds(value, opt.duration) && opt.duration > 0;
    } else if (name == "--warmup") {
      ok = parseSeconds(value, opt.warmup);
    } else if (name == "--start") {
      ok = parseNumber(value, opt.start);
    } else if (name == "--request") {
      opt.source = Source::fixed;
      opt.request = unescape(value);
      haveRequest = true;
    } else if (name == "--template") {
      opt.source = Source::pattern;
      auto t = Template::parse(unescape(value), error);
      ok = t.has_value();
      if (ok) opt.requestTemplate = std::move(*t);
      haveRequest = true;
    } else if (name == "--file") {
      opt.source = Source::file;
      std::ifstream in{std::string(value)};
      if (!in) {
        error = "cannot read " + std::string(value);
        ok = false;
      }
      // getline() drops the line end and it is not put back, so a request from a file goes out
      // without one; an empty line becomes an empty request.
      for (std::string line; ok && std::getline(in, line);) opt.lines.push_back(line);
      if (ok && opt.lines.empty()) {
        error = std::string(value) + " holds no request";
        ok = false;
      }
      haveRequest = true;
    } else if (name == "--expect") {
      opt.check = Check::exact;
      opt.expect = unescape(value);
    } else if (name == "--expect-prefix") {
      opt.check = Check::prefix;
      opt.expect = unescape(value);
    } else if (name == "--expect-template") {
      opt.check = Check::pattern;
      auto t = Template::parse(unescape(value), error);
      ok = t.has_value();
      if (ok) opt.expectTemplate = std::move(*t);
    } else if (name == "--timeout-ms") {
      long ms = 0;
      ok = parseNumber(value, ms) && ms > 0;
      opt.timeout = std::chrono::milliseconds(ms);
    } else if (name == "--idle") {
      ok = parseNumber(value, opt.idle) && opt.idle > 0;
    } else if (name == "--hold") {
      ok = parseSeconds(value, opt.hold);
    } else if (name == "--watch-pid") {
      std::string_view rest = value;
      // Takes one PID per turn: "12,34" reads 12, then 34. The loop ends when nothing is left
      // after a comma, so "12," is accepted, while "12,,34" fails on the empty piece.
      while (ok && !rest.empty()) {
        std::size_t comma = rest.find(',');
        pid_t pid = 0;
        ok = parseNumber(rest.substr(0, comma), pid) && pid > 0;
        opt.watch.push_back(pid);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (name == "--source") {
      sockaddr_storage source{};
      auto* v4 = reinterpret_cast<sockaddr_in*>(&source);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&source);
      std::string host(value);
      if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
      } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
      } else {
        error = "not a numeric address";
        ok = false;
      }
      if (ok && !isLoopback(source)) {
        error = "only loopback source addresses are allowed";
        ok = false;
      }
      opt.bindAddress = source;
    } else if (name == "--label") {
      opt.label = std::string(value);
    } else {
      std::fprintf(stderr, "p2p-loadgen: unknown option %s\n", argv[i - 1]);
      usage();
      return std::nullopt;
    }
    if (!ok) {
      std::fprintf(stderr, "p2p-loadgen: %s %s: %s\n", argv[i - 1], argv[i],
                   error.empty() ? "bad value" : error.c_str());
      return std::nullopt;
    }
  }
  if (!haveTarget) {
    usage();
    return std::nullopt;
  }
  if (opt.idle == 0 && !haveRequest) {
    std::fputs("p2p-loadgen: give --request, --template or --file\n", stderr);
    return std::nullopt;
  }
  if (opt.bindAddress && opt.bindAddress->ss_family != opt.address.ss_family) {
    std::fputs("p2p-loadgen: --source and --target must be of the same address family\n", stderr);
    return std::nullopt;
  }
  if (opt.count > 0 && opt.duration > 0) {
    std::fputs("p2p-loadgen: give --requests or --duration, not both\n", stderr);
    return std::nullopt;
  }
  if (opt.count == 0 && opt.duration == 0) {
    if (opt.source == Source::file) {
      opt.count = opt.lines.size();
    } else {
      opt.duration = 3;
    }
  }
  return opt;
}

// ---------------------------------------------------------------------------------------
// Measurements

// Latency histogram in nanoseconds: 32 linear steps per power of two, so a bucket is at
// most about 3% wide.
class Histogram {
 public:
  static constexpr int kSubBits = 5;
  static constexpr std::size_t kSub = std::size_t{1} << kSubBits;

  // 60 groups of 32 buckets, 1920 in all: one group for the values below 32 and one for each
  // highest set bit from 5 to 63. The largest 64-bit value lands in bucket 1919, so record() needs
  // no range check.
  Histogram() : counts_((64 - kSubBits + 1) * kSub, 0) {}

  void record(std::uint64_t ns) {
    ++counts_[bucketOf(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }

  void merge(const Histogram& other) {
    // Both sides have the same number of buckets, as the constructor fixes it, so the counts add
    // up index by index and the quantiles of the sum are as exact as those of one histogram.
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }

  std::uint64_t total() const { return total_; }

  // The samples in buckets that start at or above `ns`.
  std::uint64_t countFrom(std::uint64_t ns) const {
    std::uint64_t count = 0;
    for (std::size_t b = bucketOf(ns); b < counts_.size(); ++b) count += counts_[b];
    return count;
  }
  std::uint64_t max() const { return max_; }

  // The value below which the fraction `q` of the samples lie (the middle of its bucket).
  std::uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    // The rank of the sample looked for: with 200 samples and q = 0.5 the walk stops in the bucket
    // that holds the 100th smallest. The minimum of 1 keeps a small q from stopping at an empty
    // first bucket.
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (rank < 1) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      // The middle of a bucket can lie above the largest sample: a single sample of 993 falls into
      // the bucket from 992 to 1007, whose middle is 1000, and the cap gives 993.
      if (seen >= rank) return std::min(middleOf(b), max_);
    }
    return max_;
  }

 private:
  // Values below 32 have a bucket each. Above, k is the highest set bit and the 5 bits below it
  // choose the step: 1000 has k = 9, 1000 >> 4 is 62, the low 5 bits of that are 30, and the
  // bucket is 5 * 32 + 30 = 190.
  static std::size_t bucketOf(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    int k = 63 - std::countl_zero(v);
    std::uint64_t sub = (v >> (k - kSubBits)) & (kSub - 1);
    return static_cast<std::size_t>(k - kSubBits + 1) * kSub + static_cast<std::size_t>(sub);
  }
  // The inverse of bucketOf(), up to the width of a bucket: 190 gives k = 9 and sub = 30, so the
  // bucket starts at 62 << 4 = 992 and, being 16 wide, has its middle at 1000.
  static std::uint64_t middleOf(std::size_t b) {
    if (b < kSub) return b;
    std::size_t k = b / kSub + kSubBits - 1;
    std::uint64_t sub = b % kSub;
    std::uint64_t low = (kSub + sub) << (k - kSubBits);
    return low + ((std::uint64_t{1} << (k - kSubBits)) >> 1);
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

// The order matters: Stats::errors and kErrorNames are indexed by the enum's value, so a new kind
// needs its name in the same place and a higher kErrorKinds.
enum class ErrorKind { connect, reset, timeout, mismatch, other };
constexpr std::size_t kErrorKinds = 5;
constexpr std::array<const char*, kErrorKinds> kErrorNames = {"connect", "reset", "timeout",
                                                              "mismatch", "other"};

// Each Worker fills its own without a lock, and runLoad() adds them up after joining the threads.
struct Stats {
  std::uint64_t completed = 0;
  std::array<std::uint64_t, kErrorKinds> errors{};
  Histogram latency;
  std::string firstMismatch;
};

double cpuSecondsOfSelf() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// utime + stime of the processes, all their threads included, in seconds; a process that
// has gone counts as 0.
double cpuSecondsOf(const std::vector<pid_t>& pids) {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  double total = 0;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last ")". A file that could not be opened leaves `stat` empty, and the
    // process is skipped.
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // Fields after the command name start with the state, field 3; utime and stime are
    // fields 14 and 15.
    std::vector<std::string_view> fields;
    std::string_view rest(stat);
    rest.remove_prefix(paren + 2);
    // fields[0] is field 3, so fields 14 and 15 are at 11 and 12, and the split can stop after 13
    // pieces.
    while (!rest.empty() && fields.size() < 13) {
      std::size_t space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (fields.size() < 13) continue;
    unsigned long long utime = 0, stime = 0;
    if (!parseNumber(fields[11], utime) || !parseNumber(fields[12], stime)) continue;
    total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return total;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  // An empty list would make `t % cpus.size()` in runLoad() divide by zero, hence CPU 0 as the
  // fallback.
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

void pinTo(std::thread& thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
}

// A non-blocking socket for the target, bound to the source address when one is given;
// the port is still chosen at connect time, against the whole address pair.
UniqueFd openSocket(const Options& opt) {
  UniqueFd fd(::socket(opt.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd && opt.bindAddress) {
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    socklen_t length =
        opt.bindAddress->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*opt.bindAddress), length) != 0)
      fd.reset();
  }
  return fd;
}

// ---------------------------------------------------------------------------------------
// Load mode

enum class Phase : int { warmup, measuring, stopping };

struct Shared {
  const Options& opt;
  // Counts warm-up requests too, so no two exchanges of a run have the same number.
  std::atomic<std::uint64_t> nextNumber;
  // May end above the count: a slot that finds the quota used up has added 1 as well.
  std::atomic<std::uint64_t> measuredIssued{0};
  // Counts failures as well as good replies, so that a count-mode run can end even when the target
  // refuses connections.
  std::atomic<std::uint64_t> measuredDone{0};
  std::atomic<Phase> phase{Phase::warmup};
};

// A single-threaded state machine over its slots. A slot goes from issue() through connecting,
// writing and reading to complete() or fail(), which release the connection with finish() and
// start the next exchange or, after an immediate failure, a short backoff. scan() takes care of
// what brings no event: timeouts and the end of a backoff.
class Worker {
 public:
  Worker(Shared& shared, unsigned connections) : shared_(shared), slots_(connections) {}

  Stats& stats() { return stats_; }

  // Runs until the phase becomes stopping or, in count mode, until its slots have nothing
  // left to do.
  void run() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < slots_.size(); ++i) issue(i);
    std::array<epoll_event, 256> events;
    auto lastScan = Clock::now();
    while (shared_.phase.load(std::memory_order_acquire) != Phase::stopping) {
      // The 2 ms limit matters when no event comes: it lets the loop see a change of phase, run
      // scan() for timeouts and backoffs, and notice the end of a count-mode run.
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 2);
      for (int e = 0; e < n; ++e) {
        std::uint64_t data = events[static_cast<std::size_t>(e)].data.u64;
        std::size_t index = static_cast<std::size_t>(data & 0xffffffffu);
        // The slot index is in the low half of the tag and the exchange's generation in the high
        // half. An event left over from an earlier exchange has another generation and is dropped,
        // or it would act on the slot's new connection.
        if (index >= slots_.size() || slots_[index].generation != (data >> 32)) continue;
        onEvent(index, events[static_cast<std::size_t>(e)].events);
      }
      auto now = Clock::now();
      if (n == 0 || now - lastScan > std::chrono::milliseconds(2)) {
        lastScan = now;
        scan(now);
        // `active_` at 0 is not enough, as slots may be in backoff while requests remain; nor is
        // the count alone, as the last requests may still be in flight.
        if (shared_.opt.count > 0 && active_ == 0 &&
            shared_.measuredIssued.load(std::memory_order_relaxed) >= shared_.opt.count)
          break;
      }
    }
  }

 private:
  enum class State { idle, backoff, connecting, writing, reading };

  struct Slot {
    UniqueFd fd;
    State state = State::idle;
    std::uint32_t generation = 0;
    std::uint64_t number = 0;
    // Fixed when the exchange is issued: one begun in the warm-up stays out of the figures even if
    // its reply comes later.
    bool measured = false;
    // The start of the exchange or, in the backoff state, of the wait; scan() reads it both ways.
    Clock::time_point started;
    std::string request;
    std::size_t written = 0;
    std::string expected;
    std::string reply;  // the first bytes of the reply, enough to check it
    std::size_t replyBytes = 0;
  };

  const std::string& requestFor(std::uint64_t n, std::string& scratch) const {
    const Options& opt = shared_.opt;
    switch (opt.source) {
      case Source::fixed:
        return opt.request;
      case Source::pattern:
        opt.requestTemplate.expand(n, scratch);
        return scratch;
      case Source::file:
        break;
    }
    return opt.lines[n % opt.lines.size()];
  }

  // Starts the next exchange on a slot, unless the run is over for it.
  void issue(std::size_t index) {
    Slot& s = slots_[index];
    Phase phase = shared_.phase.load(std::memory_order_acquire);
    if (phase == Phase::stopping) return;
    const Options& opt = shared_.opt;
    s.measured = phase == Phase::measuring;
    // The add claims one of the `count` places: with a count of 100, the slots that get 0 to 99 go
    // on and one that gets 100 stays idle. During the warm-up the test stops at `measured`, so no
    // place is used.
    if (s.measured && opt.count > 0 &&
        shared_.measuredIssued.fetch_add(1, std::memory_order_relaxed) >= opt.count) {
      s.state = State::idle;
      return;
    }
    s.number = shared_.nextNumber.fetch_add(1, std::memory_order_relaxed);
    // The clock starts before the socket is made, so the latency covers socket(), the connect, the
    // write and reading to the end of the stream.
    s.started = Clock::now();
    std::string scratch;
    const std::string& request = requestFor(s.number, scratch);
    // The same address means the text was built in `scratch` and can be moved; otherwise it
    // belongs to the options, which other slots still use, and is copied.
    if (&request == &scratch) {
      s.request = std::move(scratch);
    } else {
      s.request = request;
    }
    s.written = 0;
    s.reply.clear();
    s.replyBytes = 0;
    if (opt.check == Check::pattern) opt.expectTemplate.expand(s.number, s.expected);
    // Both steps must come before the first fail() below: finish() takes 1 off `active_` again,
    // and the event tag needs the new generation.
    ++s.generation;
    ++active_;

    s.fd = openSocket(opt);
    if (!s.fd) {
      fail(index, ErrorKind::other, true);
      return;
    }
    epoll_event event{};
    // Registered once for both directions and edge-triggered, so a change of state needs no change
    // of the epoll entry. In return, write() and read() must go on until EAGAIN, since readiness
    // left unused is not reported again.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = (std::uint64_t{s.generation} << 32) | index;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd.get(), &event) != 0) {
      fail(index, ErrorKind::other, true);
      return;
    }
    int rc =
        ::connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&opt.address), opt.addressLength);
    if (rc == 0) {
      s.state = State::writing;
      write(index);
    } else if (errno == EINPROGRESS) {
      s.state = State::connecting;
    } else {
      fail(index, ErrorKind::connect, true);
    }
  }

  // One event may carry a slot through several states: with the connection up and a short request
  // it goes from connecting to writing to reading, and reads at once if the event reports input
  // too. The tests therefore run in that order and are not exclusive.
  void onEvent(std::size_t index, std::uint32_t events) {
    Slot& s = slots_[index];
    if (s.state == State::connecting) {
      if (events & EPOLLERR) {
        fail(index, ErrorKind::connect, false);
        return;
      }
      if (!(events & EPOLLOUT)) return;
      s.state = State::writing;
    }
    if (s.state == State::writing) {
      // An error or hang-up also goes to write(), where send() sets the errno that decides between
      // connect and reset.
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) write(index);
      if (s.state != State::reading) return;
    }
    if (s.state == State::reading && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)))
      read(index);
  }

  void write(std::size_t index) {
    Slot& s = slots_[index];
    while (s.written < s.request.size()) {
      ssize_t n = ::send(s.fd.get(), s.request.data() + s.written, s.request.size() - s.written,
                         MSG_NOSIGNAL);
      if (n > 0) {
        s.written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // These codes say that the connection was not established; others, such as EPIPE or
      // ECONNRESET, mean that it was lost during the exchange.
      ErrorKind kind = (errno == ECONNREFUSED || errno == ENOTCONN || errno == ETIMEDOUT ||
                        errno == ENETUNREACH || errno == EHOSTUNREACH)
                           ? ErrorKind::connect
                           : ErrorKind::reset;
      fail(index, kind, false);
      return;
    }
    s.state = State::reading;
  }

  void read(std::size_t index) {
    Slot& s = slots_[index];
    const Options& opt = shared_.opt;
    // One byte more than expected is kept, so that a reply that is too long differs from the text
    // in the mismatch report: for a 19-byte text up to 20 bytes are stored, while replyBytes
    // counts the full length. Without a check nothing is stored.
    std::size_t keep = opt.check == Check::pattern ? s.expected.size() + 1
                       : opt.check == Check::none  ? 0
                                                   : opt.expect.size() + 1;
    for (;;) {
      ssize_t n = ::recv(s.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        if (s.reply.size() < keep) {
          std::size_t take = std::min(keep - s.reply.size(), static_cast<std::size_t>(n));
          s.reply.append(buffer_.data(), take);
        }
        s.replyBytes += static_cast<std::size_t>(n);
        continue;
      }
      // The end of the stream is what ends a reply. A reply cut short by a normal close ends here
      // too and is told apart by the check alone; with Check::none even an empty reply counts as
      // completed.
      if (n == 0) {
        complete(index);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail(index, ErrorKind::reset, false);
      return;
    }
  }

  bool replyMatches(const Slot& s) const {
    const Options& opt = shared_.opt;
    switch (opt.check) {
      case Check::none:
        return true;
      case Check::exact:
        return s.replyBytes == opt.expect.size() && s.reply == opt.expect;
      case Check::prefix:
        return s.reply.compare(0, opt.expect.size(), opt.expect) == 0 &&
               s.reply.size() >= opt.expect.size();
      case Check::pattern:
        return s.replyBytes == s.expected.size() && s.reply == s.expected;
    }
    return false;
  }

  void complete(std::size_t index) {
    Slot& s = slots_[index];
    auto now = Clock::now();
    bool ok = replyMatches(s);
    if (s.measured) {
      if (ok) {
        ++stats_.completed;
        stats_.latency.record(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.started).count()));
      } else {
        // A wrong reply counts as an error and leaves the histogram alone, so the quantiles
        // describe accepted replies.
        ++stats_.errors[static_cast<std::size_t>(ErrorKind::mismatch)];
        if (stats_.firstMismatch.empty())
          stats_.firstMismatch = s.reply.empty() ? std::string("(empty)") : s.reply;
      }
      shared_.measuredDone.fetch_add(1, std::memory_order_relaxed);
    }
    // finish() must come first: it closes the descriptor and lowers `active_` before issue() takes
    // the slot for the next exchange.
    finish(index);
    issue(index);
  }

  // Counts an error; `later` waits a moment before the slot tries again (for failures that
  // come back at once, such as running out of descriptors or ports).
  void fail(std::size_t index, ErrorKind kind, bool later) {
    Slot& s = slots_[index];
    if (s.measured) {
      ++stats_.errors[static_cast<std::size_t>(kind)];
      shared_.measuredDone.fetch_add(1, std::memory_order_relaxed);
    }
    finish(index);
    // The failures raised in issue() itself pass true, so the retry comes from scan() about a
    // millisecond later instead of issue() and fail() calling each other without a pause.
    if (later) {
      s.state = State::backoff;
      s.started = Clock::now();
    } else {
      issue(index);
    }
  }

  void finish(std::size_t index) {
    Slot& s = slots_[index];
    s.fd.reset();
    s.state = State::idle;
    --active_;
  }

  void scan(Clock::time_point now) {
    const auto limit = shared_.opt.timeout;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.state == State::backoff) {
        if (now - s.started > std::chrono::milliseconds(1)) {
          s.state = State::idle;
          issue(i);
        }
      } else if (s.state != State::idle && now - s.started > limit) {
        fail(i, ErrorKind::timeout, false);
      }
    }
  }

  Shared& shared_;
  std::vector<Slot> slots_;
  UniqueFd epoll_;
  std::array<char, 64 * 1024> buffer_{};
  Stats stats_;
  std::size_t active_ = 0;
};

std::string microseconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1000.0);
  return text;
}

std::string millisecondsText(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  return text;
}

int runLoad(const Options& opt) {
  std::vector<int> cpus = allowedCpus();
  unsigned threads = opt.threads > 0 ? opt.threads : static_cast<unsigned>(cpus.size());
  threads = std::max(1u, std::min(threads, opt.connections));

  Shared shared{opt, opt.start};
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // The first `connections % threads` workers take one more: 16 connections on 3 threads give 6,
    // 5 and 5.
    unsigned share = opt.connections / threads + (t < opt.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, share));
  }
  // Set before the threads start, so that without a warm-up the very first exchanges already
  // count.
  if (opt.warmup <= 0) shared.phase.store(Phase::measuring, std::memory_order_release);

  std::vector<std::thread> pool;
  const auto launched = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([w = workers[t].get()] { w->run(); });
    pinTo(pool.back(), cpus[t % cpus.size()]);
  }

  auto begin = launched;
  double selfBefore = 0;
  double targetBefore = 0;
  if (opt.warmup > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    // The CPU figures and the start time are taken before the switch to measuring, so the first
    // measured exchange falls inside the interval.
    selfBefore = cpuSecondsOfSelf();
    targetBefore = cpuSecondsOf(opt.watch);
    begin = Clock::now();
    shared.phase.store(Phase::measuring, std::memory_order_release);
  } else {
    targetBefore = cpuSecondsOf(opt.watch);
    selfBefore = cpuSecondsOfSelf();
  }

  bool gaveUp = false;
  if (opt.count > 0) {
    const auto deadline = begin + std::chrono::duration<double>(kCountModeMaxSeconds);
    // Waits for exchanges done, not issued, so that the last ones in flight are in the figures.
    while (shared.measuredDone.load(std::memory_order_relaxed) < opt.count) {
      if (Clock::now() > deadline) {
        gaveUp = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
  }
  // Time and CPU use are read before the stop, so closing the connections and joining the threads
  // stay out of them.
  const auto end = Clock::now();
  const double selfAfter = cpuSecondsOfSelf();
  const double targetAfter = cpuSecondsOf(opt.watch);
  shared.phase.store(Phase::stopping, std::memory_order_release);
  for (auto& thread : pool) thread.join();

  Stats total;
  for (auto& w : workers) {
    total.completed += w->stats().completed;
    for (std::size_t k = 0; k < kErrorKinds; ++k) total.errors[k] += w->stats().errors[k];
    total.latency.merge(w->stats().latency);
    if (total.firstMismatch.empty()) total.firstMismatch = w->stats().firstMismatch;
  }
  std::uint64_t errors = 0;
  for (auto e : total.errors) errors += e;

  const double wall = std::chrono::duration<double>(end - begin).count();
  const double rps = wall > 0 ? static_cast<double>(total.completed) / wall : 0;
  const double selfCpu = selfAfter - selfBefore;
  // The share of the time of all generator threads: 36 s of CPU over 10 s with 4 threads is 90%,
  // which already counts as saturated.
  const double cpuPercent = wall > 0 ? 100.0 * selfCpu / (wall * threads) : 0;
  const bool saturated = cpuPercent >= kSaturationPercent;
  const double targetCpu = targetAfter - targetBefore;
  const std::uint64_t p50 = total.latency.quantile(0.50);
  const std::uint64_t p90 = total.latency.quantile(0.90);
  const std::uint64_t p99 = total.latency.quantile(0.99);

  std::string line = "RESULT mode=load";
  auto add = [&line](std::string_view key, const std::string& value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  };
  auto fmt = [](const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  if (!opt.label.empty()) add("label", opt.label);
  add("target", opt.targetText);
  add("threads", std::to_string(threads));
  add("connections", std::to_string(opt.connections));
  add("completed", std::to_string(total.completed));
  add("errors", std::to_string(errors));
  for (std::size_t k = 0; k < kErrorKinds; ++k)
    add(std::string("err_") + kErrorNames[k], std::to_string(total.errors[k]));
  add("wall_s", fmt("%.3f", wall));
  add("rps", fmt("%.1f", rps));
  add("p50_us", microseconds(p50));
  add("p90_us", microseconds(p90));
  add("p99_us", microseconds(p99));
  add("p999_us", microseconds(total.latency.quantile(0.999)));
  add("max_us", microseconds(total.latency.max()));
  add("over_1s", std::to_string(total.latency.countFrom(1'000'000'000)));
  add("cpu_s", fmt("%.3f", selfCpu));
  add("cpu_pct", fmt("%.1f", cpuPercent));
  add("saturated", saturated ? "1" : "0");
  if (!opt.watch.empty()) {
    add("target_cpu_s", fmt("%.3f", targetCpu));
    // Relative to one core, unlike cpu_pct: a target that uses 20 s of CPU in 10 s shows 200.
    add("target_cpu_pct", fmt("%.1f", wall > 0 ? 100.0 * targetCpu / wall : 0));
    add("target_cpu_per_req_us",
        fmt("%.2f",
            total.completed > 0 ? 1e6 * targetCpu / static_cast<double>(total.completed) : 0));
  }
  // The first number this run did not use; given to --start, it lets a later run go on without
  // repeating numbers.
  add("next_n", std::to_string(shared.nextNumber.load()));
  if (gaveUp) add("gave_up", "1");
  std::printf("%s\n", line.c_str());

  std::printf("%s: %" PRIu64
              " replies in %.2f s = %.0f req/s; latency p50 %s, p90 %s, p99 %s, "
              "max %s; errors %" PRIu64,
              opt.targetText.c_str(), total.completed, wall, rps, millisecondsText(p50).c_str(),
              millisecondsText(p90).c_str(), millisecondsText(p99).c_str(),
              millisecondsText(total.latency.max()).c_str(), errors);
  if (errors > 0) {
    std::printf(" (");
    bool first = true;
    for (std::size_t k = 0; k < kErrorKinds; ++k) {
      if (total.errors[k] == 0) continue;
      std::printf("%s%s %" PRIu64, first ? "" : ", ", kErrorNames[k], total.errors[k]);
      first = false;
    }
    std::printf(")");
  }
  std::printf(
      "; generator CPU %.0f%% of %u threads%s", cpuPercent, threads,
      saturated ? " - SATURATED: this measures the generator, not the target" : " (not saturated)");
  if (!opt.watch.empty())
    std::printf("; target CPU %.0f%%, %.2f us per request", wall > 0 ? 100 * targetCpu / wall : 0,
                total.completed > 0 ? 1e6 * targetCpu / static_cast<double>(total.completed) : 0);
  std::printf("\n");
  if (!total.firstMismatch.empty()) {
    std::string shown = total.firstMismatch.substr(0, 120);
    for (char& c : shown)
      if (c == '\n' || c == '\r') c = ' ';
    std::printf("first mismatching reply: %s\n", shown.c_str());
  }
  std::fflush(stdout);
  // Errors in the replies do not change the exit status; 1 means that the count was not reached in
  // time.
  return gaveUp ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Idle mode

int runIdle(const Options& opt) {
  // The signals must be blocked, or their default action would end the process before the signalfd
  // could report them. They then arrive as events of the same epoll set as the connections.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  // Connections are tagged with their index in `fds`, counted from 0, so this largest value stands
  // apart.
  constexpr std::uint64_t kSignalTag = ~std::uint64_t{0};
  {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalTag;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, signalFd.get(), &event);
  }

  enum class State { connecting, open, closed };
  // `fds` and `states` run in parallel, and entries stay in place after closing, so the index in
  // an event keeps its meaning.
  std::vector<UniqueFd> fds;
  std::vector<State> states;
  fds.reserve(opt.idle);
  states.reserve(opt.idle);
  std::uint64_t open = 0, failed = 0, closedByPeer = 0, connecting = 0;
  bool stop = false;
  std::array<epoll_event, 512> events;

  // Applies `n` events to the counters. A connection that was tried is in one of `connecting`,
  // `open`, `failed` and `closedByPeer`, and moves between them in step with its state. The -1 of
  // a failed wait does nothing.
  auto handle = [&](int n) {
    for (int e = 0; e < n; ++e) {
      const epoll_event& ev = events[static_cast<std::size_t>(e)];
      if (ev.data.u64 == kSignalTag) {
        stop = true;
        continue;
      }
      std::size_t i = static_cast<std::size_t>(ev.data.u64);
      if (states[i] == State::connecting) {
        --connecting;
        // An event on a connecting socket says that the attempt is over, not that it worked;
        // SO_ERROR holds the result.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fds[i].get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (ev.events & (EPOLLERR | EPOLLHUP))) {
          ++failed;
          states[i] = State::closed;
          fds[i].reset();
          continue;
        }
        ++open;
        states[i] = State::open;
        epoll_event watch{};
        // EPOLLOUT is dropped because this set is level-triggered and an idle connection stays
        // writable, which would wake the loop without end. EPOLLERR and EPOLLHUP are reported
        // without being asked for.
        watch.events = EPOLLRDHUP;  // learn when the target closes it
        watch.data.u64 = i;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, fds[i].get(), &watch);
      } else if (states[i] == State::open) {
        // Data from the target does not lead here, as EPOLLIN is not watched; what does is a close
        // or an error.
        --open;
        ++closedByPeer;
        states[i] = State::closed;
        fds[i].reset();
      }
    }
  };

  const auto started = Clock::now();
  while (!stop && fds.size() < opt.idle) {
    // Fills the window up to 512 pending attempts, then waits up to 100 ms below for results,
    // which make room for more. Attempts that fail at once take no place in the window.
    while (fds.size() < opt.idle && connecting < kIdleConnectWindow) {
      std::size_t i = fds.size();
      fds.push_back(openSocket(opt));
      states.push_back(State::closed);
      if (!fds[i]) {
        ++failed;
        continue;
      }
      int rc = ::connect(fds[i].get(), reinterpret_cast<const sockaddr*>(&opt.address),
                         opt.addressLength);
      if (rc != 0 && errno != EINPROGRESS) {
        ++failed;
        fds[i].reset();
        continue;
      }
      // A connection made at once is treated like a pending one: its EPOLLOUT event takes it
      // through handle() to open.
      states[i] = State::connecting;
      ++connecting;
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLRDHUP;
      event.data.u64 = i;
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fds[i].get(), &event);
    }
    handle(::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 100));
  }
  const auto openDeadline = Clock::now() + std::chrono::seconds(10);
  while (!stop && connecting > 0 && Clock::now() < openDeadline)
    handle(::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 100));
  const double openSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  // A connect still pending is shown as failed here. If it completes during the hold, handle()
  // counts it as open and the RESULT line shows that.
  std::printf("IDLE open=%" PRIu64 " failed=%" PRIu64 " seconds=%.3f\n", open, failed + connecting,
              openSeconds);
  std::fflush(stdout);

  // A hold of 0, or none given, means the maximum: 0 gives 600, 30 gives 30 and 900 gives 600.
  const double hold = std::min(opt.hold > 0 ? opt.hold : kIdleHoldMaxSeconds, kIdleHoldMaxSeconds);
  const auto deadline = Clock::now() + std::chrono::duration<double>(hold);
  while (!stop && Clock::now() < deadline)
    handle(::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 100));

  std::printf("RESULT mode=idle target=%s requested=%" PRIu64 " open=%" PRIu64 " failed=%" PRIu64
              " closed_by_peer=%" PRIu64 " open_s=%.3f\n",
              opt.targetText.c_str(), opt.idle, open, failed + connecting, closedByPeer,
              openSeconds);
  std::printf("%s: held %" PRIu64 " idle connections (%" PRIu64 " failed to open, %" PRIu64
              " closed by the target)\n",
              opt.targetText.c_str(), open, failed + connecting, closedByPeer);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> opt = parseOptions(argc, argv);
  if (!opt) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  // --idle decides the mode, even when load options are given with it.
  return opt->idle > 0 ? runIdle(*opt) : runLoad(*opt);
}
