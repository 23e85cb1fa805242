// The flood model: a discrete-event run over visits (one server serving one copy of the
// flood) and exchanges (one server asking one peer). Events at the same moment run in the
// order they were made, so a run is deterministic. Each server's own time (serveCost,
// askCost) is spent one piece after another, as on one event loop. Under loss, each
// exchange's segments are drawn as the exchange is made (its connection and request) and
// as its reply is sent, from a random stream of their own, so that a run stays
// deterministic and the jitter's draws stay those of a flood without loss. With links, the
// event loops are drawn from a stream of their own too.
#include "tools/flood_sim.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <queue>
#include <string_view>

#include "query/summaries.hpp"

namespace tools {
namespace {

using Ns = std::int64_t;
constexpr Ns kNever = std::numeric_limits<Ns>::max();
constexpr Ns kMs = 1'000'000;
// Linux's least retransmission time-out, which its tail-loss probe after a lone segment
// waits too.
constexpr Ns kRtoMin = 200 * kMs;
// Sendings of one segment before its connection is given up (tcp_retries2 and one), of a
// connection request (tcp_syn_retries and one), and resends of its answer (tcp_synack_retries).
constexpr int kMostDataSends = 16;
constexpr int kMostSynSends = 7;
constexpr int kMostSynAckResends = 5;
// A link frame's header: its kind, number and length.
constexpr std::int64_t kFrameHeaderBytes = 9;

// The server's FloodBudget, in nanoseconds.
struct Budget {
  Budget(SimTime idleLimit, int levelCount)
      : step(idleLimit.count() / (std::max(levelCount, 0) + 2)), levels(std::max(levelCount, 0)) {}
  Ns forTtl(std::int64_t ttl) const {
    return step * (std::clamp<std::int64_t>(ttl, 0, levels) + 1);
  }
  Ns peerWait(std::int64_t ttl) const { return forTtl(ttl - 1) + step / 2; }
  Ns step;
  int levels;
};

std::size_t digitsOf(std::int64_t value) {
  std::size_t digits = value < 0 ? 2 : 1;
  for (std::int64_t v = value < 0 ? -(value / 10) : value / 10; v != 0; v /= 10) ++digits;
  return digits;
}

class Run {
 public:
  Run(const SimNetwork& network, const SimRules& rules, SimRoundTrips& kept, SimLinkState& links)
      : net_(network),
        rules_(rules),
        budget_(rules.idleLimit, rules.levels),
        best_(network.peers.size(), -1),
        busy_(network.peers.size(), 0),
        random_(rules.seed),
        lossRandom_(rules.lossSeed),
        segmentLoss_(1 - std::pow(1 - std::clamp(rules.loss, 0.0, 100.0) / 100, 2)),
        kept_(kept),
        links_(links),
        base_(links.clock.count()),
        loopRandom_(rules.lossSeed ^ 0x6c696e6b73ULL) {
    if (rules.summaryDepth >= 0) {
      holderDistance_ = distancesToHolders();
      if (rules.summaryFiles > 0) {
        falsePositive_ = summaryFalsePositives(rules.summaryDepth, rules.summaryFiles,
                                               averageDegree(network.peers), network.peers.size());
      }
    }
  }

  SimFlood flood(int origin, std::int64_t ttl) {
    // The id a server gives a new flood: its name, a colon and 16 digits of microseconds.
    idBytes_ = net_.names[static_cast<std::size_t>(origin)].size() + 17;
    const int first = serve(origin, ttl, -1, -1, 0);
    while (!events_.empty()) {
      const Event event = events_.top();
      events_.pop();
      handle(event);
    }
    const Visit& top = visits_[static_cast<std::size_t>(first)];
    result_.time = SimTime(top.finished);
    if (twinsAfterLoss()) links_.clock = SimTime(base_ + top.finished);
    for (int line : top.lines) result_.reply.push_back(lines_[static_cast<std::size_t>(line)]);
    return std::move(result_);
  }

 private:
  enum class Kind { arrive, reply, refused, giveUp, resendCheck };
  struct Event {
    Ns at;
    std::uint64_t order;
    Kind kind;
    int exchange;
    bool operator>(const Event& other) const {
      return at != other.at ? at > other.at : order > other.order;
    }
  };
  struct Visit {
    int server = 0;
    std::int64_t ttl = 0;
    int sender = -1;  // the asking server, -1 for the client
    int parent = -1;  // the exchange that brought it, -1 for the client's
    int loop = 0;     // with links: the event loop serving it
    Ns deadline = 0;
    Ns until = kNever;  // parallel: the one wait for every peer
    std::vector<int> ask;
    std::size_t next = 0;     // sequential: the next of `ask`
    std::size_t pending = 0;  // parallel: exchanges not yet ended
    std::vector<int> asked;   // the exchanges made, in the order of the peers
    std::vector<int> lines;   // the reply, as indexes into lines_
    Ns finished = -1;
  };
  struct Exchange {
    int asker;  // visit
    int peer;
    Ns rtt;
    Ns until;
    Ns gaveUp = kNever;
    bool ended = false;
    bool failed = false;
    int child = -1;   // the visit serving it, -1 for a copy answered empty
    Ns askerRtt = 0;  // under loss: the asker's round trip, as its handshake measured it
    // Under twin: when each connection's request reached the peer, kNever if it did not;
    // on a link, when its frame on each link did.
    Ns legArrived[2] = {kNever, kNever};
    bool twin = false;
    bool onLink = false;
    int servedLoop = -1;         // on a link: the peer's loop that serves it, -1 drawn
    Ns resendArrived = kNever;   // on a link: when its resend on a connection reached the peer
    bool replyOnResend = false;  // the resend reached the peer first and carries the reply
    bool askerResent = false;    // a segment of the asker's was sent again (twins after loss)
    // On a link: when its frames went, the peer's loop serving each link, whether the
    // acknowledgement of each frame that came was lost, and the copy that reached the peer.
    Ns sentAt = 0;
    Ns late = 0;
    int legLoop[2] = {-1, -1};
    bool ackLost[2] = {false, false};
    bool arrivedOnce = false;
  };

