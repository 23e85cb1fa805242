// Topologies. The random shape draws from SplitMix64 rather than a standard distribution,
// whose results differ between standard libraries: a seed names the same graph everywhere.
#include "tools/topology.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

namespace tools {
namespace {

// An undirected graph being built, kept as an adjacency matrix and peer lists.
class Graph {
 public:
  // The initialisers run in the order the members are declared, and both linked_ and peers_ read
  // size_, so size_ must stay declared first. The matrix takes count squared flags: a million for
  // 1000 servers.
  explicit Graph(int count)
      : size_(static_cast<std::size_t>(count)), linked_(size_ * size_, false), peers_(size_) {}

  // Ignores a self link and a pair already linked, so callers may ask twice: a ring of 2 asks for
  // 0-1 and then 1-0, and each server still gets one peer. Matrix and lists change together, which
  // keeps linked() and degree() in agreement.
  void link(int a, int b) {
    if (a == b || linked(a, b)) return;
    linked_[index(a, b)] = true;
    linked_[index(b, a)] = true;
    peers_[static_cast<std::size_t>(a)].push_back(b);
    peers_[static_cast<std::size_t>(b)].push_back(a);
  }
  bool linked(int a, int b) const { return linked_[index(a, b)]; }
  std::size_t degree(int a) const { return peers_[static_cast<std::size_t>(a)].size(); }

  // Callable on an rvalue only, because it moves the lists out and leaves the graph without them.
  // Until here the peers stand in the order they were linked; the sort gives the ascending order
  // the header promises.
  Topology take() && {
    for (auto& list : peers_) std::sort(list.begin(), list.end());
    return std::move(peers_);
  }

 private:
  // Row by row: with 4 servers, the pair (1, 3) is flag 1 * 4 + 3 = 7. Both (a, b) and (b, a) have
  // a flag, so a lookup works from either end.
  std::size_t index(int a, int b) const {
    return static_cast<std::size_t>(a) * size_ + static_cast<std::size_t>(b);
  }
  std::size_t size_;
  std::vector<bool> linked_;
  Topology peers_;
};

// Every draw comes from this one generator in a fixed sequence. Adding, dropping or reordering a
// draw below gives existing seeds different graphs.
Topology randomTopology(int count, int degree, std::uint64_t seed) {
  SplitMix64 random(seed);
  Graph graph(count);
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  // Shuffled so that the tree does not favour low indices. Position k then links to one of the
  // positions 0 to k - 1, all joined already, so no cycle can form; starting at k = 1 also keeps
  // the bound of below() above zero.
  random.shuffle(order);
  // A random spanning tree first, so that every server reaches every other.
  for (std::size_t k = 1; k < order.size(); ++k) graph.link(order[k], order[random.below(k)]);

  // A server has at most count - 1 distinct peers: degree 9 among 6 servers becomes 5. Without the
  // cap the target could not be met.
  const std::size_t wanted = static_cast<std::size_t>(std::min(degree, count - 1));
  // One pass is enough, since links are never removed and a server that has reached the target
  // stays there. Some end above it, through the tree or through links from servers handled later.
  for (int u : order) {
    if (graph.degree(u) >= wanted) continue;
    // Servers still short of peers first, so that degrees stay even.
    std::vector<int> shortOnes;
    std::vector<int> others;
    // Leaving out u and its present peers means that each link made below raises the degree of u
    // by one. The count - 1 - degree(u) candidates are enough to reach the target.
    for (int v = 0; v < count; ++v) {
      if (v == u || graph.linked(u, v)) continue;
      (graph.degree(v) < wanted ? shortOnes : others).push_back(v);
    }
    // The two groups are shuffled apart and then joined; shuffling the joined list would lose the
    // preference for servers still short of peers.
    random.shuffle(shortOnes);
    random.shuffle(others);
    shortOnes.insert(shortOnes.end(), others.begin(), others.end());
    for (int v : shortOnes) {
      if (graph.degree(u) >= wanted) break;
      graph.link(u, v);
    }
  }
  return std::move(graph).take();
}

// Accepts plain decimal digits with a value from 0 to limit - 1; the limit itself is refused. The
// sign test comes first because from_chars would read "-0" as 0. Text left over, as in "12x",
// fails the end test, and a number too large for int comes back as an error.
std::optional<int> parseIndex(std::string_view text, int limit) {
  int value = 0;
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value >= limit) {
    return std::nullopt;
  }
  return value;
}

// The result is a view into the caller's text. Including '\r' lets files with CRLF line ends parse
// like any other.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// A run of separators counts as one, so "3, 1" gives "3" and "1" and stray commas add no empty
// item. For the last item end is npos, and substr cuts the oversized length at the end of the
// text.
std::vector<std::string_view> splitList(std::string_view text) {
  constexpr std::string_view kSeparators = " \t\r,";
  std::vector<std::string_view> out;
  std::size_t start = text.find_first_not_of(kSeparators);
  while (start != std::string_view::npos) {
    std::size_t end = text.find_first_of(kSeparators, start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string_view::npos ? end : text.find_first_not_of(kSeparators, end);
  }
  return out;
}

base::Failure invalid(std::string message) {
  return base::fail(std::make_error_code(std::errc::invalid_argument), {}, std::move(message));
}

base::Failure fileError(int line, std::string message) {
  return invalid("line " + std::to_string(line) + ": " + std::move(message));
}

// The error for a field that is no server index. Built by appending: g++ 12 warns of an
// overlapping copy (-Wrestrict) that is not there in the chained operator+ of the release
// build.
std::string notAnIndex(std::string_view text) {
  std::string message = "'";
  message.append(text).append("' is not a server index from 0 to ");
  message.append(std::to_string(kMaxServers - 1));
  return message;
}

}  // namespace

TopologyShapeResult parseTopologyShape(std::string_view text) {
  TopologyShape choice;
  std::string_view name = text.substr(0, text.find(':'));
  if (name == "chain" && name == text) {
    choice.shape = Shape::chain;
  } else if (name == "ring" && name == text) {
    choice.shape = Shape::ring;
  } else if (name == "star" && name == text) {
    choice.shape = Shape::star;
  } else if (name == "random") {
    choice.shape = Shape::random;
    if (name != text) {
      auto degree = parseIndex(text.substr(name.size() + 1), kMaxServers + 1);
      if (!degree || *degree < 1) {
        return invalid("the degree of random:DEGREE must be from 1 to " +
                       std::to_string(kMaxServers) + ", not '" +
                       std::string(text.substr(name.size() + 1)) + "'");
      }
      choice.degree = *degree;
    }
  } else {
    return invalid("unknown topology '" + std::string(text) +
                   "' (chain, ring, star, random or random:DEGREE)");
  }
  return choice;
}

std::string topologyName(TopologyShape choice) {
  // By Shape.
  constexpr std::string_view kNames[] = {"chain", "ring", "star", "random"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Shape::random) + 1);
  std::string name(kNames[static_cast<std::size_t>(choice.shape)]);
  if (choice.shape == Shape::random) name.append(":").append(std::to_string(choice.degree));
  return name;
}

