// A model of one flood through a network of servers, to say what a flood costs where no
// machine here holds the network. It follows the servers' own rules: the seen-id table,
// the hop limit, both forwarding modes (in parallel, a copy with more hops left than every
// copy before it is forwarded again, its reply without the local lines), the flood's time
// budget and each peer's wait, the querier gone, and each exchange as a connection (one
// round trip) and a request with its reply (one round trip more, plus the peer's own time);
// or, with kept links (SimLinks), a query and its reply on a link already open (one round
// trip).
// Pure: no I/O, no clock; the same inputs give the same flood.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "tools/topology.hpp"

namespace tools {

enum class SimForwarding { sequential, parallel };
enum class SimServer { running, frozen, killed };

using SimTime = std::chrono::nanoseconds;

struct SimNetwork {
  Topology peers;                  // as p2p-net gives them: peers[i] in forwarding order
  std::vector<std::string> names;  // each server's host:port, as ids and senders carry it
  std::vector<SimTime> linkDelay;  // one way, on each server's link: a round trip
                                   // between i and j takes 2 (linkDelay[i] + linkDelay[j])
  std::vector<SimServer> state;    // all running when empty
  std::vector<std::vector<std::string>> holders;  // the node ids each server's index answers
};

// How a lost segment is sent again, under SimRules::loss: by default as the servers and
// Linux do it. The round trip R of an exchange gives the kernel's retransmission time-out
// after the handshake's one sample, RTO = R + max(2 R, 200 ms), and its tail-loss probe,
// min(2 R + 200 ms, RTO) after a lone segment (2 R + 2 ms with two segments out).
struct SimRecovery {
  // A connection attempt not made within max(raceFloor, R) is raced by a new one, one each
  // such delay, this many attempts in all (1: never raced).
  SimTime raceFloor = base::kPeerRaceDelayFloor;
  int connectAttempts = static_cast<int>(base::kPeerConnectAttempts);
  // A lost connection request is sent again after synTimeout, synLinearResends times
  // (Linux's tcp_syn_linear_timeouts), then after twice as long each time; a lost answer
  // is sent again after synTimeout, then after twice as long each time.
  SimTime synTimeout = std::chrono::seconds(1);
  int synLinearResends = 4;
  bool dataBackoff = true;  // false: every time-out on data after one RTO, never doubled
  SimTime rtoCap{0};        // above 0: no time-out on data longer than this
  // The kernel seeds a new connection's time-out from the round trip it keeps for the
  // other host (tcp_metrics), when that is longer than the handshake's: R' + max(2 R', 200
  // ms). It keeps, when a connection closes, the connection's smoothed round trip if longer,
  // else an eighth of the way to it; a handshake whose answer was resent measures from the
  // first request the server had (the answer echoes its timestamp), about 1 s.
  bool keptRoundTrips = true;
  bool replyWithFin = false;  // the reply's segment carries the end of the stream
  // Above 0: a lost request is sent again this many round trips after each sending, in
  // place of the kernel's probe and time-outs.
  double requestRetryRtts = 0;
  // Every lost connection request or answer, and every lost segment of data or end of
  // stream, is sent again one round trip after it was sent.
  bool idealConnections = false;
  bool idealData = false;
  // Every exchange asks on two connections from the start, each made, raced and recovered
  // on its own; the peer serves the first request to arrive and writes its reply on both.
  bool twin = false;
  // Once a server's own segments were sent again (its connection requests or its request),
  // its exchanges of the next SimLinks::twinWindow ask on two connections, as the servers do
  // (with links, always so); each of the two counts as an exchange, as each logs one.
  bool twinAfterLoss = false;
};

// Forwarded queries over kept links (peer_links "kept" on every server): one link per peer,
// event loop and slot (0, or 1 for twins), opened in the background on first use (its
// connection, the offer and its answer) while that query, and every one until the link is
// open, goes on a connection of its own. A flood runs on the loop of the connection that
// brought it: a client's connection, or a fresh one, lands on a loop drawn at random, a link
// on the loop its served end was given when it opened. On an open link a query costs its
// frame and the reply's, no handshake; a lost frame is sent again by the kernel after the
// link's tail-loss probe or time-out, learnt from the link's round trip (R + max(2 R, 200
// ms) at most, doubled each time it is lost again). A query whose frame is not acknowledged
// within max(R, resendFloor) is resent on a connection of its own (raced and recovered as
// any), and whichever copy reaches the peer first carries the reply. Once a server's own
// segments were sent again (a link's request frame, a connection's request or its connection
// requests) or a query resent, its queries of the next twinWindow go as twins on both links
// of the peer (or both connections), the reply on each, the first taken; the second link
// opens on first need. Links to a frozen or killed peer never open: those exchanges stay on
// connections as before. Not modelled: a link's head-of-line wait behind an earlier lost
// frame, keep-alive pings, a link broken mid-flood.
struct SimLinks {
  bool kept = false;
  int loops = 1;  // the event loops of each server
  SimTime resendFloor = base::kPeerRaceDelayFloor;
  SimTime twinWindow = base::kPeerTwinWindow;
  // What a frame's acknowledgement waits at its receiver, which answers later, if at all
  // (a delayed acknowledgement): the link's kernel learns R plus this as its round trip.
  SimTime ackDelay = std::chrono::milliseconds(40);
};

// What links leave from one flood for the next: the clock the floods share (the next
// flood starts at `clock`), the links opened, by (server, loop, peer, slot), with when each
// opened on that clock (SimTime::max(): never, the peer did not answer) and the peer's loop
// serving it, and each server's losses seen, on that clock.
struct SimLinkState {
  SimTime clock{0};
  std::map<std::tuple<int, int, int, int>, std::pair<SimTime, int>> open;
  std::map<int, std::set<SimTime>> losses;
};

struct SimRules {
  SimForwarding forwarding = SimForwarding::sequential;
  SimTime idleLimit = base::kPeerIdleTimeout;
  int levels = base::kFloodBudgetLevels;
  SimTime connectLimit = base::kPeerConnectTimeout;
  SimTime serveCost{0};  // a server's own time for each request it reads and answers
  SimTime askCost{0};    // a server's own time for each exchange it starts
  // Each request reaches its peer up to this much later than the round trips say, drawn
  // from `seed`: the scheduling that makes copies of a flood overtake each other.
  SimTime jitter{0};
  std::uint64_t seed = 1;
  // Summary routing, off when below 0: every server knows, for each peer and each k up to
  // this many hops, the files held within k hops of it, and does not ask a peer that would
  // get k hops left when nothing within k hops of it holds the file; in sequential mode too, a
  // copy with more hops left than every copy before it is forwarded again, as the servers do.
  int summaryDepth = -1;
  // With summaryDepth: the names each server shares, which fill the servers' real filters
  // (query/summaries.hpp: their size and hashes), so that a peer whose branch holds nothing is
  // still asked when a filter of its summary says otherwise, drawn from `summarySeed`; 0
  // models summaries that never err.
  long summaryFiles = 0;
  std::uint64_t summarySeed = 1;
  // The per cent of the packets every host drops, of those entering it and of those leaving
  // it (a segment from one host to another is lost with 1 - (1 - loss / 100)^2), drawn
  // from `lossSeed`; 0 draws nothing and leaves every exchange at its round trips.
  double loss = 0;
  std::uint64_t lossSeed = 1;
  SimRecovery recovery;
  SimLinks links;
};

// The round trips each host's kernel keeps for another host, which one flood leaves for
// the next: (host, other host) to the round trip kept.
using SimRoundTrips = std::map<std::pair<int, int>, SimTime>;

// What the servers would have done for one flood.
struct SimFlood {
  std::int64_t exchanges = 0;       // the "Connecting to:" entries the servers would log
  std::int64_t answeredEmpty = 0;   // copies answered empty: the id was seen
  std::int64_t skipped = 0;         // peers not asked for their summary (summaryDepth)
  std::int64_t falsePositives = 0;  // peers asked only for a filter's false positive
  std::int64_t bytes = 0;           // request and reply bytes of every exchange
  int answeredHere = 0;             // servers that answered from their own index
  SimTime time{0};                  // from the origin's request to its reply
  std::vector<std::string> reply;   // the node ids of the origin's reply, in order
  // Under loss: connections raced and those a later attempt won, and the segments sent
  // again, as the kernel counts them on every host.
  std::int64_t raced = 0;
  std::int64_t racesWon = 0;
  std::int64_t synResends = 0;    // connection requests and their answers
  std::int64_t synTimeouts = 0;   // of them, connection requests sent again on a time-out
  std::int64_t dataTimeouts = 0;  // data and ends of stream sent again on a time-out
  std::int64_t lossProbes = 0;    // tail-loss probes
  std::int64_t otherResends = 0;  // on a SACK, or by the rules of SimRecovery
  // Connections whose handshake measured more than twice the round trip, and ends of
  // connections whose time-out a round trip kept from before lengthened.
  std::int64_t longHandshakes = 0;
  std::int64_t seededTimeouts = 0;
  // With links: query frames sent on links (a twin counts on each), of those resent on a
  // connection of their own, and links opened (their offers answered).
  std::int64_t linkQueries = 0;
  std::int64_t linkResends = 0;
  std::int64_t linksOpened = 0;
};

// One flood asked at `origin` as a client asks it (`query 0 client TTL FILE`), the kernels
// keeping the round trips in `kept` (none kept before when null) and leaving theirs there,
// and with links, those of `links` (none open before when null), left there for the next.
SimFlood simulateFlood(const SimNetwork& network, int origin, std::int64_t ttl,
                       const SimRules& rules, SimRoundTrips* kept = nullptr,
                       SimLinkState* links = nullptr);

// The fewest exchanges that reach every holder within `ttl` hops of `origin`: the servers,
// other than the origin, of a shortest-path tree from it through every such holder.
std::int64_t floorExchanges(const SimNetwork& network, int origin, std::int64_t ttl);

// The chance that a summary of `depth` hops, as query/summaries.hpp builds it, says some
// level from 0 to h may hold a name that no server within h hops of its giver holds, for h
// from 0 to depth: every server sharing `files` names, level k holding those of
// min(servers, degree (degree - 1)^(k - 1)) servers.
std::vector<double> summaryFalsePositives(int depth, long files, double degree,
                                          std::size_t servers);

// The bytes one server sends and receives in a second of summary traffic when every summary
// changes each period (the period of kSummaryPeriod): for each of its peers a request and a
// whole reply each way.
std::int64_t summaryBytesPerSecond(int depth, long files, double degree, std::size_t servers);

// The peers each server has on average.
double averageDegree(const Topology& peers);

// Hops from `origin` to every server along the peer lists; -1 where it cannot reach.
std::vector<int> hopDistances(const Topology& peers, int origin);

// A random graph of any size in which every server has at least min(degree, count - 1)
// peers, both ways, a spanning tree first: the rule of buildTopology's random shape, drawn
// in O(count * degree) (buildTopology keeps a matrix of count^2 links).
Topology largeRandomTopology(int count, int degree, std::uint64_t seed);

}  // namespace tools