  void schedule(Ns at, Kind kind, int exchange) {
    events_.push(Event{at, order_++, kind, exchange});
  }

  // Spends `cost` of server s's own time from `at`: when that is done.
  Ns occupy(int s, Ns at, SimTime cost) {
    Ns& busy = busy_[static_cast<std::size_t>(s)];
    busy = std::max(busy, at) + cost.count();
    return busy;
  }

  Ns rttBetween(int a, int b) const {
    auto delay = [this](int s) {
      return net_.linkDelay.empty() ? Ns{0} : net_.linkDelay[static_cast<std::size_t>(s)].count();
    };
    return 2 * (delay(a) + delay(b));
  }

  SimServer stateOf(int s) const {
    return net_.state.empty() ? SimServer::running : net_.state[static_cast<std::size_t>(s)];
  }

  std::vector<int> distancesToHolders() const {
    std::vector<int> distance(net_.peers.size(), -1);
    std::deque<int> queue;
    for (std::size_t s = 0; s < net_.holders.size() && s < distance.size(); ++s) {
      if (!net_.holders[s].empty()) {
        distance[s] = 0;
        queue.push_back(static_cast<int>(s));
      }
    }
    // Summaries are told both ways along every link.
    std::vector<std::vector<int>> links(net_.peers.size());
    for (std::size_t s = 0; s < net_.peers.size(); ++s) {
      for (int p : net_.peers[s]) {
        links[s].push_back(p);
        links[static_cast<std::size_t>(p)].push_back(static_cast<int>(s));
      }
    }
    while (!queue.empty()) {
      const int at = queue.front();
      queue.pop_front();
      for (int p : links[static_cast<std::size_t>(at)]) {
        if (distance[static_cast<std::size_t>(p)] < 0) {
          distance[static_cast<std::size_t>(p)] = distance[static_cast<std::size_t>(at)] + 1;
          queue.push_back(p);
        }
      }
    }
    return distance;
  }

  // A peer whose summary says its branch cannot answer; with filters, unless one of them
  // errs.
  bool skippable(int peer, std::int64_t ttlPassed) {
    const int depth = rules_.summaryDepth;
    if (depth < 0 || ttlPassed > depth) return false;
    const int distance = holderDistance_[static_cast<std::size_t>(peer)];
    if (distance >= 0 && distance <= ttlPassed) return false;
    if (falsePositive_.empty()) return true;
    const double chance =
        falsePositive_[static_cast<std::size_t>(std::max<std::int64_t>(ttlPassed, 0))];
    if (static_cast<double>(summaryRandom_.next() >> 11) * 0x1.0p-53 < chance) {
      ++result_.falsePositives;
      return false;
    }
    return true;
  }

  // Server s reads a copy at `at`: the visit serving it, or -1 when it is answered empty
  // (then its reply leaves at once).
  int serve(int s, std::int64_t ttl, int sender, int parent, Ns at) {
    const Ns received = occupy(s, at, rules_.serveCost);
    std::int64_t& best = best_[static_cast<std::size_t>(s)];
    bool answerHere = true;
    // A server routing by summaries takes a copy with more hops left again in either mode.
    if (rules_.forwarding == SimForwarding::sequential && rules_.summaryDepth < 0) {
      if (best >= 0) return answeredEmpty(parent, received);
      best = 0;
    } else {
      const std::int64_t hops = std::max<std::int64_t>(ttl, 0);
      if (best >= hops) return answeredEmpty(parent, received);
      answerHere = best < 0;
      best = hops;
    }
    const int v = static_cast<int>(visits_.size());
    Visit fresh;
    fresh.server = s;
    fresh.ttl = ttl;
    fresh.sender = sender;
    fresh.parent = parent;
    fresh.deadline = received + budget_.forTtl(ttl);
    if (rules_.links.kept) {
      const Exchange* by = parent >= 0 ? &exchanges_[static_cast<std::size_t>(parent)] : nullptr;
      fresh.loop = by != nullptr && by->onLink && by->servedLoop >= 0 ? by->servedLoop : drawLoop();
    }
    visits_.push_back(std::move(fresh));
    if (parent >= 0) exchanges_[static_cast<std::size_t>(parent)].child = v;
    if (answerHere) {
      ++result_.answeredHere;
      if (static_cast<std::size_t>(s) < net_.holders.size()) {
        for (const std::string& id : net_.holders[static_cast<std::size_t>(s)]) {
          visits_.back().lines.push_back(static_cast<int>(lines_.size()));
          lines_.push_back(id);
        }
      }
    }
    if (ttl <= 0) {
      finish(v, received);
      return v;
    }
    for (int p : net_.peers[static_cast<std::size_t>(s)]) {
      if (p != sender) visits_.back().ask.push_back(p);
    }
    if (rules_.forwarding == SimForwarding::sequential) {
      askNext(v, received);
    } else {
      Visit& visit = visits_.back();
      visit.until = std::min(visit.deadline, received + budget_.peerWait(ttl));
      const std::vector<int> ask = visit.ask;
      for (int p : ask) {
        if (skippable(p, ttl - 1)) {
          ++result_.skipped;
          continue;
        }
        ++visits_[static_cast<std::size_t>(v)].pending;
        startExchange(v, p, received, visits_[static_cast<std::size_t>(v)].until);
      }
      if (visits_[static_cast<std::size_t>(v)].pending == 0) finish(v, received);
    }
    return v;
  }

  int answeredEmpty(int parent, Ns at) {
    ++result_.answeredEmpty;
    if (parent >= 0) replyAt(parent, at, true);
    return -1;
  }

  bool querierGone(const Visit& visit, Ns now) const {
    if (visit.parent < 0) return false;
    const Exchange& e = exchanges_[static_cast<std::size_t>(visit.parent)];
    // A query on a link never sees its querier gone.
    return !e.onLink && e.gaveUp != kNever && now >= e.gaveUp + e.rtt / 2;
  }

