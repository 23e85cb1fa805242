// The lab of p2p-net: every server on a host of its own, a network namespace with one
// interface and one address, all hosts on one bridge, as if each ran on a machine of its
// own. The bridge lives in a namespace of its own too ("hub"), so nothing of the lab shows
// in the machine's own network: the lab's addresses (10.77.0.0/16) exist only inside it.
//
// A host's link can be delayed (a vde_switch and a wirefilter between the host and the
// bridge, which delay both directions), lose packets and block chosen hosts (nftables rules
// inside the host's namespace). Every name the lab makes starts with a prefix drawn from the
// network's directory, so that labs of different directories never meet. Its state, with
// the ids of the helper processes it started, is kept in DIR/lab.json.
//
// Needs root, ip (iproute2), and for delays vde_switch and wirefilter, for loss and
// blocks nft.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::lab {

// The most hosts one lab may have.
inline constexpr int kMaxHosts = 250;

// The address of host `index` (0 to kMaxHosts - 1): 10.77.0.1, 10.77.0.2, ...
std::string hostAddress(int index);

// The lab's resolver: it reads every query and never answers, so that any name the
// servers look up (besides those of /etc/hosts) waits until the asker gives up.
inline constexpr std::string_view kResolverAddress = "10.77.1.53";

// A host's link to the bridge.
struct Link {
  int delayMs = 0;           // added to every packet, each direction
  int jitterMs = 0;          // the delay varies by up to this much either way
  int lossPermille = 0;      // each packet in or out lost with this chance, in 1/1000
  std::vector<int> blocked;  // hosts whose packets never reach this one, nor its theirs

  bool operator==(const Link&) const = default;
};

// Reads "MS" or "MS+JITTER" (whole milliseconds, at most 60000) into link's delay.
std::optional<std::string> parseDelay(std::string_view text, Link& link);
// Reads a percentage ("5", "0.5", 0 to 100) into link's loss.
std::optional<std::string> parseLoss(std::string_view text, Link& link);
// Reads "none" or host indices separated by commas ("1,4,7") into link's blocked hosts.
std::optional<std::string> parseBlocked(std::string_view text, int hosts, Link& link);

// "25+5 ms, 5% loss, blocks 3 4", or "-" for a plain link.
std::string describeLink(const Link& link);

struct Helper {
  std::string kind;  // "vde_switch", "wirefilter" or "resolver"
  int host = -1;     // the host it serves; -1 for the resolver
  pid_t pid = 0;
};

struct State {
  std::string prefix;  // of every namespace name, e.g. "p2plab-1a2b3c4d"
  int hosts = 0;
  std::vector<Link> links;  // one per host
  std::vector<Helper> helpers;
};

// The prefix of the lab of `dir` (an absolute, normal path).
std::string labPrefix(const std::filesystem::path& dir);

// The namespace of host `index`.
std::string hostNamespace(std::string_view prefix, int index);

// The lab's state as recorded in dir/lab.json; nothing when there is none.
std::optional<State> loadState(const std::filesystem::path& dir);

// Why a lab of `hosts` hosts cannot be made here (not root, a tool or kernel limit
// missing), or nothing when it can. `delays` and `filters` say whether the links need
// vde_switch and wirefilter, and nft.
std::optional<std::string> checkCanRun(int hosts, bool delays, bool filters);

// Makes the lab of `hosts` hosts with the given links (one per host) and records it in
// dir/lab.json; the error's text, after which removeLab still removes what was made.
std::optional<std::string> createLab(const std::filesystem::path& dir, int hosts,
                                     const std::vector<Link>& links);

// Gives host `index` of the recorded lab the link `link`.
std::optional<std::string> setLink(const std::filesystem::path& dir, State& state, int index,
                                   const Link& link);

// The command that runs a program on host `index`: "ip netns exec NAMESPACE"; the
// program's own arguments follow. The program sees the lab's resolver as its resolver.
std::vector<std::string> hostCommand(std::string_view prefix, int index);

// Removes everything of the lab of `dir`, also of one whose making was cut short: stops
// the recorded helper processes by their ids, deletes the namespaces (and with them the
// bridge, links and taps), the resolver settings and dir/lab.json. What it did, a line
// each; errors say what is left.
struct RemoveReport {
  std::vector<std::string> done;
  std::vector<std::string> errors;
};
RemoveReport removeLab(const std::filesystem::path& dir);

// Whether any namespace of the lab of `dir` exists.
bool labExists(const std::filesystem::path& dir);

// The silent resolver itself: binds UDP port 53 of `address`, prints "ready" and then
// reads and drops every datagram until killed. Returns only on an error (its exit status).
int runSilentResolver(std::string_view address);

}  // namespace tools::lab
