// p2p-sim: floods through a modelled network (tools/flood_sim.hpp), on the graphs p2p-net
// runs (a topology file, or the same shape and seed) or on random graphs larger than any
// machine here holds. Prints one JSON line per flood, for bench/sim.py and for people.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/args.hpp"
#include "base/file.hpp"
#include "tools/flood_sim.hpp"
#include "tools/topology.hpp"

namespace {

// Reads the command line into one set of options, builds a single modelled network from them, and
// runs one simulated flood for each combination of forwarding mode, round trip, hop limit, run,
// loss and origin. The graph, names, holders and server states are fixed before the first flood;
// inside the loops main changes only the network's link delay. Kept round trips and link state are
// shared by the floods of one run, so the nesting and order of the loops are part of the result.
// Wrong usage ends with status 2 before any flood, an exception with status 1.
constexpr std::string_view kUsage =
    R"(Usage: p2p-sim (--topology-file FILE | --servers N [--topology SHAPE] [--seed S]) [OPTIONS]

Floods a modelled network of servers by the servers' own rules and prints, for each flood,
one JSON line: the exchanges made, copies answered empty, bytes sent and received across
the network, the time until the origin replies, and the holders found of those within reach.

  --topology-file FILE  the graph as p2p-net reads it ("0: 1 2" per line)
  --servers N           with --topology (chain, ring, star, random:DEGREE; chain unless
                        given) and --seed S: up to 1000 servers the graph p2p-net builds for
                        the same shape and seed; above, a random graph by the same rule
  --from LIST           the servers asked, as "0,5,9" (0)
  --ttl LIST            the hop limits (3)
  --forwarding LIST     sequential, parallel (sequential)
  --rtt LIST            round trips between two servers in ms, a quarter on each link
                        as in p2p-net's lab (0)
  --holders LIST        the servers whose index holds the file (none)
  --holder-share F      or this share of the servers, drawn with --holder-seed S (1)
  --frozen LIST         servers that accept connections and never answer
  --killed LIST         servers that refuse connections
  --names KIND          the servers' host:port texts: loopback[:PORT] (127.0.0.1:8001 up),
                        lab (10.77.0.1:8001 up) or wide (10.0.0.0/8, port 8001); loopback
  --serve-cost-us C     a server's own time per request it serves, microseconds (0)
  --ask-cost-us C       a server's own time per exchange it starts, microseconds (0)
  --jitter-us J         each request reaches its peer up to J µs late, drawn from
                        --jitter-seed S (0: never)
  --summary-depth H     peers tell each other the files within 0 to H hops of them,
                        and a branch that cannot hold the file is not asked (off)
  --summary-files F     with --summary-depth: each server shares F names, which fill the
                        servers' real filters, whose false positives send a query down a
                        branch that holds nothing (drawn with --summary-seed S, 1); adds the
                        summaries' own bytes a server sends and receives a second when
                        every summary changes each period (0: summaries that never err)
  --queries-per-second Q  with --summary-files: adds the Mbit/s a server sends and
                        receives in all when every server asks Q such floods a second
  --loss LIST           every host drops this per cent of the packets entering it and of
                        those leaving it, drawn with --loss-seed S (0); each exchange's
                        segments are then resent as the servers and the kernel resend them.
                        Several: each run floods the list at each loss in turn, through the
                        same kernels and links, as make bench-net's lossy grid does:
  --race-floor-ms MS    a connection not made within max(MS, the round trip) is raced (200)
  --connect-attempts N  by new attempts, one each such delay, N in all (3; 1: no race)
  --syn-timeout-ms MS   a lost connection request is resent after MS, 4 times, then after
                        twice as long each time; a lost answer after MS, then twice as long
                        each time (1000)
  --no-data-backoff     data is resent on every time-out after one time-out, never doubled
  --rto-max-ms MS       no time-out on data longer than MS, as the per-socket cap sets it
  --no-kept-round-trips the kernels keep no round trip from a closed connection for the
                        next (with it, the floods of the list run one after another, and
                        a round trip measured long seeds the time-outs of those after)
  --reply-with-fin      the reply's segment carries the end of the stream
  --request-retry-rtt F a lost request is resent every F round trips, in place of the
                        kernel's probe and time-outs
  --twin                every exchange asks on two connections from the start, the peer
                        answering on both
  --twin-after-loss     a server that had a segment of its own resent asks on two
                        connections for the next 30 s (the servers' rule; always with links)
  --ideal-recovery      every lost segment is resent one round trip after it was sent
  --ideal-connections   only every lost connection request or answer
  --ideal-data          only every lost segment of data or end of stream
  --repeat N            the floods of the list N times over, each time with segments lost
                        anew and no round trip kept before (1)
  --links KIND          none, or kept: servers forward over kept links, opened on first
                        use, the floods of a run (every loss of it) keeping them (none)
  --loops N             with kept links, each server's event loops: a link per peer and
                        loop (1: the servers steer a light load to their first loop)
  --link-ack-delay-ms MS  a link's frame is acknowledged MS late (a delayed
                        acknowledgement), which its kernel's round trip and time-outs learn (40)
  --reply               add the origin's reply to each line
)";

