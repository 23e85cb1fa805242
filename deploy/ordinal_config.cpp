// p2p-ordinal-config: writes the config.json of the server running in this pod, from the
// ordinal in its host name (server-3 is server 3 of --servers N), or, with --discover, from
// its host name alone, its peers being found by a DNS name: the init step of the Kubernetes
// manifests and of the pods that podman runs from them. Prints what it wrote.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deploy/pod_config.hpp"
#include "deploy/pod_key_copy.hpp"

namespace {

// Goes to standard output for --help and to standard error after a usage error. The defaults it
// quotes (chords, 8001, 4, 30) are repeated by hand from the initializers of Arguments, so a
// change to one needs a change to the other.
constexpr std::string_view kUsage =
    "usage: p2p-ordinal-config --servers N [--peers chords|random:DEGREE] [--domain DOMAIN]\n"
    "                          [--port PORT] [--metrics HOST:PORT] [--store FILE] [--name NAME]\n"
    "                          [--out FILE]\n"
    "       p2p-ordinal-config --discover DNSNAME [--degree D] [--every SECONDS]\n"
    "                          [--peer-key FILE [--peer-key-from SECRET]]\n"
    "                          [--domain DOMAIN] [--port PORT]\n"
    "                          [--metrics HOST:PORT] [--store FILE] [--name NAME] [--out FILE]\n"
    "\n"
    "Writes FILE (config.json) for server I of N, I being the number after the last '-' of\n"
    "NAME (the host name): host name NAME.DOMAIN, port PORT (8001), and as peers the servers\n"
    "NAME-J.DOMAIN:PORT that --peers gives: chords (the default) links I to I+1, I-1, I+2,\n"
    "I+4, ... modulo N; random:DEGREE draws one graph in which every server has at least\n"
    "DEGREE peers, the same in every pod. --metrics adds the metrics listener, --store the\n"
    "store FILE (relative to the server's working directory) that keeps the node table.\n"
    "\n"
    "With --discover, the servers are the addresses DNSNAME resolves to (a headless\n"
    "Service): FILE names no peer and no count, only NAME.DOMAIN as the host name and\n"
    "\"discover\" with DNSNAME, PORT, D (4) and SECONDS (30), so that adding or removing a\n"
    "server changes no configuration. --peer-key names the file of the peers' shared key;\n"
    "with --peer-key-from, that file is first written as a copy of SECRET (a Kubernetes\n"
    "Secret's file, which its group may read), of mode 0400 and owned by this user, since\n"
    "the server refuses a key file that its group or others may read.\n";

// The command line once read. A text member without an initializer is empty until its option is
// given, and `servers` stays unset, which is how main tells which of the two modes was asked for.
struct Arguments {
  std::optional<int> servers;
  std::string peers = "chords";
  std::string domain;
  std::string port = "8001";
  std::string metrics;
  std::string store;
  std::string name;
  std::string out = "config.json";
  std::string discover;
  int degree = 4;
  int every = 30;
  std::string peerKey;
  std::string peerKeyFrom;
  // Since `peers` has a default, its value cannot show whether --peers was given; this flag lets
  // --discover refuse even an explicit "--peers chords".
  bool peersGiven = false;
};

// A whole number from `min` to `max`, or nothing.
std::optional<int> countIn(const std::string& text, int min, int max) {
  // stoi stops at the first character it cannot use, so the length it used is compared with the
  // whole: "12x" uses 2 of 3 characters and is refused. It throws on text without a number and on
  // one too large for an int, and both end as nothing.
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value >= min && value <= max) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Returns the exit status for main to pass on: 2 for a wrong command line, where failures of the
// work itself give 1.
int usageError(std::string_view why) {
  std::cerr << "p2p-ordinal-config: " << why << "\n" << kUsage;
  return 2;
}

std::string hostName() {
  std::string name(256, '\0');
  if (::gethostname(name.data(), name.size()) != 0) return {};
  // gethostname leaves the rest of the buffer as zero bytes; without the cut they would stay part
  // of the name and end up in the configuration.
  name.resize(std::strlen(name.c_str()));
  return name;
}

// Writes the file beside its final name first, so that a reader never sees half of it.
std::error_code writeWhole(const std::string& path, const std::string& text) {
  // The same folder as the target keeps both names on one file system, where rename replaces the
  // old file in a single step.
  const std::string partial = path + ".partial";
  {
    std::ofstream file(partial, std::ios::trunc);
    file << text;
    // Closed by hand before the check, because buffered text may reach the disk only now, and a
    // full disk would otherwise go unnoticed in the destructor.
    file.close();
    // A stream need not set errno; EIO stands in for 0, which would read as success.
    if (!file) return {errno != 0 ? errno : EIO, std::system_category()};
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Tested before the check for a value, as these are the only options that take none.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 == args.size())
      return usageError("unknown argument or missing value: " + std::string(arg));
    // The next word is taken as the value whatever it looks like: "--store --out" sets the store
    // to "--out".
    const std::string value(args[++i]);
    if (arg == "--servers") {
      try {
        std::size_t used = 0;
        parsed.servers = std::stoi(value, &used);
        // "3x" reads as 3 with 1 of 2 characters used, so the count is cleared again and the check
        // below reports it, as it does for 0.
        if (used != value.size() || *parsed.servers < 1) parsed.servers.reset();
      } catch (const std::exception&) {
      }
      if (!parsed.servers) return usageError("--servers takes a count from 1, not " + value);
    } else if (arg == "--peers") {
      parsed.peers = value;
      parsed.peersGiven = true;
    } else if (arg == "--discover") {
      parsed.discover = value;
    } else if (arg == "--degree" || arg == "--every") {
      const bool degree = arg == "--degree";
      // The two options differ only in their upper bound: 64 peers, or 86400 seconds, which is one
      // day.
      const std::optional<int> count = countIn(value, 1, degree ? 64 : 86400);
      if (!count) {
        return usageError(std::string(arg) + " takes a whole number from 1 to " +
                          (degree ? "64" : "86400") + ", not " + value);
      }
      (degree ? parsed.degree : parsed.every) = *count;
    } else if (arg == "--peer-key") {
      parsed.peerKey = value;
    } else if (arg == "--peer-key-from") {
      parsed.peerKeyFrom = value;
    } else if (arg == "--domain") {
      parsed.domain = value;
    } else if (arg == "--port") {
      parsed.port = value;
    } else if (arg == "--metrics") {
      parsed.metrics = value;
    } else if (arg == "--store") {
      parsed.store = value;
    } else if (arg == "--name") {
      parsed.name = value;
    } else if (arg == "--out") {
      parsed.out = value;
    } else {
      return usageError("unknown argument: " + std::string(arg));
    }
  }
  // This mode is complete in itself and returns from within the block; what follows it handles
  // --servers only. The combinations are checked here, after the loop, so the order of the options
  // does not matter.
  if (!parsed.discover.empty()) {
    if (parsed.servers || parsed.peersGiven) {
      return usageError("--discover takes neither --servers nor --peers");
    }
    if (!parsed.peerKeyFrom.empty() && parsed.peerKey.empty()) {
      return usageError("--peer-key-from takes --peer-key, the copy's file");
    }
    const std::string name = parsed.name.empty() ? hostName() : parsed.name;
    if (name.empty()) {
      std::cerr << "p2p-ordinal-config: this host has no name\n";
      return 1;
    }
    // The key before the configuration that names it.
    if (!parsed.peerKeyFrom.empty()) {
      const base::Result<void> copied = deploy::copyPeerKey(parsed.peerKeyFrom, parsed.peerKey);
      if (!copied) {
        // Only the "read" step concerns the source file; any other failure is reported against the
        // copy.
        const std::string& failed =
            copied.failure().step == "read" ? parsed.peerKeyFrom : parsed.peerKey;
        std::cerr << "p2p-ordinal-config: " << failed << ": " << copied.failure().message() << "\n";
        return 1;
      }
    }
    // The settings are matched by position and most of them are strings, so two swapped by mistake
    // could still compile.
    const std::string text =
        deploy::discoveredConfig(name, {parsed.discover, parsed.degree, parsed.every, parsed.domain,
                                        parsed.port, parsed.metrics, parsed.store, parsed.peerKey});
    if (std::error_code error = writeWhole(parsed.out, text)) {
      std::cerr << "p2p-ordinal-config: " << parsed.out << ": " << error.message() << "\n";
      return 1;
    }
    // Printed only once the file is in place, so a failed run leaves standard output empty.
    std::cout << text;
    return 0;
  }
  // Past this line the count is set and at least 1, which the dereferences below rely on.
  if (!parsed.servers) return usageError("--servers or --discover is required");
  // Parsed before the host name is looked at, so that a bad --peers is a usage error with status 2
  // on whichever host it runs.
  const deploy::PeerChoiceResult peers = deploy::parsePeerChoice(parsed.peers);
  if (!peers) return usageError(peers.failure().message());

  const std::string name = parsed.name.empty() ? hostName() : parsed.name;
  // Ordinals count from 0: with --servers 3 the valid names end in -0, -1 and -2.
  const std::optional<deploy::Ordinal> self = deploy::parseOrdinal(name, *parsed.servers);
  if (!self) {
    std::cerr << "p2p-ordinal-config: '" << name << "' is not NAME-I with I from 0 to "
              << *parsed.servers - 1 << "\n";
    return 1;
  }
  const std::string text = deploy::podConfig(
      *self, {*parsed.servers, *peers, parsed.domain, parsed.port, parsed.metrics, parsed.store});
  if (std::error_code error = writeWhole(parsed.out, text)) {
    std::cerr << "p2p-ordinal-config: " << parsed.out << ": " << error.message() << "\n";
    return 1;
  }
  std::cout << text;
  return 0;
}
