// The configuration of one server of a network: either of servers named NAME-0 ... NAME-(N-1)
// (the pods of a StatefulSet, or plain pods named the same way), whose peers follow from its
// ordinal, the number after the last '-' of its name; or of servers that find each other by
// a DNS name ("discover"), whose configuration needs nothing but the server's own name.
// Pure: no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace deploy {

// How a server's peers follow from its ordinal: a ring with chords (i±1, then i+2, i+4,
// i+8 ... while the step stays below N), or a random graph in which every server has at least
// `degree` peers, the same graph in every pod.
struct PeerChoice {
  enum class Shape { chords, random } shape = Shape::chords;
  int degree = 0;  // random only
};

// The choice, or why there is none: std::errc::invalid_argument with the reason in words.
using PeerChoiceResult = base::Result<PeerChoice>;

// Reads "chords" or "random:DEGREE" (DEGREE from 1).
PeerChoiceResult parsePeerChoice(std::string_view text);

// The ordinal of "NAME-I" and its NAME, for I from 0 to count-1; nothing otherwise.
struct Ordinal {
  std::string base;
  int index = 0;
};
std::optional<Ordinal> parseOrdinal(std::string_view podName, int count);

// The ordinals of server `index`'s peers, in the order it forwards queries to them.
std::vector<int> peersOf(int index, int count, PeerChoice choice);

struct PodNetwork {
  int count = 0;  // the servers, NAME-0 ... NAME-(count-1)
  PeerChoice peers;
  std::string domain;   // appended to each name after a dot when not empty
  std::string port;     // the port every server listens on
  std::string metrics;  // the metrics listener's HOST:PORT; empty: none
  std::string store;    // the store's file, relative to the server's working directory; empty: none
};

// The config.json of the server `self` of `network`, as indented JSON: its host name is its
// name (with the domain), its peers are the others' host names with the port; "metrics" and
// "store" follow when given.
std::string podConfig(const Ordinal& self, const PodNetwork& network);

// A network whose servers find each other by name: every server's configuration is the same
// but for its host name.
struct DiscoveredNetwork {
  std::string name;  // the DNS name whose addresses are the servers
  int degree = 4;
  int every = 30;       // seconds between look-ups
  std::string domain;   // appended to the server's own name after a dot when not empty
  std::string port;     // the port every server listens on
  std::string metrics;  // the metrics listener's HOST:PORT; empty: none
  std::string store;    // the store's file; empty: none
  std::string peerKey;  // the file holding the key the peers share; empty: none
};

// The config.json of the server named `self` (its own host name) of `network`, as indented
// JSON: host name `self` (with the domain), no configured peers, "discover" with the name,
// degree and every, then "metrics", "store" and "peer_key" when given.
std::string discoveredConfig(const std::string& self, const DiscoveredNetwork& network);

}  // namespace deploy
