// Query flooding: the "query" command. A server answers from its own node index, forwards
// the query to its peers while the hop limit allows, and remembers the message ids it has
// seen so that one flood is answered at most once here.
//
// Forwarding is bounded in time so that a server always replies before the one that asked
// it gives up: see FloodBudget. Peers are asked one after another (the default), or all at
// once; in the second mode a copy of a flood that arrives with more hops left than any
// copy before it is forwarded again, so that every server within the hop limit is reached.
//
// A query that carries its flood's id leaves a receipt, so that a resend of it (see
// kResendMark in query/resend.hpp) is answered "resend: first" when its original came first, and
// otherwise in the original's place. Whichever of the two takes msg_mu first has both its receipt
// and the seen id, so the resend's answer always names the connection that carries the reply.
//
// The peers and the way they are asked form a plan that a reload of the configuration
// replaces whole; a flood keeps the plan it started with to its end.
//
// Locks: `msg_mu` guards the message table, the receipts and the id counter. It is never
// held together with the node index's locks, nor while a peer is asked.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"
#include "base/metrics.hpp"
#include "base/spin_mutex.hpp"
#include "base/swapped.hpp"
#include "base/throttled_lines.hpp"
#include "index/nodes.hpp"
#include "query/communication.hpp"
#include "query/message_table.hpp"
#include "query/peer_client.hpp"
#include "query/querier.hpp"
#include "query/query_request.hpp"
#include "query/receipt_table.hpp"
#include "query/resend.hpp"
#include "query/summaries.hpp"
#include "query/twin.hpp"

namespace query {

// Where this server stands in the network: what it needs of the configuration.
struct Neighbourhood {
  std::string self;                // Hostname ":" Port, as ids and forwarded senders carry it
  std::vector<std::string> peers;  // the servers queries are forwarded to, in this order
};

enum class ForwardingMode { sequential, parallel };

// How the ids a server makes follow one another.
enum class IdSteps {
  one,     // each one past the one before
  random,  // each 1 to kIdStepSpan past the one before, drawn from the system's random source
};
// The random low bits of a first id for IdSteps::random, and the span of its steps.
inline constexpr int kIdRandomBits = 11;
inline constexpr std::uint64_t kIdStepSpan = std::uint64_t{1} << kIdRandomBits;

// The counter of the ids a server makes. Not thread-safe: its owner guards it.
class IdCounter {
 public:
  IdCounter(std::uint64_t first, IdSteps steps) : next_(first), steps_(steps) {}
  std::uint64_t next();

 private:
  std::uint64_t next_;
  IdSteps steps_;
  static constexpr std::size_t kBlock = 64;
  std::uint16_t random_[kBlock] = {};  // drawn in blocks, used from `used_` on
  std::size_t used_ = kBlock;
};

// The time a server may spend on a query, from the arrival of the request to its reply.
//
// A querier waits at most the idle limit I for a byte of the reply, and replies only come
// whole, so a server must finish within I of being asked. A server that received hop limit
// t may spend B(t) = (min(t, L) + 1) * S, with L levels and the step S = I / (L + 2): the top
// level ends a step before I. It waits for a peer, which received t - 1, at most
// B(t - 1) + S / 2: a peer that is working replies within its own budget, which began once
// it was reached, so half a step covers connecting and the reply's way back; a silent peer
// costs that one wait and leaves this server at least half a step for the rest. The wait
// also ends at this server's own deadline. Budgets nest for the last L hops of a flood;
// above L every hop has the top budget.
class FloodBudget {
 public:
  using Duration = std::chrono::steady_clock::duration;
  explicit FloodBudget(Duration idleLimit, int levels = base::kFloodBudgetLevels);

  Duration step() const { return step_; }
  Duration forTtl(std::int64_t ttl) const;
  Duration peerWait(std::int64_t ttl) const { return forTtl(ttl - 1) + step_ / 2; }

 private:
  Duration step_;
  int levels_;
};

// Whether the flood of a query with hops left may go on: false when it may not, after the
// refusal has been counted and logged. Called at most once per request; an empty one lets
// every flood go on.
using FloodAdmission = std::function<bool(const QueryRequest&)>;

// A query's reply in the pieces it is written in: `head` (a resend's or a twin's first line,
// or a reply that is only text), then the local answer, shared by every reply made from the
// same holders of its file name, then the peers' replies.
struct QueryReply {
  std::string head;
  std::shared_ptr<const std::string> local;  // nullptr for none
  std::string forwarded;