  void askNext(int v, Ns now) {
    for (;;) {
      Visit& visit = visits_[static_cast<std::size_t>(v)];
      if (visit.next >= visit.ask.size() || now >= visit.deadline || querierGone(visit, now)) {
        finish(v, now);
        return;
      }
      const int p = visit.ask[visit.next++];
      if (skippable(p, visit.ttl - 1)) {
        ++result_.skipped;
        continue;
      }
      const Ns until = std::min(visit.deadline, now + budget_.peerWait(visit.ttl));
      startExchange(v, p, now, until);
      return;
    }
  }

  void startExchange(int v, int peer, Ns now, Ns until) {
    const int asker = visits_[static_cast<std::size_t>(v)].server;
    const int e = static_cast<int>(exchanges_.size());
    exchanges_.push_back(Exchange{v, peer, rttBetween(asker, peer), until});
    visits_[static_cast<std::size_t>(v)].asked.push_back(e);
    ++result_.exchanges;
    result_.bytes += static_cast<std::int64_t>(requestBytes(v));
    const Ns sent = occupy(asker, now, rules_.askCost);
    const Ns connectBy = std::min(sent + rules_.connectLimit.count(), until);
    schedule(until, Kind::giveUp, e);
    const std::int64_t resentBefore = askerResends();
    if (!rules_.links.kept || !startOnLink(e, sent, until))
      startConnection(e, sent, connectBy, until);
    exchanges_[static_cast<std::size_t>(e)].askerResent = askerResends() > resentBefore;
  }

  // The exchange on a connection of its own (or two, as twins), made from `sent`.
  void startConnection(int e, Ns sent, Ns connectBy, Ns until) {
    const int v = exchanges_[static_cast<std::size_t>(e)].asker;
    const int asker = visits_[static_cast<std::size_t>(v)].server;
    const int peer = exchanges_[static_cast<std::size_t>(e)].peer;
    const Ns rtt = exchanges_[static_cast<std::size_t>(e)].rtt;
    const bool twinNow = twinsAfterLoss() && lossy() && twinned(asker, sent);
    if (lossy() && (rules_.recovery.twin || twinNow)) {
      if (twinsAfterLoss()) {
        // Each of the two requests logs its exchange.
        ++result_.exchanges;
        result_.bytes += static_cast<std::int64_t>(requestBytes(v));
      }
      startTwin(e, sent, rtt, connectBy, until);
      return;
    }
    Ns connected = sent + rtt;
    if (lossy()) {
      Ns measured = rtt;
      connected = connect(sent, rtt, connectBy, stateOf(peer) == SimServer::killed, measured);
      exchanges_[static_cast<std::size_t>(e)].askerRtt = measured;
      if (measured > 2 * rtt) ++result_.longHandshakes;
      if (connected == kNever) {
        // The connect limit ends the exchange before its wait does.
        if (connectBy < until) schedule(connectBy, Kind::refused, e);
        return;
      }
    }
    if (connected > connectBy) return;  // the connection is not made in time
    if (stateOf(peer) == SimServer::killed) {
      schedule(connected, Kind::refused, e);
      return;
    }
    // The request follows the handshake; a frozen server's kernel takes it, and nothing
    // more happens until the asker gives up.
    Ns late = 0;
    if (rules_.jitter.count() > 0) {
      late = static_cast<Ns>(random_.below(static_cast<std::size_t>(rules_.jitter.count())));
    }
    if (stateOf(peer) == SimServer::running) {
      const Ns delivered = lossy() ? sendRequest(connected, e) : connected + rtt / 2;
      if (delivered != kNever) schedule(delivered + late, Kind::arrive, e);
    }
  }

  // Both connections of a twin exchange, each made and its request sent on its own.
  void startTwin(int e, Ns sent, Ns rtt, Ns connectBy, Ns until) {
    const int peer = exchanges_[static_cast<std::size_t>(e)].peer;
    const SimServer state = stateOf(peer);
    exchanges_[static_cast<std::size_t>(e)].twin = true;
    Ns firstConnected = kNever;
    Ns firstArrived = kNever;
    for (int leg = 0; leg < 2; ++leg) {
      Ns measured = rtt;
      const Ns connected = connect(sent, rtt, connectBy, state == SimServer::killed, measured);
      if (connected == kNever || connected > connectBy) continue;
      firstConnected = std::min(firstConnected, connected);
      if (state != SimServer::running) continue;
      if (exchanges_[static_cast<std::size_t>(e)].askerRtt == 0 || connected == firstConnected) {
        exchanges_[static_cast<std::size_t>(e)].askerRtt = measured;
      }
      const Ns delivered = sendRequest(connected, e);
      exchanges_[static_cast<std::size_t>(e)].legArrived[leg] = delivered;
      firstArrived = std::min(firstArrived, delivered);
    }
    ++result_.raced;  // the second connection, counted with the races
    if (firstConnected == kNever) {
      if (connectBy < until) schedule(connectBy, Kind::refused, e);
      return;
    }
    if (state == SimServer::killed) {
      schedule(firstConnected, Kind::refused, e);
      return;
    }
    if (firstArrived != kNever) schedule(firstArrived, Kind::arrive, e);
  }

  // ---- Loss --------------------------------------------------------------------------

  bool lossy() const { return segmentLoss_ > 0; }

  // Whether one segment from one host to another is lost.
  bool lost() { return static_cast<double>(lossRandom_.next() >> 11) * 0x1p-53 < segmentLoss_; }

  enum class Resend { probe, timeout, other };

  void counted(Resend kind) {
    switch (kind) {
      case Resend::probe:
        ++result_.lossProbes;
        return;
      case Resend::timeout:
        ++result_.dataTimeouts;
        return;
      case Resend::other:
        ++result_.otherResends;
        return;
    }
  }

