// p2p-floor: the least a server of one request per connection can do, as a yardstick for
// benchmarks. Each thread has its own listener on the same port (SO_REUSEPORT) and its own
// epoll loop: accept, read once, write the 19-byte default reply, optionally write a few
// log lines (one write each, to a file opened for appending), close. It never parses the
// request. Runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/args.hpp"
#include "base/unique_fd.hpp"

namespace {

// 19 bytes with the newline; the "Bytes: 19" text in ConnectionLog::write is spelled out by hand,
// so a change of this reply must change it too.
constexpr std::string_view kReply = "orden dosent exist\n";
constexpr std::size_t kReadBufferSize = 1024;
constexpr int kBacklog = 4096;

using base::UniqueFd;

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  unsigned threads = 0;  // 0: one per allowed core
  std::string logPath;
  unsigned logLines = 0;
};

void usage() {
  std::fputs(
      "usage: p2p-floor --port P [--host 127.0.0.1] [--threads N]\n"
      "                 [--log FILE --log-lines N]\n"
      "  answers every connection with \"orden dosent exist\\n\" and closes it; with --log,\n"
      "  appends N lines per connection to FILE, each in one write\n",
      stderr);
}

template <typename T>
bool readNumber(std::string_view text, T& out) {
  auto number = base::cli::parseNumber<T>(text);
  if (number) out = *number;
  return number.has_value();
}

struct OptionRule {
  std::string_view name;
  bool takesValue;
  bool (*read)(std::string_view value, Options& opt);  // false for a bad value
};

// The read functions capture nothing, so they convert to plain function pointers and the table can
// be constexpr.
constexpr OptionRule kOptions[] = {
    {"--port", true,
     [](std::string_view value, Options& opt) {
       // Port 0 is refused here, which lets parseOptions() take a port still at 0 to mean that
       // --port was not given; 65536 and above would not fit the 16 bits that htons() takes.
       return readNumber(value, opt.port) && opt.port > 0 && opt.port < 65536;
     }},
    {"--host", true,
     [](std::string_view value, Options& opt) {
       opt.host = std::string(value);
       return true;
     }},
    {"--threads", true,
     [](std::string_view value, Options& opt) { return readNumber(value, opt.threads); }},
    {"--log", true,
     [](std::string_view value, Options& opt) {
       opt.logPath = std::string(value);
       return true;
     }},
    {"--log-lines", true,
     [](std::string_view value, Options& opt) { return readNumber(value, opt.logLines); }},
};

// The options of `argv`; nothing after printing the usage (for --help, a value missing or
// no --port) or what is wrong and the usage.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  base::cli::ArgsResult read = base::cli::parseArgs(
      args, kOptions,
      [&](const OptionRule& rule, std::string_view value) -> std::optional<std::string> {
        if (rule.read(value, opt)) return std::nullopt;
        return "bad option " + std::string(rule.name) + " " + std::string(value);
      });
  // Every argument is an option with its value: a lone word or "--" is an unknown option.
  if (read && (!read->operands.empty() || read->dashes)) {
    std::string unknown =
        "unknown option " +
        std::string(read->operands.empty() ? std::string_view("--") : read->operands[0]);
    read = base::fail(base::cli::ArgError::unknownOption, {}, std::move(unknown));
  }
  if ((read && read->help) || read.error() == base::cli::ArgError::missingValue) {
    usage();
    return std::nullopt;
  }
  if (!read) {
    std::fprintf(stderr, "p2p-floor: %s\n", read.failure().message().c_str());
    usage();
    return std::nullopt;
  }
  if (opt.port == 0) {
    usage();
    return std::nullopt;
  }
  return opt;
}

// The storage is large enough for an IPv4 or an IPv6 address; `length` holds the size of the one
// actually filled in, which bind() needs.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Tries the host as IPv4 text first and then as IPv6. inet_pton() does no name lookup, so
// "localhost" gives nothing and main() reports it as not numeric.
std::optional<Endpoint> endpointOf(const Options& opt) {
  Endpoint endpoint;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  if (::inet_pton(AF_INET, opt.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(opt.port));
    endpoint.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, opt.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(opt.port));
    endpoint.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return endpoint;
}

