// Test helpers; see support.hpp.
#include "testing/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"

namespace testing_support {

using base::UniqueFd;

// Gives tests their groundwork: temporary folders, captured logs, loopback sockets and ports,
// config text, and child processes under control. Code that waits in several steps fixes one
// deadline at its start and asks remainingMs what is left, so the steps share a single limit. The
// socket helpers report failure as an empty descriptor, nullopt, false or port 0, while a
// temporary folder, free port or child that cannot be made aborts the test process. A ChildProcess
// forks and execs in its constructor, readAvailable drains its pipes into strings, and reap
// records the exit status once for the waiting and killing methods to share.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0 because poll takes a negative timeout as "wait for ever". The cast drops
  // fractions, so with 0.9 ms left this already gives 0.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Counts matches that do not overlap, since each search resumes after the whole needle: "aa"
// occurs twice in "aaaa", not three times. The needle must have at least one character, or the
// search would not advance.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last sleep. The call can therefore outlast the limit by about one interval.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X in place with a unique suffix, which is why it is given the
  // string's own buffer and path_ is copied only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "p2p-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor,
  // which would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be read gives the same empty string as an empty file; processGone relies on
// this when a process's entry has vanished.
std::string readFile(const std::string& path) {
  return base::readFile(path).valueOr(std::string{});
}

// Replaces any earlier content. The stream closes on return, so another program started
// afterwards, such as nft in setLossRule, finds the text in the file.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Checks only the shape, not the ranges: "9999/99/99 99:99:99 " passes too. The final space
// belongs to the prefix, which makes it 20 characters long.
bool hasLogPrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // A 'd' in the shape accepts any digit; every other character must match exactly.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::string stripLogPrefixes(std::string_view log) {
  // Entries may span lines; only lines that start an entry carry the prefix, so strip it
  // wherever it stands at the start of a line.
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // The newline stays with its line, so joining the pieces restores the text exactly; a last
    // line without a newline runs to the end of the log.
    std::size_t stop = end == std::string_view::npos ? log.size() : end + 1;
    std::string_view line = log.substr(start, stop - start);
    // 20 is the length of the shape in hasLogPrefix, and the two must change together.
    if (hasLogPrefix(line)) line.remove_prefix(20);
    out.append(line);
    start = stop;
  }
  return out;
}

// Points the log shared by the whole process at a file in this object's folder, so two captures
// must not be alive at once.
LogCapture::LogCapture() {
  EXPECT_FALSE(base::processLog().open(dir_.file("logfile.txt").c_str()));
}

// The destructor's body runs before the members are destroyed, so the log is closed while dir_
// still exists.
LogCapture::~LogCapture() { base::processLog().close(); }

std::string LogCapture::text() const { return stripLogPrefixes(raw()); }

std::string LogCapture::raw() const { return readFile(dir_.file("logfile.txt")); }

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

// Binds a socket of this process to `port` (0: one the system chooses), not listening, for
// the life of the process: the system then gives the port to no other bind to port 0 and to
// no outgoing connection (the tests make thousands), while a server started on it still
// binds and listens, since both sockets allow address re-use and only one of them listens.
// The port bound, or 0 when the bind failed.
int reserve(int port) {
  static std::mutex mutex;
  // Plain descriptors that nothing closes: each reservation has to last until the process ends.
  static std::vector<int> reservations;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Turning IPV6_V6ONLY off makes the one socket hold the port for IPv4 as well as IPv6. Both
  // options must be set before bind, which is where they take effect.
  int off = 0;
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  std::lock_guard lock(mutex);
  reservations.push_back(fd);
  // Asks the system for the number, because with port 0 only the bound socket knows which one was
  // chosen.
  return boundPort(fd);
}

}  // namespace

int freePort() {
  const int port = reserve(0);
  if (port == 0) std::abort();
  return port;
}

bool reservePort(int port) { return reserve(port) == port; }