  // When a lost segment is sent again: `first` after the sending lost, then `gap` after
  // the one before, doubled each time when `doubling`.
  struct Schedule {
    Ns first;
    Resend firstKind;
    Ns gap;
    bool doubling;
    Resend laterKind;
  };

  // The kernel's timers on one end of an exchange whose round trip, as its handshake
  // measured it, is `measured`, with its time-out seeded as the kernel seeds it.
  struct Timers {
    Ns rtt;  // the exchange's own
    Ns rto;
    Ns probeLone;  // after a lone segment in flight
    Ns probeTwo;   // after two
  };

  static Ns timeoutFor(Ns rtt) { return rtt + std::max(2 * rtt, kRtoMin); }

  Timers timersOf(int host, int other, Ns rtt, Ns measured) {
    Ns rto = timeoutFor(measured);
    if (rules_.recovery.keptRoundTrips) {
      const auto it = kept_.find({host, other});
      if (it != kept_.end() && it->second.count() > measured) {
        rto = timeoutFor(it->second.count());
        ++result_.seededTimeouts;
      }
    }
    return {rtt, rto, std::min(2 * measured + kRtoMin, rto), std::min(2 * measured + 2 * kMs, rto)};
  }

  // A connection between `host` and `other` closed with round trip `smoothed`: what the
  // kernel of `host` keeps.
  void keep(int host, int other, Ns smoothed) {
    const auto [it, added] = kept_.try_emplace({host, other}, SimTime(smoothed));
    const Ns had = it->second.count();
    if (!added && smoothed < had) it->second = SimTime(had - (had - smoothed) / 8);
    if (!added && smoothed >= had) it->second = SimTime(smoothed);
  }

  // Each time-out after one at `rto`: twice as long each time, or the same without back-off,
  // and never above the cap.
  Schedule timeouts(Ns rto) const {
    const bool doubling = rules_.recovery.dataBackoff;
    rto = capped(rto);
    return {rto, Resend::timeout, doubling ? capped(2 * rto) : rto, doubling, Resend::timeout};
  }

  // A lone segment of data (or the end of the stream): the tail-loss probe, then time-outs.
  Schedule loneSegment(const Timers& timers) const {
    if (rules_.recovery.idealData) return everyRoundTrip(timers.rtt);
    Schedule s = timeouts(timers.rto);
    s.first = timers.probeLone;
    s.firstKind = Resend::probe;
    s.gap = capped(timers.rto);
    return s;
  }

  Ns capped(Ns timeout) const {
    const Ns cap = rules_.recovery.rtoCap.count();
    return cap > 0 ? std::min(timeout, cap) : timeout;
  }

  static Schedule everyRoundTrip(Ns rtt) { return {rtt, Resend::other, rtt, false, Resend::other}; }

  // A segment sent at `at`, lost there when `lostThen`, and sent again by `s` while lost:
  // when it arrives, `oneWay` after its last sending, or kNever when it never does.
  Ns deliver(Ns at, Ns oneWay, bool lostThen, const Schedule& s) {
    Ns gap = s.first;
    Resend kind = s.firstKind;
    for (int sent = 1; lostThen; ++sent) {
      if (sent >= kMostDataSends) return kNever;
      at += gap;
      counted(kind);
      lostThen = lost();
      if (sent == 1) {
        gap = s.gap;
      } else if (s.doubling) {
        gap = capped(2 * gap);
      }
      kind = s.laterKind;
    }
    return at + oneWay;
  }

  // The request of `exchange`, sent at `at` on its connection just made: when the peer has it.
  Ns sendRequest(Ns at, int exchange) {
    const SimRecovery& recovery = rules_.recovery;
    const Exchange& e = exchanges_[static_cast<std::size_t>(exchange)];
    const Ns rtt = e.rtt;
    const int asker = visits_[static_cast<std::size_t>(e.asker)].server;
    Schedule s = loneSegment(timersOf(asker, e.peer, rtt, e.askerRtt));
    if (!recovery.idealData && recovery.requestRetryRtts > 0) {
      const auto gap = static_cast<Ns>(recovery.requestRetryRtts * static_cast<double>(rtt));
      s = {gap, Resend::other, gap, false, Resend::other};
    }
    return deliver(at, rtt / 2, lost(), s);
  }

  // The peer writes its reply (nothing when it is empty) and closes at `at`, the end of the
  // stream a segment of its own: when the asker has read to the end.
  Ns sendReply(Ns at, int exchange, bool empty) {
    const SimRecovery& recovery = rules_.recovery;
    const Exchange& e = exchanges_[static_cast<std::size_t>(exchange)];
    const Ns rtt = e.rtt;
    const Ns oneWay = rtt / 2;
    // The peer's handshake measured its round trip: its answer's acknowledgement echoes the
    // answer that arrived.
    const Timers timers =
        timersOf(e.peer, visits_[static_cast<std::size_t>(e.asker)].server, rtt, rtt);
    const Schedule lone = loneSegment(timers);
    if (empty || recovery.replyWithFin) return deliver(at, oneWay, lost(), lone);
    const bool dataLost = lost();
    const bool endLost = lost();
    if (recovery.idealData) {
      const Ns data = deliver(at, oneWay, dataLost, lone);
      const Ns end = deliver(at, oneWay, endLost, lone);
      return std::max(data, end);
    }
    if (!dataLost && !endLost) return at + oneWay;
    if (!dataLost) return deliver(at, oneWay, true, lone);
    if (!endLost) {
      // The end of the stream comes out of order: its SACK tells the peer, which sends the
      // reply again a quarter of a round trip after the SACK's round trip.
      Schedule s = timeouts(timers.rto);
      s.first = rtt + rtt / 4;
      s.firstKind = Resend::other;
      s.gap = timers.rto;
      return deliver(at, oneWay, true, s);
    }
    // Both lost: the probe sends the end of the stream again.
    const Ns probe = at + timers.probeTwo;
    counted(Resend::probe);
    if (!lost()) {
      // Its SACK shows the reply lost, which goes again at once.
      counted(Resend::other);
      return deliver(probe + rtt, oneWay, lost(), timeouts(timers.rto));
    }
    // The time-out sends the reply again, and the end of the stream once it is acknowledged.
    counted(Resend::timeout);
    Schedule s = timeouts(timers.rto);
    if (recovery.dataBackoff) {
      const Ns once = s.first;
      s.first = capped(2 * once);
      s.gap = capped(4 * once);
    }
    const Ns data = deliver(probe + timers.rto, oneWay, lost(), s);
    if (data == kNever) return kNever;
    return deliver(data + oneWay, oneWay, lost(), lone);
  }

