/*
 * Thin wrappers over the Linux calls a load run needs: CPU time from getrusage and /proc, the
 * open-file limit, the affinity mask and the creation of sockets. The functions hold no state
 * between them and can be called in any order. Failures are not thrown or logged here: a CPU
 * reading that fails adds nothing to the sum, and a socket that cannot be made or bound comes back
 * as an empty descriptor.
 */
#include "bench/loadgen/system.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/args.hpp"

namespace loadgen {

double cpuSecondsOfSelf() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double cpuSecondsOf(const std::vector<pid_t>& pids) {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  double total = 0;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and ')', so only the last ')' marks its end. A
    // process that has gone leaves an empty string, without one, and is skipped.
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // Fields after the command name start with the state, field 3; utime and stime are
    // fields 14 and 15.
    std::vector<std::string_view> fields;
    std::string_view rest(stat);
    rest.remove_prefix(paren + 2);
    while (!rest.empty() && fields.size() < 13) {
      std::size_t space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (fields.size() < 13) continue;
    // An index is the field number less 3, so field 14 is fields[11]. Both values are clock ticks:
    // at 100 a second, 250 + 50 ticks add 3.0 seconds.
    auto utime = base::cli::parseNumber<unsigned long long>(fields[11]);
    auto stime = base::cli::parseNumber<unsigned long long>(fields[12]);
    if (!utime || !stime) continue;
    total += static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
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
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

void pinTo(std::thread& thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
}

base::UniqueFd openSocket(const Options& opt, const sockaddr_storage* source) {
  // An explicit `source` wins over the option; with neither, the socket stays unbound.
  if (source == nullptr && opt.bindAddress) source = &*opt.bindAddress;
  base::UniqueFd fd(::socket(opt.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd && source != nullptr) {
    // Without this option, binding to port 0 would reserve a local port at once, which limits the
    // connections one source address can have.
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    socklen_t length = source->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(source), length) != 0) fd.reset();
  }
  return fd;
}

}  // namespace loadgen