// The port in host byte order, or 0 when the socket's address cannot be had. The storage is large
// enough for either family, and the family field says which layout to read.
int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// With port 0 the system chooses one, which boundPort then tells. Failure at any step gives an
// empty descriptor, and the socket already opened is closed by its owner.
UniqueFd listenOnLoopback(int port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  // As the server's listener does: a port that closed connections left in TIME_WAIT (a busy
  // machine has many) is still free to listen on.
  int on = 1;
  if (fd) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Unlike reserve, this socket listens, so a server cannot listen on the port even with address
// re-use on. It covers IPv4 and IPv6, and the port stays taken as long as the caller keeps the
// descriptor.
UniqueFd occupyPort(int port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0;
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

FullListener fullListener() {
  FullListener full;
  // A backlog of 0 still leaves room for one connection on Linux, and nothing here accepts it, so
  // the queue never drains.
  full.listener = listenOnLoopback(0, 0);
  EXPECT_TRUE(full.listener);
  full.port = boundPort(full.listener.get());
  // The first connection fills the queue (its connect returns once it is queued); the later
  // ones make sure it stays full.
  full.queued.push_back(connectTo(full.port));
  EXPECT_TRUE(full.queued.back());
  const sockaddr_in address = loopback(full.port);
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a connect to a full queue does not complete and would otherwise hang
    // the test here; EINPROGRESS is the expected outcome.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int connected =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    // Kept open in the result: closing these sockets would give up the attempts that keep the
    // queue full.
    full.queued.push_back(std::move(fd));
  }
  return full;
}

UniqueFd connectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// send may take only part of the bytes, so the loop drops what went and offers the rest: if 4 of
// 10 are taken, 6 remain. MSG_NOSIGNAL turns a connection closed by the other end into a false
// result instead of a SIGPIPE that would kill the test.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The limit covers the whole reply, not each read, so a sender that trickles bytes cannot stretch
// it. An orderly close with no data gives an empty string, whereas a timeout or a reset gives
// nullopt and drops what had arrived.
std::optional<std::string> readUntilClosed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> exchange(int port, std::string_view request, std::string_view host,
                                    std::chrono::milliseconds limit) {
  sockaddr_storage storage{};
  socklen_t length;
  std::string hostText(host);
  // A colon occurs only in IPv6 addresses, so it picks the family. The host must be a numeric
  // address, since inet_pton looks up no names.
  if (hostText.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, hostText.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, hostText.c_str(), &a->sin_addr) != 1) return std::nullopt;
    length = sizeof *a;
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return std::nullopt;
  }
  if (!sendAll(fd.get(), request)) return std::nullopt;
  return readUntilClosed(fd.get(), limit);
}

UniqueFd connectFrom(const std::string& from, int port, int receiveBuffer) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect because TCP settles its window scaling in the handshake; a small buffer set
  // later would not limit the window in the same way.
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1) return UniqueFd();
  const sockaddr_in target = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return UniqueFd();
  }
  return fd;
}

std::optional<std::string> exchangeFrom(std::string_view source, int port, std::string_view request,
                                        std::chrono::milliseconds limit) {
  const std::string text(source);
  const bool v6 = text.find(':') != std::string::npos;
  base::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  int bound = -1;
  int connected = -1;
  if (v6) {
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, text.c_str(), &from.sin6_addr) != 1) return std::nullopt;
    sockaddr_in6 to = from;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool mapped = text.starts_with("::ffff:");
    ::inet_pton(AF_INET6, mapped ? "::ffff:127.0.0.1" : "::1", &to.sin6_addr);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from);
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &from.sin_addr) != 1) return std::nullopt;
    const sockaddr_in to = loopback(port);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from);
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  if (bound != 0 || connected != 0) return std::nullopt;
  if (!sendAll(fd.get(), request)) return std::nullopt;
  return readUntilClosed(fd.get(), limit);
}

