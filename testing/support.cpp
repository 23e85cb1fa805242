// Test helpers; see support.hpp.
#include "testing/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <sstream>

#include "base/log.hpp"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "p2p-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool hasLogPrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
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
    std::size_t stop = end == std::string_view::npos ? log.size() : end + 1;
    std::string_view line = log.substr(start, stop - start);
    if (hasLogPrefix(line)) line.remove_prefix(20);
    out.append(line);
    start = stop;
  }
  return out;
}

LogCapture::LogCapture() {
  EXPECT_FALSE(base::processLog().open(dir_.file("logfile.txt").c_str()));
}

LogCapture::~LogCapture() { base::processLog().close(); }

std::string LogCapture::text() const {
  return stripLogPrefixes(readFile(dir_.file("logfile.txt")));
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int freePort() {
  // The port stays bound, not listening, by a socket of this process until it ends: the
  // system then gives it to no other bind to port 0 and to no outgoing connection (the
  // tests make thousands), while a server started on it still binds and listens, since both
  // sockets allow address re-use and only one of them listens.
  static std::mutex mutex;
  static std::vector<int> reservations;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::lock_guard lock(mutex);
  reservations.push_back(fd);
  return ntohs(address.sin6_port);
}

std::optional<std::string> exchange(int port, std::string_view request, std::string_view host,
                                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_storage storage{};
  socklen_t length;
  std::string hostText(host);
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
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string configJson(int port, std::string_view hostname, const std::vector<std::string>& peers) {
  std::string json = "{\"hostname\": \"" + std::string(hostname) + "\", \"port\": \"" +
                     std::to_string(port) + "\", \"peers\": [";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    json += (i ? ", \"" : "\"") + peers[i] + "\"";
  }
  return json + "]}";
}

ServerProcess::ServerProcess(const std::string& binary, const std::string& dir,
                             std::vector<ResourceLimit> limits, const std::string& stderrPath) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    if (!stderrPath.empty()) {
      int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0) ::_exit(127);
      ::dup2(err, STDERR_FILENO);
    }
    for (const auto& l : limits) {
      rlimit r{static_cast<rlim_t>(l.soft), static_cast<rlim_t>(l.hard)};
      ::setrlimit(l.resource, &r);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  stdout_ = pipeFds[0];
}

ServerProcess::~ServerProcess() {
  kill();
  if (stdout_ >= 0) ::close(stdout_);
}

void ServerProcess::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
}

void ServerProcess::readAvailable(std::chrono::milliseconds wait) {
  pollfd p{stdout_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[4096];
  ssize_t n = ::read(stdout_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
  if (n == 0) {
    ::close(stdout_);
    stdout_ = -1;
  }
}

bool ServerProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (output_.find(text) == std::string::npos) {
    if (stdout_ < 0 || Clock::now() >= deadline) return false;
    readAvailable(std::chrono::milliseconds(std::min(remainingMs(deadline), 100)));
  }
  return true;
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (stdout_ >= 0) {
      readAvailable(20ms);
    } else {
      ::usleep(10000);
    }
  }
  while (stdout_ >= 0) readAvailable(100ms);
  if (!WIFEXITED(*status_)) return -1;
  return WEXITSTATUS(*status_);
}

}  // namespace testing_support