// The values of the command line; each initial value is what leaving the option out means. The
// lists drive the nested loops of main, so their lengths multiply into the number of lines
// printed, and their order is the order of the lines.
struct Options {
  std::optional<std::string> topologyFile;
  // Zero means that --servers was not given, which is why the option itself refuses anything below
  // 1.
  int servers = 0;
  tools::TopologyShape shape;
  std::uint64_t seed = 1;
  std::vector<long> from{0};
  std::vector<long> ttls{3};
  std::vector<tools::SimForwarding> modes{tools::SimForwarding::sequential};
  std::vector<long> rtts{0};
  std::vector<long> holders;
  // Below zero means not given. The option takes only 0 to 1, so the mark cannot be typed, and 0
  // stays a real share that still yields one holder.
  double holderShare = -1;
  std::uint64_t holderSeed = 1;
  std::vector<long> frozen;
  std::vector<long> killed;
  std::string names = "loopback";
  long serveCostUs = 0;
  long askCostUs = 0;
  long jitterUs = 0;
  std::uint64_t jitterSeed = 1;
  // Here -1 is off, since 0 is a depth of its own; main tests for >= 0, not for non-zero.
  long summaryDepth = -1;
  long summaryFiles = 0;
  std::uint64_t summarySeed = 1;
  double queriesPerSecond = 0;
  bool reply = false;
  // Per cent, not fractions. The single 0 gives one round without loss, so the loop over losses
  // needs no special case when --loss is absent.
  std::vector<double> losses{0};
  std::uint64_t lossSeed = 1;
  tools::SimLinks links;
  long repeat = 1;
  tools::SimRecovery recovery;
};

using base::cli::parseNumber;