  // One connection attempt started at `start`, the asker giving up at `by`: when its
  // answer (the handshake's, or a refusal) reaches the asker, or kNever. `synSends` gets
  // the times the asker sent its request; `answerResends` the server's resent answers
  // before one arrived; `measured` the round trip the asker's kernel takes from it.
  Ns attempt(Ns start, Ns rtt, Ns by, bool refused, std::vector<Ns>& synSends, int& answerResends,
             Ns& measured) {
    const bool ideal = rules_.recovery.idealConnections;
    const Ns oneWay = rtt / 2;
    const Ns firstGap = ideal ? rtt : rules_.recovery.synTimeout.count();
    std::vector<Ns> answers;  // when the server sends its answer
    Ns gap = firstGap;
    for (Ns at = start; at < by && synSends.size() < kMostSynSends;) {
      synSends.push_back(at);
      if (!lost()) answers.push_back(at + oneWay);
      at += gap;
      const auto resends = static_cast<int>(synSends.size());
      if (!ideal && resends > rules_.recovery.synLinearResends) gap *= 2;
    }
    if (answers.empty()) return kNever;
    if (!refused) {
      // The server's own timer resends its answer after the first request it had.
      gap = firstGap;
      Ns at = answers.front();
      for (int k = 0; k < kMostSynAckResends; ++k) {
        at += gap;
        answers.push_back(at);
        if (!ideal) gap *= 2;
      }
      std::sort(answers.begin(), answers.end());
    }
    // Every answer echoes the timestamp of the first request the server had.
    const Ns firstHad = answers.front() - oneWay;
    for (std::size_t k = 0; k < answers.size() && answers[k] < by; ++k) {
      if (k > 0 && !refused) ++answerResends;
      if (!lost()) {
        measured = answers[k] + oneWay - firstHad;
        return answers[k] + oneWay;
      }
    }
    return kNever;
  }

  // An exchange's connection from `sent`, raced as the servers race it, until `by`: when
  // the asker has the peer's answer, or kNever; `measured` the round trip its kernel took.
  Ns connect(Ns sent, Ns rtt, Ns by, bool refused, Ns& measured) {
    const SimRecovery& recovery = rules_.recovery;
    // The race delay of a peer whose round trips, all clean, are `rtt`.
    const Ns delay = std::max(recovery.raceFloor.count(), rtt);
    Ns made = kNever;
    int winner = -1;
    int attempts = 0;
    std::vector<std::vector<Ns>> synSends;
    for (int i = 0; i < std::max(recovery.connectAttempts, 1); ++i) {
      const Ns start = sent + i * delay;
      if (i > 0 && (start >= made || start >= by)) break;
      synSends.emplace_back();
      int answerResends = 0;
      Ns sample = rtt;
      const Ns answered = attempt(start, rtt, by, refused, synSends.back(), answerResends, sample);
      result_.synResends += answerResends;
      ++attempts;
      if (answered < made) {
        made = answered;
        winner = i;
        measured = sample;
      }
    }
    // Every attempt's requests until the race is over.
    const Ns over = std::min(made, by);
    for (const std::vector<Ns>& sends : synSends) {
      for (std::size_t k = 1; k < sends.size() && sends[k] < over; ++k) {
        ++result_.synResends;
        ++result_.synTimeouts;
      }
    }
    if (attempts > 1) {
      ++result_.raced;
      if (winner > 0) ++result_.racesWon;
    }
    return made <= by ? made : kNever;
  }

  std::size_t requestBytes(int v) const {
    // "query ID SENDER TTL FILE"; the file's name counts as 8 bytes.
    const Visit& visit = visits_[static_cast<std::size_t>(v)];
    const std::string& self = net_.names[static_cast<std::size_t>(visit.server)];
    return 6 + idBytes_ + 1 + self.size() + 1 + digitsOf(visit.ttl - 1) + 1 + 8;
  }

  void handle(const Event& event) {
    Exchange& e = exchanges_[static_cast<std::size_t>(event.exchange)];
    switch (event.kind) {
      case Kind::resendCheck:
        resendIfUnacknowledged(event.exchange, event.at);
        return;
      case Kind::arrive: {
        if (e.onLink && !arrivedFirst(e)) return;
        const Visit& asker = visits_[static_cast<std::size_t>(e.asker)];
        serve(e.peer, asker.ttl - 1, asker.server, event.exchange, event.at);
        return;
      }
      case Kind::reply:
        end(event.exchange, event.at, false);
        return;
      case Kind::refused:
        end(event.exchange, event.at, true);
        return;
      case Kind::giveUp:
        if (!e.ended) {
          e.gaveUp = event.at;
          end(event.exchange, event.at, true);
        }
        return;
    }
  }

