// p2p-net freeze, resume, kill and start: one recorded server stopped with SIGSTOP,
// continued, killed, or started again in its folder (and on its lab host), its new id
// recorded.
#include <signal.h>

#include <thread>

#include "tools/net.hpp"
#include "tools/process.hpp"

namespace tools::net {

// Both commands find the target with findServer and test it with isRunning before they act:
// runSignal refuses a server that is not running, runStart one that is. runSignal then waits for
// the effect, either the process gone or its run state changed. runStart puts the new pid into the
// pids file before it waits for the server to listen, so the record names the new process even
// when that wait fails.
int runSignal(const NetOptions& o, const fs::path& dir) {
  FindResult found = findServer(dir, *o.target);
  if (!found.error.empty()) {
    printErr(found.error);
    return kExitFailed;
  }
  const ServerRecord& r = *found.record;
  const std::string name =
      "server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) + ")";
  // The pid comes from a file and the system may have given it to another process since, so it is
  // checked before anything is signalled.
  if (!isRunning(r, dir)) {
    printErr(name + " is not running");
    return kExitFailed;
  }
  const int signal = o.command == NetCommand::freeze   ? SIGSTOP
                     : o.command == NetCommand::resume ? SIGCONT
                                                       : SIGKILL;
  if (::kill(r.pid, signal) != 0) {
    printErr("cannot signal " + name + ": " + errnoText());
    return kExitFailed;
  }
  if (o.command == NetCommand::kill) {
    // waitStopped returns the records that still run, so an empty result means that the process is
    // gone.
    if (!waitStopped({r}, dir, kKillTimeout).empty()) {
      printErr(name + " still runs after SIGKILL");
      return kExitFailed;
    }
    printOut("killed " + name + "\n");
    return 0;
  }
  // Wait until /proc shows the change, so that what follows meets the server frozen or not.
  const std::string wanted = o.command == NetCommand::freeze ? "frozen" : "running";
  const auto deadline = Clock::now() + kKillTimeout;
  while (runState(r.pid) != wanted && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  printOut((o.command == NetCommand::freeze ? "froze " : "resumed ") + name + "\n");
  return 0;
}

int runStart(const NetOptions& o, const fs::path& dir) {
  FindResult found = findServer(dir, *o.target);
  if (!found.error.empty()) {
    printErr(found.error);
    return kExitFailed;
  }
  ServerRecord r = *found.record;
  if (isRunning(r, dir)) {
    printErr("server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) +
             ") is running already");
    return kExitFailed;
  }
  auto lab = lab::loadState(dir);
  // In a lab the host's command is passed along, so that the server starts on its own host;
  // without one the list is empty.
  StartResult start =
      startServer(r.binary, serverFolder(dir, r.index),
                  lab ? lab::hostCommand(lab->prefix, r.index) : std::vector<std::string>{});
  if (start.pid < 0) {
    printErr("server " + std::to_string(r.index) + " did not start: " + start.error);
    return kExitFailed;
  }
  r.pid = start.pid;
  std::string lines;
  // The file is rewritten whole: with servers 0, 1 and 2 recorded and 1 started again, 0 and 2
  // keep their lines and 1 gets the new pid.
  for (const auto& other : found.all) lines += recordLine(other.index == r.index ? r : other);
  if (auto error = writeText(pidsPath(dir), lines)) {
    printErr(*error);
    return kExitFailed;
  }
  if (auto error = waitListening(r.pid, serverFolder(dir, r.index), Clock::now() + kStartTimeout)) {
    printErr("server " + std::to_string(r.index) + " " + *error);
    return kExitFailed;
  }
  printOut("started server " + std::to_string(r.index) + " (pid " + std::to_string(r.pid) + ")\n");
  return 0;
}

}  // namespace tools::net
