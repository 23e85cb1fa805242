// Peer graphs for a local network of servers: the usual shapes (chain, ring, star, random)
// and the small text format in which an operator writes a graph by hand. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tools {

// The random numbers behind the random shape: SplitMix64, whose sequence is the same with
// every standard library, so that a seed names the same graph everywhere.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number below `bound` (> 0); the bias is far below anything a graph would show.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

  template <typename T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[below(i)]);
  }

 private:
  std::uint64_t state_;
};

// peers[i] holds the indices of server i's peers, in the order it forwards queries to them.
using Topology = std::vector<std::vector<int>>;

// The most servers one network may have.
inline constexpr int kMaxServers = 1000;

enum class Shape { chain, ring, star, random };

struct TopologyShape {
  Shape shape = Shape::chain;
  int degree = 2;  // random only: the fewest peers a server gets
};

// The shape, or why there is none: std::errc::invalid_argument with the reason in words.
using TopologyShapeResult = base::Result<TopologyShape>;

// Reads "chain", "ring", "star", "random" or "random:DEGREE" (DEGREE from 1 to kMaxServers).
TopologyShapeResult parseTopologyShape(std::string_view text);

// The name of a shape as parseTopologyShape reads it ("random:3" for random).
std::string topologyName(TopologyShape choice);

// The graph of `count` servers (1 to kMaxServers). Every link goes both ways, so a query
// can reach any server from any other; each peer list is in ascending order. chain: i and
// i+1 linked; ring: the chain with the last linked to the first; star: server 0 linked to
// all others; random: a random spanning tree plus random links until every server has at
// least min(degree, count - 1) peers, the same graph for the same seed.
Topology buildTopology(TopologyShape choice, int count, std::uint64_t seed);

// The graph, or why there is none: std::errc::invalid_argument with the reason in words,
// which names the line at fault.
using TopologyFileResult = base::Result<Topology>;

// Parses a hand-written graph: lines "SERVER: PEER PEER ...", indices from 0, links one
// way only (as written), '#' starting a comment, blank lines ignored. The network has one
// server more than the largest index named; a server without a line has no peers. Fails
// on a malformed line, a server given twice, a server listed as its own peer, a peer
// listed twice, an index of kMaxServers or more, or a file naming no server.
TopologyFileResult parseTopologyFile(std::string_view text);

}  // namespace tools
