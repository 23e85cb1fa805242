// p2p-net link and exec, the commands of a lab: a host's link changed while the lab runs
// (delay, loss, blocked hosts), and a program run on a host.
#include <unistd.h>

#include <algorithm>

#include "tools/net.hpp"
#include "tools/process.hpp"

namespace tools::net {
namespace {

// The lab recorded in `dir`, or nothing after saying that there is none and that `verb`
// needs one.
std::optional<lab::State> requireLab(const fs::path& dir, std::string_view verb) {
  auto lab = lab::loadState(dir);
  if (!lab) {
    printErr("no lab recorded in " + dir.string() + " (" + std::string(verb) +
             " needs a network made with --hosts)");
  }
  return lab;
}

// Whether `lab` has host `index`; says so when it has not.
bool labHasHost(const lab::State& lab, int index) {
  if (index < lab.hosts) return true;
  printErr("the lab has no host " + std::to_string(index));
  return false;
}

}  // namespace

int runLink(const NetOptions& o, const fs::path& dir) {
  auto lab = requireLab(dir, "link");
  if (!lab) return kExitFailed;
  std::vector<int> chosen;
  if (o.allHosts) {
    for (int i = 0; i < lab->hosts; ++i) chosen.push_back(i);
  } else if (!labHasHost(*lab, *o.target)) {
    return kExitFailed;
  } else {
    chosen.push_back(*o.target);
  }
  if (auto error = lab::checkCanRun(lab->hosts, o.delay.has_value(),
                                    o.loss.has_value() || o.block.has_value())) {
    printErr(*error);
    return kExitFailed;
  }
  for (int host : chosen) {
    lab::Link link = lab->links[static_cast<std::size_t>(host)];
    if (auto error = applyLinkOptions(o, lab->hosts, link)) {
      printErr(*error);
      return kExitFailed;
    }
    if (std::find(link.blocked.begin(), link.blocked.end(), host) != link.blocked.end()) {
      printErr("host " + std::to_string(host) + " cannot block itself");
      return kExitFailed;
    }
    if (auto error = lab::setLink(dir, *lab, host, link)) {
      printErr("host " + std::to_string(host) + ": " + *error);
      return kExitFailed;
    }
    printOut("host " + std::to_string(host) + " (" + lab::hostAddress(host) +
             "): " + lab::describeLink(link) + "\n");
  }
  return 0;
}

int runExec(const NetOptions& o, const fs::path& dir) {
  auto lab = requireLab(dir, "exec");
  if (!lab || !labHasHost(*lab, *o.target)) return kExitFailed;
  std::vector<std::string> args = lab::hostCommand(lab->prefix, *o.target);
  args.insert(args.end(), o.positional.begin(), o.positional.end());
  std::vector<char*> argv = tools::argvOf(args);
  ::execv(argv[0], argv.data());
  printErr("cannot run " + args[0] + ": " + errnoText());
  return kExitFailed;
}

}  // namespace tools::net