// Port 7000, hostname h and peers a:1 and b:2 give {"hostname": "h", "port": "7000", "peers":
// ["a:1", "b:2"]}. Each extra value is written as a string too. Nothing is escaped, so the texts
// passed must hold no quotes or backslashes.
std::string configJson(int port, std::string_view hostname, const std::vector<std::string>& peers,
                       const std::vector<std::pair<std::string, std::string>>& more) {
  std::string json = "{\"hostname\": \"" + std::string(hostname) + "\", \"port\": \"" +
                     std::to_string(port) + "\", \"peers\": [";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    json += (i ? ", \"" : "\"") + peers[i] + "\"";
  }
  json += "]";
  for (const auto& [key, value] : more) json += ", \"" + key + "\": \"" + value + "\"";
  return json + "}";
}

namespace {

// The file that exec would run for `binary`: itself when it names a path, else the first
// executable of that name in a folder of PATH (itself when there is none, to fail at exec).
std::string programPath(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return binary;
  const char* path = std::getenv("PATH");
  std::string_view folders = path == nullptr ? "/usr/bin:/bin" : path;
  while (!folders.empty()) {
    // With no colon left, the rest of the text is the last folder. An empty entry means the
    // current folder: "/a::/b" is tried as /a, then ".", then /b.
    const std::size_t colon = std::min(folders.find(':'), folders.size());
    std::string candidate = std::string(colon == 0 ? "." : folders.substr(0, colon)) + "/" + binary;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    folders.remove_prefix(std::min(colon + 1, folders.size()));
  }
  return binary;
}

// The test's own environment with `changes` made: each variable named there set to its value.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    // The old entry is left out rather than followed by a second one, since a lookup commonly
    // stops at the first match.
    if (!changed) out.emplace_back(text);
  }
  for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
  return out;
}

// Builds the null-terminated array that execve expects. The pointers lead into the strings of
// `texts`, which must stay alive and unchanged while the array is in use.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::string& dir,
                           ChildOptions options) {
  // Everything the child uses is made before the fork: a process with threads may only make
  // async-signal-safe calls between fork and exec.
  const std::string program = programPath(binary);
  // The program sees its name as the caller gave it, not the path found for it.
  std::vector<std::string> argvText{binary};
  argvText.insert(argvText.end(), options.args.begin(), options.args.end());
  const std::vector<char*> argv = pointersTo(argvText);
  std::vector<std::string> environmentText = environmentWith(options.environment);
  const std::vector<char*> envp = pointersTo(environmentText);
  // Taken before the fork so that the child can tell whether its parent has already ended: getppid
  // would then name another process.
  const pid_t parent = ::getpid();
  // Opened close-on-exec here, so that the child keeps only the copies dup2 makes of it.
  const std::string input = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
  UniqueFd null(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  int outPipe[2];
  int errPipe[2] = {-1, -1};
  if (!null || ::pipe2(outPipe, O_CLOEXEC) != 0) std::abort();
  // A file named for standard error wins over capturing it; with neither, the child writes to the
  // test's own standard error.
  const bool captureErrors = options.stderrPath.empty() && options.captureErrors;
  if (captureErrors && ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Killed with the thread that started it; gone already when that ended before this.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    ::dup2(null.get(), STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    if (captureErrors) ::dup2(errPipe[1], STDERR_FILENO);
    if (!options.stderrPath.empty()) {
      // Opened before the chdir below, so a relative path here counts from the test's folder, not
      // the child's.
      int err = ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0) ::_exit(127);
      ::dup2(err, STDERR_FILENO);
    }
    // Set in the child only, so the test keeps its own limits; they carry over through exec.
    for (const auto& l : options.limits) {
      rlimit r{static_cast<rlim_t>(l.soft), static_cast<rlim_t>(l.hard)};
      ::setrlimit(l.resource, &r);
    }
    // Comes before execve, so a relative program path with a slash is looked up from `dir`. Setup
    // failures end the child with 125, 126 or 127, which waitForExit reports like any other exit
    // code.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  // The write end was just closed on this side; while it stayed open here, reading would never
  // reach the end of the output.
  stdout_.reset(outPipe[0]);
  if (captureErrors) {
    ::close(errPipe[1]);
    stderr_.reset(errPipe[0]);
  }
  if (pid_ < 0) std::abort();
}

ChildProcess::~ChildProcess() { kill(); }

// waitpid hands over a child's status only once, so it is kept and later calls answer from it.
// With WNOHANG a child still running gives false at once; with 0 the call waits for its end.
bool ChildProcess::reap(int options) {
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, options) != pid_) return false;
  status_ = status;
  return true;
}