  std::size_t size() const;
  std::string text() const;  // the pieces one after another
};

class Flooding {
 public:
  // New ids count up from `firstId` in `steps`, so a restarted server never repeats the ids of
  // an earlier run. The peers are asked through `peerClient`, which outlives the flooding.
  Flooding(Neighbourhood neighbourhood, nodes::NodeTable& nodeTable, PeerClient& peerClient,
           std::uint64_t firstId, base::ExchangeLimits limits = {},
           ForwardingMode mode = ForwardingMode::sequential, IdSteps steps = IdSteps::one);

  // The reply to a query request: the local answer followed by the replies of the peers
  // asked, in the order of Peers; empty when the flood has been here before. Peers that fail,
  // and peers that have not replied when this server's time is up, add nothing; a failure is
  // written on standard error at most once per peer and outcome in kPeerFailureLinePeriod (the
  // others are counted, see writeFailureSummaries). Once `querier` is gone no further peer is
  // asked. The peers' replies are held against the budget of all peer replies until the reply
  // is made; when `held` is given it takes them over, so that they stay counted until the
  // caller lets go of it.
  //
  // A query that carries its flood's id first leaves its receipt (receiptKey). A resend whose
  // original came first is answered kResendFirstReply alone, and touches nothing else: no
  // admission, no seen id, no lookup. Any other resend is served as its original would be,
  // after kResendServedLead, unless its original takes the seen id in the meantime, which
  // makes its reply kResendFirstReply alone. An original that came after a resend of it and
  // finds the id seen is answered kResendTakenReply instead of empty: its querier, which
  // resent it, then knows the resend's connection carries the answer.
  //
  // A twin request leaves no receipt: it joins its pair. The first of the two is served as its
  // original would be and gives its reply to the second, which waits for it at most as long as
  // a query with its hop limit may take here, and does nothing else; both replies open with
  // kTwinServedLead, and a second that waited in vain is answered empty.
  //
  // A query with hops left asks `admission` whether its flood may go on, after its receipt
  // and before its seen id; a refused one is answered here alone, as if its hops were spent.
  // `request` and what it views stay alive until the reply is made.
  asio::awaitable<std::string> serve(const QueryRequest& request, FloodAdmission admission = {},
                                     const Querier& querier = {}, base::ByteLease* held = nullptr);
  // The same reply in its pieces, so that many replies share one large local answer.
  asio::awaitable<QueryReply> serveShared(const QueryRequest& request,
                                          FloodAdmission admission = {},
                                          const Querier& querier = {},
                                          base::ByteLease* held = nullptr);

  // Makes `peers`, asked in `mode`, the ones the floods that start from now on are forwarded
  // to; floods under way finish with the peers they started with. This server's own
  // host:port stays. The last `byAddress` peers are ADDRESS:PORT of servers found by name,
  // which send under a name of their own: a flood is not sent back to one whose address it
  // came from either.
  void reconfigure(std::vector<std::string> peers, ForwardingMode mode, std::size_t byAddress = 0);

  // Routes by `summaries` from now on (see query/summaries.hpp): a peer whose current summary
  // holds no such file within the hops a query would have left there is not asked, and, in
  // sequential mode too, a copy with more hops left than every copy before it is forwarded
  // again, so that every holder within the hop limit is found. Without it (the default) every
  // peer is asked. `summaries` outlives the flooding.
  void routeBy(Summaries* summaries) { routing_ = summaries; }

  // Writes on standard error the count of the failures kept back in each period that has
  // ended; the server calls it every kPeerFailureSummaryCheck.
  void writeFailureSummaries();

  struct Routing {
    std::string real_msg_id;  // the new id when message_id was "0", else message_id
    std::string real_sender;
  };
  // Gives a new id to a flood that asks for one, and enters the id into the table for `by`
  // (a new id for this server: MessageTable::Entrant::peer).
  Routing processBroadcastInfo(std::string_view message_id, std::string_view sender_id,
                               MessageTable::Entrant by = MessageTable::Entrant::other);

  // Sends one forwarded query to `peer`: its reply bytes, or an error. Gives up at
  // `deadline`.
  asio::awaitable<ExchangeResult> broadcastQuery(std::string_view peer, std::string_view message_id,
                                                 std::int64_t ttl, std::string_view filename,
                                                 std::chrono::steady_clock::time_point deadline =
                                                     std::chrono::steady_clock::time_point::max());