  void end(int exchange, Ns at, bool failed) {
    Exchange& e = exchanges_[static_cast<std::size_t>(exchange)];
    if (e.ended) return;
    e.ended = true;
    e.failed = failed;
    if (e.onLink && lossy()) {
      // A frame whose acknowledgement was lost, answered after the link's probe: the probe
      // sends it again for nothing, which the asker counts as a loss all the same.
      const Ns probe = e.sentAt + linkTimers(e.rtt).probeLone;
      for (int leg = 0; leg < 2; ++leg) {
        if (e.ackLost[leg] && e.legArrived[leg] != kNever && at > probe) {
          ++result_.lossProbes;
          e.askerResent = true;
        }
      }
    }
    if (twinsAfterLoss() && e.askerResent) {
      markLoss(visits_[static_cast<std::size_t>(e.asker)].server, at);
    }
    if (e.onLink && !failed) result_.bytes += kFrameHeaderBytes;
    if (!failed && lossy() && (!e.onLink || e.replyOnResend)) {
      // Both ends close: the asker's round trip moved once by the request's acknowledgement.
      const int asker = visits_[static_cast<std::size_t>(e.asker)].server;
      keep(asker, e.peer, e.askerRtt + (e.rtt - e.askerRtt) / 8);
      keep(e.peer, asker, e.rtt);
    }
    if (!failed && e.child >= 0) {
      result_.bytes += static_cast<std::int64_t>(replyBytes(e.child));
    }
    Visit& asker = visits_[static_cast<std::size_t>(e.asker)];
    if (rules_.forwarding == SimForwarding::sequential) {
      askNext(e.asker, at);
    } else if (--asker.pending == 0) {
      finish(e.asker, at);
    }
  }

  std::size_t replyBytes(int v) const {
    std::size_t bytes = 0;
    for (int line : visits_[static_cast<std::size_t>(v)].lines) {
      bytes += lines_[static_cast<std::size_t>(line)].size() + 1;
    }
    return bytes;
  }

  // The visit replies at `at`: its local lines, then what each peer asked added, in order.
  void finish(int v, Ns at) {
    Visit& visit = visits_[static_cast<std::size_t>(v)];
    for (int e : visit.asked) {
      const Exchange& exchange = exchanges_[static_cast<std::size_t>(e)];
      if (exchange.failed || exchange.child < 0) continue;
      const std::vector<int>& more = visits_[static_cast<std::size_t>(exchange.child)].lines;
      visit.lines.insert(visit.lines.end(), more.begin(), more.end());
    }
    visit.finished = at;
    if (visit.parent >= 0) replyAt(visit.parent, at, visit.lines.empty());
  }

  // The peer of `exchange` replies at `at`.
  void replyAt(int exchange, Ns at, bool empty) {
    const Exchange& x = exchanges_[static_cast<std::size_t>(exchange)];
    const Ns rtt = x.rtt;
    Ns read = lossy() ? kNever : at + rtt / 2;
    if (lossy() && x.onLink && x.replyOnResend) {
      read = sendReply(std::max(at, x.resendArrived), exchange, empty);
    } else if (lossy() && x.onLink) {
      // The reply's frame on each link whose query frame came, the first read taken.
      const Schedule lone = loneSegment(linkTimers(rtt));
      for (const Ns arrived : x.legArrived) {
        if (arrived != kNever)
          read = std::min(read, deliver(std::max(at, arrived), rtt / 2, lost(), lone));
      }
    } else if (lossy() && !x.twin) {
      read = sendReply(at, exchange, empty);
    } else if (lossy()) {
      // The reply goes on each connection whose request came, once both it and the reply are
      // there.
      for (const Ns arrived : exchanges_[static_cast<std::size_t>(exchange)].legArrived) {
        if (arrived != kNever) {
          read = std::min(read, sendReply(std::max(at, arrived), exchange, empty));
        }
      }
    }
    if (read != kNever) schedule(read, Kind::reply, exchange);
  }

  // ---- Links ---------------------------------------------------------------------------

  // Whether servers twin their queries for a while after a loss, as they do with links.
  bool twinsAfterLoss() const { return rules_.links.kept || rules_.recovery.twinAfterLoss; }

  int drawLoop() {
    const int loops = rules_.links.loops;
    return loops <= 1 ? 0 : static_cast<int>(loopRandom_.below(static_cast<std::size_t>(loops)));
  }

  Ns global(Ns at) const { return at == kNever ? kNever : base_ + at; }

  // The asker's own segments sent again so far: connection requests, requests, data.
  std::int64_t askerResends() const {
    return result_.synTimeouts + result_.dataTimeouts + result_.lossProbes + result_.otherResends;
  }

  void markLoss(int s, Ns at) { links_.losses[s].insert(SimTime(global(at))); }

  // Whether server s saw a loss within the twin window before `at`.
  bool twinned(int s, Ns at) const {
    const auto found = links_.losses.find(s);
    if (found == links_.losses.end()) return false;
    const Ns now = global(at);
    auto it = found->second.upper_bound(SimTime(now));
    if (it == found->second.begin()) return false;
    --it;
    return now - it->count() < rules_.links.twinWindow.count();
  }

  // A kept link's timers: its round trip learnt from many samples.
  Timers linkTimers(Ns rtt) const {
    const Ns learnt = rtt + rules_.links.ackDelay.count();
    const Ns rto = timeoutFor(learnt);
    return {rtt, rto, std::min(2 * learnt + kRtoMin, rto), std::min(2 * learnt + 2 * kMs, rto)};
  }

  // A link opened from `at`: its connection (not raced), the offer and its answer; when it
  // is open, or kNever.
  Ns opened(Ns at, Ns rtt) {
    if (!lossy()) return at + 2 * rtt;
    std::vector<Ns> synSends;
    int answerResends = 0;
    Ns measured = rtt;
    const Ns connected = attempt(at, rtt, at + rules_.connectLimit.count(), false, synSends,
                                 answerResends, measured);
    result_.synResends += answerResends;
    for (std::size_t k = 1; k < synSends.size() && synSends[k] < connected; ++k) {
      ++result_.synResends;
      ++result_.synTimeouts;
    }
    if (connected == kNever) return kNever;
    const Ns rto = timeoutFor(measured);
    const Schedule lone =
        loneSegment({rtt, rto, std::min(2 * measured + kRtoMin, rto), 2 * measured + 2 * kMs});
    const Ns offered = deliver(connected, rtt / 2, lost(), lone);
    return offered == kNever ? kNever : deliver(offered, rtt / 2, lost(), lone);
  }