bool ChildProcess::running() { return !reap(WNOHANG); }

// Asks with SIGTERM first and forces the end only after the limit. The result is taken before
// kill, so a child that had to be forced shows as nullopt rather than as a signal death.
std::optional<int> ChildProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  std::optional<int> status = waitForExit(limit);
  kill();
  return status;
}

void ChildProcess::kill() {
  // Once the child is reaped its number may belong to another process, so no signal is sent after
  // that. The test for a positive number matters too, since kill gives 0 and negative values the
  // meaning of whole groups.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Waits without a limit, as SIGKILL cannot be caught or ignored, and leaves no zombie behind.
    reap(0);
  }
}

// Reads at most 4096 bytes from each pipe a call, so callers loop. Both pipes are drained
// together: a child blocked on a full error pipe would never get to write the output awaited.
void ChildProcess::readAvailable(std::chrono::milliseconds wait) {
  UniqueFd* fds[2] = {&stdout_, &stderr_};
  std::string* texts[2] = {&output_, &errors_};
  pollfd p[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
  if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    // poll skips negative descriptors, which is how a closed stream drops out. Any event counts,
    // not just POLLIN, because a hang-up without data must still lead to the read that finds the
    // end.
    if (p[i].fd < 0 || p[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<std::size_t>(n));
    } else {
      // An empty descriptor from here on marks the stream as finished; waitForOutput and
      // waitForExit test for that.
      fds[i]->reset();
    }
  }
}

// Searches everything read since the start, so text that came earlier succeeds at once. It gives
// up early when standard output closes, but only after searching the last bytes read.
bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (output_.find(text) == std::string::npos) {
    if (!stdout_ || Clock::now() >= deadline) return false;
    readAvailable(std::chrono::milliseconds(std::min(remainingMs(deadline), 100)));
  }
  return true;
}

// Needs both the exit and the end of the captured streams, so output is complete when a status is
// returned. At the limit it gives nullopt without killing anything, even if the process itself has
// ended.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The output may outlast the process (a child of its own holding it) but not the limit.
  while (!reap(WNOHANG) || stdout_ || stderr_) {
    if (Clock::now() >= deadline) return std::nullopt;
    if (stdout_ || stderr_) {
      readAvailable(std::chrono::milliseconds(std::min(remainingMs(deadline), 20)));
    } else {
      // With both streams closed there is nothing to poll, so short sleeps space out the checks
      // for the exit.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remainingMs(deadline), 10)));
    }
  }
  // Death by a signal gives -1, which no exit code can equal since those run from 0 to 255.
  if (!WIFEXITED(*status_)) return -1;
  return WEXITSTATUS(*status_);
}

// A status of -1 stands for a timeout as well as for death by a signal. Output read up to then is
// returned in either case.
ToolRun runToEnd(const std::string& binary, const std::string& dir,
                 const std::vector<std::string>& args, std::chrono::milliseconds limit,
                 const std::string& input) {
  ChildProcess tool(binary, dir, {.args = args, .stdinPath = input, .captureErrors = true});
  const std::optional<int> status = tool.waitForExit(limit);
  tool.kill();
  return {status.value_or(-1), tool.output(), tool.errors()};
}

// A zombie counts as gone: it has ended and only waits for its parent to collect it.
bool processGone(pid_t pid, std::chrono::milliseconds limit) {
  return pollUntil(
      [pid] {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the
        // one to trust, and the state letter stands two places after it: in "12 (sh) Z 1" the ')'
        // is at 6 and the Z at 8.
        std::size_t close = stat.rfind(')');
        return stat.empty() || close == std::string::npos || close + 2 >= stat.size() ||
               stat[close + 2] == 'Z' || stat[close + 2] == 'X';
      },
      limit);
}

}  // namespace testing_support