 private:
  using Clock = std::chrono::steady_clock;
  // The id the flood travels under: a new one when `message_id` is "0". Needs msg_mu.
  std::string realIdLocked(std::string_view message_id);
  // How the test for a seen id let a copy in.
  struct SeenTest {
    std::optional<Routing> routing;  // nothing when this copy is to get the empty reply
    bool answerHere = true;          // false for a copy forwarded again for its hops
    bool originalFirst = false;      // a resend found seen whose original has the id
  };
  // The test for a seen id and its entry in one hold of msg_mu, for forwarding to all peers at
  // once. `resendKey` is a resend's receipt key.
  SeenTest admitOnce(const QueryRequest& request, std::optional<std::string_view> resendKey);
  // For a copy found seen: whether it is a resend whose original came. Needs msg_mu.
  bool originalCameLocked(std::optional<std::string_view> resendKey) const;
  // Leaves the receipt `key` of a query request whose id is not "0" and tells, in the same
  // hold of msg_mu, what came before it; a resend that finds an original is counted.
  ReceiptTable::Before recordReceipt(std::string_view key, ReceiptTable::Arrival arrival);
  // The request as it is served: with no hops left when `admission` refuses its flood.
  static QueryRequest admitted(const QueryRequest& request, const FloodAdmission& admission);
  // One of two twin requests with key `key`: see serve.
  asio::awaitable<QueryReply> serveTwin(const QueryRequest& request, const std::string& key,
                                        FloodAdmission admission, const Querier& querier,
                                        base::ByteLease* held);
  // The reply the first of a twin pair was served, waited for at most as long as a query with
  // hop limit `ttl` may take here; nothing when it does not come in that time.
  asio::awaitable<std::optional<std::string>> twinReply(TwinReply& reply, std::int64_t ttl);
  void twinServed(std::string_view key, TwinReply& reply, const std::string& text);
  // What a copy found seen is answered when it is no resend: empty, or kResendTakenReply for an
  // original that came after a resend of it.
  enum class SeenReply { empty, taken };
  // The flood of `request` as admitted, after its receipt: a resend gives its receipt's key as
  // `resendKey`.
  asio::awaitable<QueryReply> flood(const QueryRequest& request,
                                    std::optional<std::string_view> resendKey, SeenReply seen,
                                    const Querier& querier, base::ByteLease* held);
  // What a reload may change. A flood takes the plan that is current when it starts and
  // keeps it to its end.
  struct Plan {
    std::vector<std::string> peers;  // in the order they are asked
    ForwardingMode mode;
    std::shared_ptr<const base::metrics::CounterTable::Rows> counters;  // by position in peers
    std::size_t firstByAddress;  // peers from here on are known by address alone
    // Whether the flood came from peer `i`: by its sender's name, or by the address of the
    // client that sent it for a peer known by address.
    bool cameFrom(std::size_t i, const Routing& routing, std::string_view clientHost) const;
  };
  static std::shared_ptr<const Plan> makePlan(std::vector<std::string> peers, ForwardingMode mode,
                                              std::size_t byAddress = 0);
  // The replies of the peers asked, one after another, and their bytes held.
  struct Gathered {
    std::string text;
    base::ByteLease held;
    void add(ExchangeResult&& answer);
  };
  asio::awaitable<Gathered> askInTurn(const Plan& plan, const Routing& routing,
                                      std::string_view clientHost, std::int64_t ttl_value,
                                      std::string_view filename, Clock::time_point deadline,
                                      const Querier& querier);
  asio::awaitable<Gathered> askAtOnce(const Plan& plan, const Routing& routing,
                                      std::string_view clientHost, std::int64_t ttl_value,
                                      std::string_view filename, Clock::time_point deadline);
  void reportFailure(std::string_view peer, const ExchangeResult& result);
  // Whether `peer`, other than the sender, is asked for `filename` with `ttl_value` hops here.
  bool asks(std::string_view peer, const Routing& routing, std::int64_t ttl_value,
            std::string_view filename) const;
  // Counts a forward under summary routing whose peer answered no holder.
  void countAnswer(const ExchangeResult& answer) const;

  const std::string self;  // Hostname ":" Port
  nodes::NodeTable& nodeTable;
  PeerClient& peerClient;
  base::ExchangeLimits limits;
  FloodBudget budget;
  base::Swapped<Plan> currentPlan;

  base::SpinMutex msg_mu;
  MessageTable msgMap;    // guarded by msg_mu
  ReceiptTable receipts;  // guarded by msg_mu
  TwinTable twins;
  IdCounter currentid;  // guarded by msg_mu

  base::ThrottledLines failureLines{base::kPeerFailureLinePeriod};
  Summaries* routing_ = nullptr;  // set before the first request, when summaries route
};

// A first id unique to this run, past every id an earlier run made in `steps` (as long as it
// made fewer than one a microsecond): for IdSteps::one the start time in microseconds since
// the epoch, for IdSteps::random that time times kIdStepSpan plus a random number below it
// (below 2^64 until the year 2255).
std::uint64_t runUniqueFirstId(IdSteps steps = IdSteps::one);

}  // namespace query