  // The peer's loop serving link `slot` from server s's `loop` to `peer` when it is open at
  // `at`; else -1, and the link is opened on this first use.
  int openLink(int s, int loop, int peer, int slot, Ns at, Ns rtt) {
    const auto key = std::tuple{s, loop, peer, slot};
    const auto found = links_.open.find(key);
    if (found == links_.open.end()) {
      Ns open = kNever;
      int served = 0;
      if (stateOf(peer) == SimServer::running) open = opened(at, rtt);
      if (open != kNever) {
        served = drawLoop();
        ++result_.linksOpened;
      }
      links_.open.emplace(key, std::pair{SimTime(global(open)), served});
      return -1;
    }
    return found->second.first.count() <= global(at) ? found->second.second : -1;
  }

  // The exchange `e` on its asker's links, sent at `sent`: false when no link is open.
  bool startOnLink(int e, Ns sent, Ns until) {
    Exchange& x = exchanges_[static_cast<std::size_t>(e)];
    const int v = x.asker;
    const int asker = visits_[static_cast<std::size_t>(v)].server;
    const int loop = visits_[static_cast<std::size_t>(v)].loop;
    const Ns rtt = x.rtt;
    const int first = openLink(asker, loop, x.peer, 0, sent, rtt);
    if (first < 0) return false;
    int second = -1;
    if (lossy() && twinned(asker, sent)) second = openLink(asker, loop, x.peer, 1, sent, rtt);
    x.onLink = true;
    x.twin = second >= 0;
    ++result_.linkQueries;
    result_.bytes += kFrameHeaderBytes;
    if (x.twin) {
      ++result_.exchanges;
      ++result_.linkQueries;
      result_.bytes += static_cast<std::int64_t>(requestBytes(v)) + kFrameHeaderBytes;
    }
    const Ns oneWay = rtt / 2;
    const Schedule lone = loneSegment(linkTimers(rtt));
    x.sentAt = sent;
    x.legLoop[0] = first;
    x.legLoop[1] = second;
    for (int leg = 0; leg < (x.twin ? 2 : 1); ++leg) {
      x.legArrived[leg] = lossy() ? deliver(sent, oneWay, lost(), lone) : sent + oneWay;
      if (lossy() && x.legArrived[leg] != kNever) x.ackLost[leg] = lost();
    }
    if (rules_.jitter.count() > 0) {
      x.late = static_cast<Ns>(random_.below(static_cast<std::size_t>(rules_.jitter.count())));
    }
    const Ns resendAt =
        sent + std::max(rtt + rules_.links.ackDelay.count(), rules_.links.resendFloor.count());
    if (lossy() && !x.twin && resendAt < until) schedule(resendAt, Kind::resendCheck, e);
    const Ns arrived = std::min(x.legArrived[0], x.legArrived[1]);
    if (arrived != kNever) schedule(arrived + x.late, Kind::arrive, e);
    return true;
  }

  // A query on a link not acknowledged by `at` (its frame or its acknowledgement lost, and
  // no reply yet) is resent on a connection of its own, which logs its exchange.
  void resendIfUnacknowledged(int e, Ns at) {
    Exchange& x = exchanges_[static_cast<std::size_t>(e)];
    if (x.ended) return;
    const Ns rtt = x.rtt;
    if (x.legArrived[0] != kNever && !x.ackLost[0] && x.legArrived[0] + rtt / 2 <= at) return;
    const int v = x.asker;
    ++result_.linkResends;
    ++result_.exchanges;
    result_.bytes += static_cast<std::int64_t>(requestBytes(v));
    markLoss(visits_[static_cast<std::size_t>(v)].server, at);
    Ns measured = rtt;
    const Ns connectBy = std::min(at + rules_.connectLimit.count(), x.until);
    const Ns connected = connect(at, rtt, connectBy, false, measured);
    if (connected == kNever || connected > connectBy) return;
    exchanges_[static_cast<std::size_t>(e)].askerRtt = measured;
    const Ns resent = sendRequest(connected, e);
    Exchange& y = exchanges_[static_cast<std::size_t>(e)];
    y.resendArrived = resent;
    if (resent != kNever && resent < y.legArrived[0]) schedule(resent + y.late, Kind::arrive, e);
  }

  // The first copy of a query on a link to reach its peer, on a link or resent: false for
  // the copies after it, which the peer matches to the first.
  bool arrivedFirst(Exchange& x) {
    if (x.arrivedOnce) return false;
    x.arrivedOnce = true;
    const int leg = x.legArrived[1] < x.legArrived[0] ? 1 : 0;
    x.replyOnResend = x.resendArrived < x.legArrived[leg];
    x.servedLoop = x.replyOnResend ? -1 : x.legLoop[leg];
    return true;
  }