// A listener of its own for one thread; the kernel spreads the connections over them.
UniqueFd openListener(const Endpoint& endpoint, std::string& error) {
  UniqueFd fd(::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int on = 1;
  // Both options must be set before bind(): without SO_REUSEPORT on each listener, the second
  // thread's bind() to the same port would fail. The chain stops at the first failing call, so
  // errno still belongs to it when the text is taken, before `fd` closes.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) !=
          0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    error = std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

std::string addressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  port = ntohs(v6.sin6_port);
  std::string text = "[";
  text += host;
  text += "]:";
  text += std::to_string(port);
  return text;
}

// The log lines of one connection, each handed to the file in a single write.
class ConnectionLog {
 public:
  ConnectionLog(int fd, unsigned lines) : fd_(fd), lines_(lines) {}

  void write(const sockaddr_storage& peer, std::string_view request) {
    if (fd_ < 0 || lines_ == 0) return;
    refreshPrefix();
    const std::string client = addressText(peer);
    // With 5 lines per connection, i = 0 gives the "connected" line, 1 to 3 the filler lines and 4
    // the line with the request. With 1, the first branch wins and just the "connected" line is
    // written.
    for (unsigned i = 0; i < lines_; ++i) {
      line_ = prefix_;
      if (i == 0) {
        line_ += "Client connected: ";
        line_ += client;
        line_ += '\n';
      } else if (i + 1 == lines_) {
        line_ += "Bytes: 19 Client: ";
        line_ += client;
        line_ += " Transfer_Time: 0s Command: ";
        line_ += request;
        line_ += '\n';
      } else {
        line_ += "Line ";
        line_ += std::to_string(i);
        line_ += " of this connection\n";
      }
      ssize_t n = ::write(fd_, line_.data(), line_.size());
      (void)n;  // a lost log line changes nothing here
    }
  }

 private:
  // Formats the time stamp at most once per second of the clock; within the same second the text
  // is reused. With a four-digit year the format yields 20 characters, trailing space included, so
  // it fits the 32-byte buffer.
  void refreshPrefix() {
    std::time_t now = std::time(nullptr);
    if (now == prefixTime_) return;
    prefixTime_ = now;
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    prefix_.assign(text, n);
  }

  int fd_;
  unsigned lines_;
  std::time_t prefixTime_ = 0;
  std::string prefix_;
  std::string line_;
};

// The event loop of one thread. A connection is tried right after accept4() and goes into the
// epoll set just when its request is not there yet; serve() then answers and closes it when its
// event arrives.
class Loop {
 public:
  Loop(UniqueFd listener, int logFd, unsigned logLines)
      : listener_(std::move(listener)), log_(logFd, logLines) {}

  void run() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    watch(listener_.get(), EPOLLIN);
    std::array<epoll_event, 256> events;
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      for (int e = 0; e < n; ++e) {
        int fd = events[static_cast<std::size_t>(e)].data.fd;
        if (fd == listener_.get()) {
          acceptAll();
        } else {
          serve(fd);
        }
      }
    }
  }

 private:
  void watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }

  void acceptAll() {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: try again on the next wake-up
      }
      // The table is indexed by descriptor and grows with room to spare: descriptor 7 on an empty
      // table makes 1031 entries. The kernel reuses the numbers of closed descriptors, so entries
      // are overwritten rather than removed.
      if (static_cast<std::size_t>(fd) >= peers_.size())
        peers_.resize(static_cast<std::size_t>(fd) + 1024);
      // Stored before serve(), which reads the entry for the log.
      peers_[static_cast<std::size_t>(fd)] = peer;
      if (!serve(fd)) watch(fd, EPOLLIN | EPOLLRDHUP);
    }
  }

  // Serves a connection whose request may have arrived; false when it has not yet.
  bool serve(int fd) {
    char buffer[kReadBufferSize];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // This return must come before UniqueFd takes `fd`, or the waiting connection would be closed.
    // From the next line on, both ways out close it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    UniqueFd conn(fd);  // closing also leaves the epoll set
    if (n <= 0) return true;
    ssize_t sent = ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    // The log is written just when the kernel took the whole reply; a short or failed send closes
    // the connection without a log line.
    if (sent == static_cast<ssize_t>(kReply.size()))
      log_.write(peers_[static_cast<std::size_t>(fd)],
                 std::string_view(buffer, static_cast<std::size_t>(n)));
    return true;
  }

  UniqueFd listener_;
  UniqueFd epoll_;
  ConnectionLog log_;
  std::vector<sockaddr_storage> peers_;
};

// The count comes from the affinity mask, so a run under taskset gets as many threads as cores it
// may use; it is 1 if the mask cannot be read.
unsigned allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace

int main(int argc, char** argv) try {
  std::optional<Options> opt = parseOptions(argc, argv);
  if (!opt) return 2;
  std::optional<Endpoint> endpoint = endpointOf(*opt);
  if (!endpoint) {
    std::fprintf(stderr, "p2p-floor: host '%s' is not a numeric address\n", opt->host.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  UniqueFd logFd;
  if (!opt->logPath.empty()) {
    logFd.reset(::open(opt->logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!logFd) {
      std::fprintf(stderr, "p2p-floor: cannot open %s: %s\n", opt->logPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  const unsigned threads = opt->threads > 0 ? opt->threads : allowedCores();
  std::vector<Loop> loops;
  loops.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    std::string error;
    UniqueFd listener = openListener(*endpoint, error);
    if (!listener) {
      std::fprintf(stderr, "p2p-floor: cannot listen on %s:%u: %s\n", opt->host.c_str(), opt->port,
                   error.c_str());
      return 1;
    }
    loops.emplace_back(std::move(listener), logFd.get(), opt->logLines);
  }
  std::printf("Floor listening on port %u with %u threads\n", opt->port, threads);
  std::fflush(stdout);

  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&loops, t] { loops[t].run(); });
  loops[0].run();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "p2p-floor: %s\n", e.what());
  return 1;
}
