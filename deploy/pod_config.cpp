// A pod's configuration from its ordinal.
#include "deploy/pod_config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tools/topology.hpp"

namespace deploy {
namespace {

// Every pod draws the same random graph: the seed is fixed, not the pod's own.
constexpr std::uint64_t kRandomGraphSeed = 1;

// from_chars takes a leading '-' but no '+' or blanks and stops at the first character it cannot
// use, so `end` must reach the end of the text: "3x" gives nothing. A number too large for int
// sets `ec`. Negative numbers pass, which is why the callers check the range.
std::optional<int> parseCount(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string hostOf(const std::string& base, int index, const std::string& domain) {
  std::string host = base + "-" + std::to_string(index);
  if (!domain.empty()) host += "." + domain;
  return host;
}

}  // namespace

PeerChoiceResult parsePeerChoice(std::string_view text) {
  if (text == "chords") return PeerChoice{};
  constexpr std::string_view kRandom = "random:";
  // substr clamps its length, so a text shorter than the prefix just compares unequal.
  if (text.substr(0, kRandom.size()) == kRandom) {
    const std::optional<int> degree = parseCount(text.substr(kRandom.size()));
    if (degree && *degree >= 1 && *degree < tools::kMaxServers) {
      return PeerChoice{PeerChoice::Shape::random, *degree};
    }
  }
  return base::fail(
      std::make_error_code(std::errc::invalid_argument), {},
      "peers must be chords or random:DEGREE (DEGREE from 1), not '" + std::string(text) + "'");
}

std::optional<Ordinal> parseOrdinal(std::string_view podName, int count) {
  const std::size_t dash = podName.rfind('-');
  // A dash at position 0 would leave an empty base, so "-1" is refused.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::optional<int> index = parseCount(podName.substr(dash + 1));
  if (!index || *index < 0 || *index >= count) return std::nullopt;
  return Ordinal{std::string(podName.substr(0, dash)), *index};
}

std::vector<int> peersOf(int index, int count, PeerChoice choice) {
  if (choice.shape == PeerChoice::Shape::random) {
    // Builds the graph of all `count` servers and keeps one row of it. Pods agree on the links
    // only while they pass the same count and degree, since these shape the graph along with the
    // seed.
    const tools::Topology graph =
        tools::buildTopology({tools::Shape::random, choice.degree}, count, kRandomGraphSeed);
    return graph[static_cast<std::size_t>(index)];
  }
  std::vector<int> peers;
  const auto add = [&](int step) {
    // % keeps the sign of its left side, so count is added before the second %: index 0, step -1,
    // count 5 gives -1, then 4. count must not be 0.
    const int peer = ((index + step) % count + count) % count;
    // In small networks steps coincide: with count 2, steps 1 and -1 both give the same peer; with
    // count 1 they give the server itself.
    if (peer != index && std::find(peers.begin(), peers.end(), peer) == peers.end()) {
      peers.push_back(peer);
    }
  };
  add(1);
  add(-1);
  // Chords go one way: of 16 servers, 0 lists 2, but 2 lists 3, 1, 4, 6 and 10.
  for (int step = 2; step < count; step *= 2) add(step);
  return peers;
}

std::string podConfig(const Ordinal& self, const PodNetwork& network) {
  // ordered_json writes keys in the order they are assigned, so moving an assignment changes the
  // text.
  nlohmann::ordered_json config;
  config["hostname"] = hostOf(self.base, self.index, network.domain);
  config["port"] = network.port;
  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  for (int peer : peersOf(self.index, network.count, network.peers)) {
    peers.push_back(hostOf(self.base, peer, network.domain) + ":" + network.port);
  }
  config["peers"] = std::move(peers);
  if (!network.metrics.empty()) config["metrics"] = network.metrics;
  if (!network.store.empty()) config["store"] = network.store;
  return config.dump(4) + "\n";
}

std::string discoveredConfig(const std::string& self, const DiscoveredNetwork& network) {
  nlohmann::ordered_json config;
  config["hostname"] = network.domain.empty() ? self : self + "." + network.domain;
  config["port"] = network.port;
  config["peers"] = nlohmann::ordered_json::array();
  // A list of pairs that each start with a string becomes a JSON object, not an array.
  config["discover"] = {
      {"name", network.name}, {"degree", network.degree}, {"every", network.every}};
  if (!network.metrics.empty()) config["metrics"] = network.metrics;
  if (!network.store.empty()) config["store"] = network.store;
  if (!network.peerKey.empty()) config["peer_key"] = network.peerKey;
  return config.dump(4) + "\n";
}

}  // namespace deploy