  const SimNetwork& net_;
  const SimRules& rules_;
  Budget budget_;
  std::vector<std::int64_t> best_;  // the seen table: -1 unseen, else the most hops left seen
  std::vector<Ns> busy_;            // each server's own time, taken until then
  std::vector<int> holderDistance_;
  std::vector<double> falsePositive_;  // by the hops a peer is passed, with filters
  SplitMix64 summaryRandom_{rules_.summarySeed};
  std::vector<Visit> visits_;
  std::vector<Exchange> exchanges_;
  std::vector<std::string> lines_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::uint64_t order_ = 0;
  std::size_t idBytes_ = 0;
  SplitMix64 random_;
  SplitMix64 lossRandom_;
  double segmentLoss_;  // the chance that one segment is lost between two hosts
  SimRoundTrips& kept_;
  SimLinkState& links_;
  Ns base_;  // when this flood starts on the clock the floods share
  SplitMix64 loopRandom_;
  SimFlood result_;
};

}  // namespace

SimFlood simulateFlood(const SimNetwork& network, int origin, std::int64_t ttl,
                       const SimRules& rules, SimRoundTrips* kept, SimLinkState* links) {
  SimRoundTrips none;
  SimLinkState closed;
  Run run(network, rules, kept != nullptr ? *kept : none, links != nullptr ? *links : closed);
  return run.flood(origin, ttl);
}

namespace {

// The hops from `origin` to every server (-1: out of reach) and the server each is first
// reached from (-1 for the origin and those out of reach), breadth first.
struct Reach {
  std::vector<int> distance;
  std::vector<int> parent;
};

Reach breadthFirst(const Topology& peers, int origin) {
  Reach reach{std::vector<int>(peers.size(), -1), std::vector<int>(peers.size(), -1)};
  std::deque<int> queue{origin};
  reach.distance[static_cast<std::size_t>(origin)] = 0;
  while (!queue.empty()) {
    const int at = queue.front();
    queue.pop_front();
    for (int p : peers[static_cast<std::size_t>(at)]) {
      if (reach.distance[static_cast<std::size_t>(p)] < 0) {
        reach.distance[static_cast<std::size_t>(p)] =
            reach.distance[static_cast<std::size_t>(at)] + 1;
        reach.parent[static_cast<std::size_t>(p)] = at;
        queue.push_back(p);
      }
    }
  }
  return reach;
}

}  // namespace

std::int64_t floorExchanges(const SimNetwork& network, int origin, std::int64_t ttl) {
  const Topology& peers = network.peers;
  const Reach reach = breadthFirst(peers, origin);
  const std::vector<int>& distance = reach.distance;
  const std::vector<int>& parent = reach.parent;
  std::vector<bool> inTree(peers.size(), false);
  std::int64_t exchanges = 0;
  for (std::size_t h = 0; h < network.holders.size() && h < peers.size(); ++h) {
    if (network.holders[h].empty() || distance[h] < 0 || distance[h] > ttl) continue;
    for (int at = static_cast<int>(h); at != origin && !inTree[static_cast<std::size_t>(at)];
         at = parent[static_cast<std::size_t>(at)]) {
      inTree[static_cast<std::size_t>(at)] = true;
      ++exchanges;
    }
  }
  return exchanges;
}

namespace {

// The servers whose names level k of a summary holds, and the chance a name none of them
// shares is in its filter.
double levelServers(int k, double degree, std::size_t servers) {
  double count = 1;
  if (k > 0) count = degree * std::pow(std::max(degree - 1, 1.0), k - 1);
  return std::min(count, static_cast<double>(servers));
}

double levelFalsePositive(double names) {
  const double bits = std::ldexp(1.0, static_cast<int>(query::kSummaryFilterLog2Bits));
  return std::pow(1 - std::exp(-query::kSummaryHashes * names / bits), query::kSummaryHashes);
}

}  // namespace

std::vector<double> summaryFalsePositives(int depth, long files, double degree,
                                          std::size_t servers) {
  std::vector<double> chance;
  double none = 1;
  for (int k = 0; k <= depth; ++k) {
    none *= 1 - levelFalsePositive(static_cast<double>(files) * levelServers(k, degree, servers));
    chance.push_back(1 - none);
  }
  return chance;
}

std::int64_t summaryBytesPerSecond(int depth, long files, double degree, std::size_t servers) {
  const double bits = std::ldexp(1.0, static_cast<int>(query::kSummaryFilterLog2Bits));
  constexpr double kRequestBytes = 64;  // "summary", the asker's host:port, a hash, a number
  double reply = 36;                    // the first line
  for (int k = 0; k <= depth; ++k) {
    const double names = static_cast<double>(files) * levelServers(k, degree, servers);
    const double set = bits * (1 - std::exp(-query::kSummaryHashes * names / bits));
    reply += 24 + std::min(4 * set, bits / 8);
  }
  const double period = std::chrono::duration<double>(base::kSummaryPeriod).count();
  return static_cast<std::int64_t>(2 * degree * (kRequestBytes + reply) / period);
}

double averageDegree(const Topology& peers) {
  if (peers.empty()) return 0;
  std::size_t links = 0;
  for (const auto& list : peers) links += list.size();
  return static_cast<double>(links) / static_cast<double>(peers.size());
}

std::vector<int> hopDistances(const Topology& peers, int origin) {
  return breadthFirst(peers, origin).distance;
}

Topology largeRandomTopology(int count, int degree, std::uint64_t seed) {
  SplitMix64 random(seed);
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  Topology peers(n);
  auto linked = [&peers](int a, int b) {
    const auto& list = peers[static_cast<std::size_t>(a)];
    return std::find(list.begin(), list.end(), b) != list.end();
  };
  auto link = [&peers, &linked](int a, int b) {
    if (a == b || linked(a, b)) return false;
    peers[static_cast<std::size_t>(a)].push_back(b);
    peers[static_cast<std::size_t>(b)].push_back(a);
    return true;
  };
  std::vector<int> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
  random.shuffle(order);
  for (std::size_t k = 1; k < n; ++k) link(order[k], order[random.below(k)]);

  const std::size_t wanted = n == 0 ? 0 : std::min(static_cast<std::size_t>(degree), n - 1);
  // Servers still short of peers link to each other first, so that degrees stay even.
  std::vector<int> shortOnes;
  for (int u : order) {
    if (peers[static_cast<std::size_t>(u)].size() < wanted) shortOnes.push_back(u);
  }
  for (int u : order) {
    int tries = 0;
    while (peers[static_cast<std::size_t>(u)].size() < wanted) {
      // Servers that have enough leave the pool as they are drawn.
      if (shortOnes.size() > 1 && tries < 32) {
        const std::size_t i = random.below(shortOnes.size());
        const int v = shortOnes[i];
        if (peers[static_cast<std::size_t>(v)].size() >= wanted) {
          shortOnes[i] = shortOnes.back();
          shortOnes.pop_back();
          continue;
        }
        if (!link(u, v)) ++tries;
      } else if (!link(u, static_cast<int>(random.below(n)))) {
        ++tries;
      }
    }
  }
  for (auto& list : peers) std::sort(list.begin(), list.end());
  return peers;
}

}  // namespace tools
