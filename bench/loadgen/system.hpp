// The machine as the load generator sees it: CPU time of itself and of the processes it
// watches, the cores it may run on, the open-file limit, and sockets for the target.
#pragma once

#include <sys/types.h>

#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "bench/loadgen/options.hpp"

namespace loadgen {

// utime + stime of this process, all threads, in seconds.
double cpuSecondsOfSelf();

// utime + stime of the processes, all their threads included, in seconds; a process that
// has gone counts as 0.
double cpuSecondsOf(const std::vector<pid_t>& pids);

// Raises the soft limit of open files to the hard one.
void raiseOpenFileLimit();

// The cores of the affinity mask; core 0 when it cannot be read.
std::vector<int> allowedCpus();

// Pins `thread` to `cpu`.
void pinTo(std::thread& thread, int cpu);

// A non-blocking socket for the target, bound to `source`, else to --source's address when
// one is given; the port is still chosen at connect time, against the whole address pair.
base::UniqueFd openSocket(const Options& opt, const sockaddr_storage* source = nullptr);

}  // namespace loadgen