Topology buildTopology(TopologyShape choice, int count, std::uint64_t seed) {
  if (choice.shape == Shape::random) return randomTopology(count, choice.degree, seed);
  Graph graph(count);
  // Each server from 1 up links to one lower index: the centre 0 for a star, its predecessor
  // otherwise. A count of 1 makes no link here, and the ring's closing link 0-0 is then dropped by
  // link().
  for (int i = 1; i < count; ++i) graph.link(choice.shape == Shape::star ? 0 : i - 1, i);
  if (choice.shape == Shape::ring) graph.link(count - 1, 0);
  return std::move(graph).take();
}

TopologyFileResult parseTopologyFile(std::string_view text) {
  Topology topology;
  std::vector<bool> given;
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;

    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return fileError(lineNumber, "expected 'SERVER: PEER PEER ...'");
    }
    std::string_view serverText = trim(line.substr(0, colon));
    auto server = parseIndex(serverText, kMaxServers);
    if (!server) {
      return fileError(lineNumber, notAnIndex(serverText));
    }
    std::vector<int> peers;
    for (std::string_view peerText : splitList(line.substr(colon + 1))) {
      auto peer = parseIndex(peerText, kMaxServers);
      if (!peer) {
        return fileError(lineNumber, notAnIndex(peerText));
      }
      if (*peer == *server) {
        return fileError(lineNumber, "server " + std::to_string(*server) + " lists itself");
      }
      if (std::find(peers.begin(), peers.end(), *peer) != peers.end()) {
        return fileError(lineNumber, "peer " + std::to_string(*peer) + " listed twice");
      }
      peers.push_back(*peer);
    }

    int highest = *server;
    for (int peer : peers) highest = std::max(highest, peer);
    if (static_cast<std::size_t>(highest) >= topology.size()) {
      topology.resize(static_cast<std::size_t>(highest) + 1);
      given.resize(topology.size(), false);
    }
    if (given[static_cast<std::size_t>(*server)]) {
      return fileError(lineNumber, "server " + std::to_string(*server) + " given twice");
    }
    given[static_cast<std::size_t>(*server)] = true;
    topology[static_cast<std::size_t>(*server)] = std::move(peers);
  }
  if (topology.empty()) return invalid("no server in the file");
  return topology;
}

}  // namespace tools