// Cuts the text at its commas and gives up on the whole list at the first piece that is no number.
// "0,5,9" gives 0, 5 and 9; empty text gives an empty list, and a comma at the end adds nothing
// because the rest is then empty. Whether a number fits its use is not checked here: inRange does
// that for server indexes once the graph is known.
std::optional<std::vector<long>> numberList(std::string_view text) {
  std::vector<long> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Without a further comma `comma` is npos and substr takes all that is left, so the last piece
    // needs no code of its own.
    auto value = parseNumber<long>(text.substr(0, comma));
    if (!value) return {};
    out.push_back(*value);
    // The test for npos is what ends the loop: npos + 1 wraps to 0, and substr(0) would hand back
    // the same text for ever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// Walks the text as numberList does, matching whole words exactly, and one unknown word refuses
// the list. Repeats are kept, so "parallel,parallel" runs every flood twice.
std::optional<std::vector<tools::SimForwarding>> modeList(std::string_view text) {
  std::vector<tools::SimForwarding> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    if (word == "sequential") {
      out.push_back(tools::SimForwarding::sequential);
    } else if (word == "parallel") {
      out.push_back(tools::SimForwarding::parallel);
    } else {
      return {};
    }
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// Writes to stderr, which leaves stdout to the JSON lines, and returns the exit status so that
// main can return the call itself. The usage text is copied to a std::string because %s needs a
// terminating null, which a string_view does not promise.
int usageError(const std::string& message) {
  std::fprintf(stderr, "p2p-sim: %s\n%s", message.c_str(), std::string(kUsage).c_str());
  return 2;
}

// Makes the host:port text of server i, counting hosts from i + 1 so that server 0 never gets a
// host number of 0. The wide kind spreads that number over the three low bytes: server 299 is host
// 300 = 1 * 256 + 44, so its bytes are 0, 1 and 44. Lab and wide keep one port and vary the host;
// loopback keeps the host and varies the port.
std::string nameOf(std::string_view kind, int i) {
  if (kind == "lab") return "10.77.0." + std::to_string(i + 1) + ":8001";
  if (kind == "wide") {
    const int host = i + 1;
    return "10." + std::to_string((host >> 16) & 255) + "." + std::to_string((host >> 8) & 255) +
           "." + std::to_string(host & 255) + ":8001";
  }
  long port = 8001;
  // "loopback" is eight characters and the colon the ninth, so the port's digits begin at 9. With
  // "loopback:9000" server 2 gets port 9002.
  if (kind.size() > 9) port = parseNumber<long>(kind.substr(9)).value_or(8001);
  return "127.0.0.1:" + std::to_string(port + i);
}

// Guards the places in main that use these numbers as vector indexes without a further test. An
// empty list passes, which the lists of holders, frozen and killed servers rely on, being empty by
// default.
bool inRange(const std::vector<long>& list, std::size_t count) {
  for (long i : list) {
    if (i < 0 || static_cast<std::size_t>(i) >= count) return false;
  }
  return true;
}

// Puts a backslash before each quote and backslash and copies other bytes as they are. Only the
// ids of a reply go through it; the other strings in a line are fixed words that need no escape.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The try block is the whole body of the function, so an exception from reading the options,
// building the graph or any flood reaches the one handler at the end.
int main(int argc, char** argv) try {
  Options o;
  struct Rule {
    const char* name;
    bool takesValue;
  };
  // Each name here needs a branch of its own in onOption. One without a branch would drop to the
  // last else there and be read as the list of killed servers.
  static constexpr Rule kRules[] = {
      {"--topology-file", true},
      {"--servers", true},
      {"--topology", true},
      {"--seed", true},
      {"--holder-seed", true},
      {"--from", true},
      {"--ttl", true},
      {"--rtt", true},
      {"--holders", true},
      {"--frozen", true},
      {"--killed", true},
      {"--forwarding", true},
      {"--holder-share", true},
      {"--names", true},
      {"--serve-cost-us", true},
      {"--ask-cost-us", true},
      {"--summary-depth", true},
      {"--summary-files", true},
      {"--summary-seed", true},
      {"--queries-per-second", true},
      {"--reply", false},
      {"--jitter-us", true},
      {"--jitter-seed", true},
      {"--loss", true},
      {"--loss-seed", true},
      {"--repeat", true},
      {"--race-floor-ms", true},
      {"--connect-attempts", true},
      {"--syn-timeout-ms", true},
      {"--no-data-backoff", false},
      {"--reply-with-fin", false},
      {"--request-retry-rtt", true},
      {"--ideal-recovery", false},
      {"--ideal-connections", false},
      {"--ideal-data", false},
      {"--rto-max-ms", true},
      {"--no-kept-round-trips", false},
      {"--twin", false},
      {"--twin-after-loss", false},
      {"--links", true},
      {"--loops", true},
      {"--link-ack-delay-ms", true},
  };
  // Stores one option's value in `o` and returns nothing, or returns the text of what is wrong
  // with the value. Values are assigned, so an option given twice keeps the later value; only the
  // --ideal options add up.
  auto onOption = [&o](const Rule& rule, std::string_view value) -> std::optional<std::string> {
    const std::string_view name = rule.name;
    const std::string bad = "bad value for " + std::string(name) + ": '" + std::string(value) + "'";
    // Replaces the target only when the whole list could be read, so a bad value leaves the former
    // list, such as a default, as it was.
    auto list = [&](std::vector<long>& into) {
      auto parsed = numberList(value);
      if (parsed) into = std::move(*parsed);
      return parsed.has_value();
    };
    if (name == "--reply") {
      o.reply = true;
    } else if (name == "--summary-files" || name == "--summary-seed") {
      auto n = parseNumber<long>(value);
      // The sign is tested before the seed is cast to unsigned, where -1 would quietly become 2^64
      // - 1.
      if (!n || *n < 0) return bad;
      if (name == "--summary-files") {
        o.summaryFiles = *n;
      } else {
        o.summarySeed = static_cast<std::uint64_t>(*n);
      }
    } else if (name == "--queries-per-second") {
      auto q = parseNumber<double>(value);
      if (!q || *q < 0) return bad;
      o.queriesPerSecond = *q;
    } else if (name == "--no-data-backoff") {
      o.recovery.dataBackoff = false;
    } else if (name == "--no-kept-round-trips") {
      o.recovery.keptRoundTrips = false;
    } else if (name == "--twin") {
      o.recovery.twin = true;
    } else if (name == "--twin-after-loss") {
      o.recovery.twinAfterLoss = true;
    } else if (name == "--reply-with-fin") {
      o.recovery.replyWithFin = true;
    } else if (name == "--ideal-recovery" || name == "--ideal-connections" ||
               name == "--ideal-data") {
      // Each flag is set by every name but the one that excludes it: --ideal-data sets only the
      // second, --ideal-connections only the first, --ideal-recovery both. The |= keeps what an
      // earlier option set, so the two narrower options together equal --ideal-recovery.
      o.recovery.idealConnections |= name != "--ideal-data";
      o.recovery.idealData |= name != "--ideal-connections";
    } else if (name == "--links") {
      if (value != "none" && value != "kept") return bad;
      o.links.kept = value == "kept";
    } else if (name == "--loss") {
      o.losses.clear();
      // The second half of the condition forces one pass even for an empty value, so that it
      // reaches parseNumber instead of leaving no loss at all, with which main would run no flood.
      // From then on the loop ends when the text is used up.
      for (std::string_view text = value; !text.empty() || o.losses.empty();) {
        const std::size_t comma = text.find(',');
        auto share = parseNumber<double>(text.substr(0, comma));
        if (!share || *share < 0 || *share > 100) return bad;
        o.losses.push_back(*share);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      }
    } else if (name == "--request-retry-rtt") {
      auto share = parseNumber<double>(value);
      if (!share || *share < 0) return bad;
      o.recovery.requestRetryRtts = *share;
    } else if (name == "--race-floor-ms" || name == "--connect-attempts" ||
               name == "--syn-timeout-ms" || name == "--repeat" || name == "--rto-max-ms" ||
               name == "--loops" || name == "--link-ack-delay-ms") {
      auto n = parseNumber<long>(value);
      // A floor or an acknowledgement delay of 0 ms is allowed; the counts and time-outs start at
      // 1. A --repeat of 0, for one, would leave the run loop with nothing to do.
      if (!n || *n < (name == "--race-floor-ms" || name == "--link-ack-delay-ms" ? 0 : 1))
        return bad;
      if (name == "--race-floor-ms") {
        o.recovery.raceFloor = std::chrono::milliseconds(*n);
      } else if (name == "--connect-attempts") {
        o.recovery.connectAttempts = static_cast<int>(*n);
      } else if (name == "--syn-timeout-ms") {
        o.recovery.synTimeout = std::chrono::milliseconds(*n);
      } else if (name == "--rto-max-ms") {
        o.recovery.rtoCap = std::chrono::milliseconds(*n);
      } else if (name == "--link-ack-delay-ms") {
        o.links.ackDelay = std::chrono::milliseconds(*n);
      } else if (name == "--loops") {
        o.links.loops = static_cast<int>(*n);
      } else {
        o.repeat = *n;
      }
    } else if (name == "--topology-file") {
      o.topologyFile = std::string(value);
    } else if (name == "--servers") {
      auto n = parseNumber<int>(value);
      if (!n || *n < 1) return bad;
      o.servers = *n;
    } else if (name == "--topology") {
      auto parsed = tools::parseTopologyShape(value);
      // The shape's parser explains its own refusal, so its message is passed on in place of the
      // general one.
      if (!parsed) return parsed.failure().message();
      o.shape = *parsed;
    } else if (name == "--seed" || name == "--holder-seed" || name == "--jitter-seed" ||
               name == "--loss-seed") {
      // Read as unsigned 64-bit from the start, so seeds above the range of long can be given too.
      // The chained conditional below yields the chosen field itself, which is why it can stand on
      // the left of the assignment.
      auto seed = parseNumber<std::uint64_t>(value);
      if (!seed) return bad;
      (name == "--seed"          ? o.seed
       : name == "--holder-seed" ? o.holderSeed
       : name == "--jitter-seed" ? o.jitterSeed
                                 : o.lossSeed) = *seed;
    } else if (name == "--forwarding") {
      auto modes = modeList(value);
      if (!modes) return bad;
      o.modes = *modes;
    } else if (name == "--holder-share") {
      auto share = parseNumber<double>(value);
      if (!share || *share < 0 || *share > 1) return bad;
      o.holderShare = *share;
    } else if (name == "--names") {
      if (value != "lab" && value != "wide" && value.substr(0, 8) != "loopback") return bad;
      o.names = std::string(value);
    } else if (name == "--serve-cost-us" || name == "--ask-cost-us" || name == "--jitter-us" ||
               name == "--summary-depth") {
      auto n = parseNumber<long>(value);
      // The depth may be -1, which switches summaries off again after an earlier --summary-depth;
      // the three times must be 0 or more.
      if (!n || *n < (name == "--summary-depth" ? -1 : 0)) return bad;
      (name == "--serve-cost-us" ? o.serveCostUs
       : name == "--ask-cost-us" ? o.askCostUs
       : name == "--jitter-us"   ? o.jitterUs
                                 : o.summaryDepth) = *n;
    } else {
      // What remains are the options that take a list of numbers. Server indexes cannot be checked
      // yet, because the option or file that sets the number of servers may still follow.
      std::vector<long>& into = name == "--from"      ? o.from
                                : name == "--ttl"     ? o.ttls
                                : name == "--rtt"     ? o.rtts
                                : name == "--holders" ? o.holders
                                : name == "--frozen"  ? o.frozen
                                                      : o.killed;
      if (!list(into)) return bad;
    }
    return std::nullopt;
  };
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const base::cli::ArgsResult parsed = base::cli::parseArgs(args, kRules, onOption);
  // Help is answered before the checks for operands and for a graph, so --help works without any
  // other option. It goes to stdout with status 0, unlike the usage text after an error.
  if (parsed && parsed->help) {
    std::fputs(std::string(kUsage).c_str(), stdout);
    return 0;
  }
  if (!parsed) return usageError(parsed.failure().message());
  // The program takes no operands, and a bare "--" is refused even with nothing after it. The
  // message names the first operand if there is one, else the dashes.
  if (!parsed->operands.empty() || parsed->dashes) {
    return usageError("unexpected argument " + std::string(parsed->operands.empty()
                                                               ? std::string_view("--")
                                                               : parsed->operands.front()));
  }

  tools::SimNetwork net;
  if (o.topologyFile) {
    auto text = base::readFile(*o.topologyFile);
    if (!text) return usageError("cannot read " + *o.topologyFile);
    auto graph = tools::parseTopologyFile(*text);
    if (!graph) return usageError(*o.topologyFile + ", " + graph.failure().message());
    net.peers = std::move(*graph);
    // With a file, --servers can only widen the graph: a file of 5 servers with --servers 8 gains
    // three servers without peers, and a smaller number changes nothing. The shape and --seed are
    // not used in this case.
    if (o.servers > static_cast<int>(net.peers.size())) net.peers.resize(o.servers);
  } else if (o.servers > 0) {
    // The order of the tests matters: past kMaxServers the random shape has a builder of its own,
    // and any other shape is refused. Up to the limit buildTopology is the same function that
    // p2p-net up calls, which is what makes the two graphs agree for one shape and seed.
    if (o.servers > tools::kMaxServers && o.shape.shape == tools::Shape::random) {
      net.peers = tools::largeRandomTopology(o.servers, o.shape.degree, o.seed);
    } else if (o.servers > tools::kMaxServers) {
      return usageError("above 1000 servers only the random shape is drawn");
    } else {
      net.peers = tools::buildTopology(o.shape, o.servers, o.seed);
    }
  } else {
    return usageError("give --topology-file FILE or --servers N");
  }
  const std::size_t n = net.peers.size();
  if (!inRange(o.from, n) || !inRange(o.holders, n) || !inRange(o.frozen, n) ||
      !inRange(o.killed, n)) {
    return usageError("a server index is out of range");
  }
  for (std::size_t i = 0; i < n; ++i) net.names.push_back(nameOf(o.names, static_cast<int>(i)));
  net.holders.resize(n);
  // A set, so a server listed twice is one holder: it gets one id and counts once in "within".
  std::set<long> holders(o.holders.begin(), o.holders.end());
  if (o.holderShare >= 0) {
    // One in 1/share, at least one, drawn without repeats.
    const auto want =
        std::max<std::size_t>(1, static_cast<std::size_t>(o.holderShare * static_cast<double>(n)));
    // Servers from --holders count towards the share: with 3 listed and 2 wanted, nothing is
    // drawn. The share is cut to a whole number, so 0.25 of 10 servers wants 2, and 0.01 of 10
    // gives 0, raised to 1. The set ignores a repeated draw and the loop tries again; min keeps
    // the goal within the number of servers, past which it could not end.
    tools::SplitMix64 random(o.holderSeed);
    while (holders.size() < std::min(want, n)) holders.insert(static_cast<long>(random.below(n)));
  }
  // Each holder's id carries its index in the port, 7000 + h, so no two holders share an id and
  // the distinct ids in a reply count the holders found.
  for (long h : holders) {
    net.holders[static_cast<std::size_t>(h)].push_back("192.0.2.1:" + std::to_string(7000 + h));
  }
  net.state.assign(n, tools::SimServer::running);
  for (long s : o.frozen) net.state[static_cast<std::size_t>(s)] = tools::SimServer::frozen;
  // Applied after the frozen list, so a server named in both ends up killed.
  for (long s : o.killed) net.state[static_cast<std::size_t>(s)] = tools::SimServer::killed;

  // Lines come out in the order of these loops, the origin changing fastest. Two modes, one round
  // trip, three hop limits, one run, two losses and three origins make 2 * 1 * 3 * 1 * 2 * 3 = 36
  // lines.
  for (tools::SimForwarding mode : o.modes) {
    for (long rtt : o.rtts) {
      // A round trip crosses four links, one out of and one into a host each way, so each link
      // gets a quarter: 10 ms is 10000 µs, or 2500 µs a link. Multiplying first keeps the division
      // exact; 1 / 4 * 1000 would give 0 for a round trip of 1 ms.
      net.linkDelay.assign(n, std::chrono::microseconds(rtt * 1000 / 4));
      for (long ttl : o.ttls) {
        for (long run = 0; run < o.repeat; ++run) {
          // The floods of a run follow each other through the same kernels, which keep
          // round trips from one to the next, and the same links.
          tools::SimRoundTrips kept;
          // The scope of this and of `kept` decides what floods share. Declared further in, each
          // loss or origin would start afresh; further out, round trips measured under one --rtt
          // would carry over into the next.
          tools::SimLinkState links;
          for (std::size_t round = 0; round < o.losses.size(); ++round) {
            const double loss = o.losses[round];
            // The position in the list, not the server's index, goes into the loss seed below, so
            // a server given twice in --from gets a different seed each time. `round` does the
            // same for a loss given twice.
            for (std::size_t position = 0; position < o.from.size(); ++position) {
              const long origin = o.from[position];
              tools::SimRules rules;
              rules.forwarding = mode;
              rules.serveCost = std::chrono::microseconds(o.serveCostUs);
              rules.askCost = std::chrono::microseconds(o.askCostUs);
              rules.summaryDepth = static_cast<int>(o.summaryDepth);
              rules.summaryFiles = o.summaryFiles;
              rules.summarySeed = o.summarySeed + static_cast<std::uint64_t>(origin);
              rules.jitter = std::chrono::microseconds(o.jitterUs);
              // Depends on the origin alone, not on mode, loss or run: with --jitter-seed 1,
              // origin 5 uses seed 6 throughout. Floods that differ only in forwarding thus start
              // from the same jitter seed.
              rules.seed = o.jitterSeed + static_cast<std::uint64_t>(origin);
              rules.loss = loss;
              rules.recovery = o.recovery;
              rules.links = o.links;
              // Each flood of the list, and each run of it, loses segments of its own.
              rules.lossSeed = tools::SplitMix64(o.lossSeed).next() ^
                               (position * 0x9e3779b97f4a7c15ULL) ^
                               (static_cast<std::uint64_t>(run) * 0xbf58476d1ce4e5b9ULL) ^
                               (round * 0x94d049bb133111ebULL);
              const tools::SimFlood flood =
                  tools::simulateFlood(net, static_cast<int>(origin), ttl, rules, &kept, &links);
              // Measured on the graph alone, which knows nothing of frozen or killed servers.
              // "within" therefore also counts holders that are down or lie behind a server that
              // is, and "found" can stay below it without any loss.
              const std::vector<int> distance =
                  tools::hopDistances(net.peers, static_cast<int>(origin));
              int within = 0;
              for (long h : holders) {
                const int d = distance[static_cast<std::size_t>(h)];
                // The test for d >= 0 is needed because a negative distance would otherwise pass
                // as being within every hop limit. A distance of 0 counts.
                if (d >= 0 && d <= ttl) ++within;
              }
              // An id that appears several times in the reply is counted once.
              std::set<std::string> found;
              for (const std::string& id : flood.reply) found.insert(id);
              // The keys put in here are on every line; those added further down depend on the
              // options, so a reader of the output must not expect them. std::to_string writes a
              // double with six decimals, which gives "seconds" in steps of a microsecond.
              std::string line =
                  "{\"servers\": " + std::to_string(n) + ", \"from\": " + std::to_string(origin) +
                  ", \"ttl\": " + std::to_string(ttl) + ", \"forwarding\": \"" +
                  (mode == tools::SimForwarding::parallel ? "parallel" : "sequential") +
                  "\", \"rtt_ms\": " + std::to_string(rtt) +
                  ", \"exchanges\": " + std::to_string(flood.exchanges) +
                  ", \"answered_empty\": " + std::to_string(flood.answeredEmpty) +
                  ", \"skipped\": " + std::to_string(flood.skipped) +
                  ", \"bytes\": " + std::to_string(flood.bytes) +
                  ", \"answered_here\": " + std::to_string(flood.answeredHere) + ", \"seconds\": " +
                  std::to_string(std::chrono::duration<double>(flood.time).count()) +
                  ", \"found\": " + std::to_string(found.size()) +
                  ", \"within\": " + std::to_string(within) + ", \"floor\": " +
                  std::to_string(tools::floorExchanges(net, static_cast<int>(origin), ttl));
              if (o.summaryDepth >= 0 && o.summaryFiles > 0) {
                // Computed from the options and the graph, not from the flood, so the figure is
                // the same on every line of one call of the program.
                const std::int64_t summaryBytes =
                    tools::summaryBytesPerSecond(static_cast<int>(o.summaryDepth), o.summaryFiles,
                                                 tools::averageDegree(net.peers), n);
                line += ", \"false_positives\": " + std::to_string(flood.falsePositives) +
                        ", \"summary_bytes_s\": " + std::to_string(summaryBytes);
                if (o.queriesPerSecond > 0) {
                  // Each byte of a flood is sent by one server and read by another.
                  const double bytes = static_cast<double>(summaryBytes) +
                                       2 * o.queriesPerSecond * static_cast<double>(flood.bytes);
                  // The number of servers cancels out: n servers asking Q floods a second cause n
                  // * Q floods, whose bytes are shared among the same n servers. With 50000
                  // summary bytes, Q = 10 and a flood of 2000 bytes, this is 50000 + 2 * 10 * 2000
                  // = 90000 bytes a second, or 0.72 Mbit/s.
                  line += ", \"mbit_s\": " + std::to_string(bytes * 8 / 1e6);
                }
              }
              if (o.repeat > 1) line += ", \"run\": " + std::to_string(run);
              // A round without loss is marked only when --loss lists several values, to tell its
              // lines from the others. With "0,2" the lines carry 0 and 2.000000; with a lone 0
              // the key is left out, and so are the counts of resends below.
              if (o.losses.size() > 1 && loss == 0) line += ", \"loss\": 0";
              if (loss > 0) {
                line += ", \"loss\": " + std::to_string(loss) +
                        ", \"raced\": " + std::to_string(flood.raced) +
                        ", \"races_won\": " + std::to_string(flood.racesWon) +
                        ", \"syn_resends\": " + std::to_string(flood.synResends) +
                        ", \"syn_timeouts\": " + std::to_string(flood.synTimeouts) +
                        ", \"data_timeouts\": " + std::to_string(flood.dataTimeouts) +
                        ", \"loss_probes\": " + std::to_string(flood.lossProbes) +
                        ", \"other_resends\": " + std::to_string(flood.otherResends) +
                        ", \"long_handshakes\": " + std::to_string(flood.longHandshakes) +
                        ", \"seeded_timeouts\": " + std::to_string(flood.seededTimeouts);
              }
              if (o.links.kept) {
                line += ", \"link_queries\": " + std::to_string(flood.linkQueries) +
                        ", \"link_resends\": " + std::to_string(flood.linkResends) +
                        ", \"links_opened\": " + std::to_string(flood.linksOpened);
              }
              if (o.reply) {
                line += ", \"reply\": [";
                // Ids are written in the order of the reply with repeats kept, so this list can be
                // longer than "found".
                for (std::size_t k = 0; k < flood.reply.size(); ++k) {
                  line += (k ? ", " : "") + jsonText(flood.reply[k]);
                }
                line += "]";
              }
              line += "}\n";
              std::fputs(line.c_str(), stdout);
            }
          }
        }
      }
    }
  }
  return 0;
} catch (const std::exception& e) {
  // Lines printed for earlier floods stay in the output. Status 1 sets a failure while running
  // apart from the 2 of usageError.
  std::fprintf(stderr, "p2p-sim: %s\n", e.what());
  return 1;
}
