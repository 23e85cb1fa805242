// Serving a query request, on the message table and the receipts. Asking peers one after another,
// the test for a seen id and its entry are two separate holds of msg_mu, so two requests with the
// same id arriving together may both be answered in full; a flood that comes back along a cycle
// finds its id and ends there. Asking all at once, copies of one flood arrive together, so
// the test and the entry are one hold. The receipts for resends are kept under msg_mu too:
// a resend that finds its id seen looks at them in the same hold, so it never claims the
// answer that its original carries.
#include "query/flooding.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <random>
#include <span>
#include <utility>

#include "base/log.hpp"
#include "query/query_metrics.hpp"
#include "query/resend.hpp"
#include "text/request_log.hpp"

namespace query {
namespace {

// One of the entries around the message table's lock, the client's fields escaped.
void logLockStep(std::string_view what, std::string_view message_id, std::string_view sender_id) {
  base::processLog().entry(
      {what, text::LogField(message_id).view(), " ", text::LogField(sender_id).view(), "\n"});
}

// Whom a request's copy of an id counts for; a new id is this server's own, so a peer's.
MessageTable::Entrant entrantOf(const QueryRequest& request) {
  return request.fromPeer || request.startsFlood() ? MessageTable::Entrant::peer
                                                   : MessageTable::Entrant::other;
}

// Fills `out` from the system's random source (getrandom), or from std::random_device when
// that fails.
void fillRandom(std::span<std::uint16_t> out) {
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t size = out.size_bytes();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(bytes + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == size) return;
  std::random_device device;
  for (std::uint16_t& value : out) value = static_cast<std::uint16_t>(device());
}

}  // namespace

// With an idle limit of 60 s and 4 levels the step is 60 / 6 = 10 s. A negative level count is
// taken as 0, which keeps the divisor at 2 or more.
FloodBudget::FloodBudget(Duration idleLimit, int levels)
    : step_(idleLimit / (std::max(levels, 0) + 2)), levels_(std::max(levels, 0)) {}

// With that 10 s step and 4 levels, hop limit 2 gives 30 s, 9 is clamped to 4 and gives 50 s, and
// -1 gives 10 s. peerWait(2) is then 20 + 5 = 25 s.
FloodBudget::Duration FloodBudget::forTtl(std::int64_t ttl) const {
  const std::int64_t level = std::clamp<std::int64_t>(ttl, 0, levels_);
  return step_ * (level + 1);
}

Flooding::Flooding(Neighbourhood neighbours, nodes::NodeTable& table, PeerClient& client,
                   std::uint64_t firstId, base::ExchangeLimits exchangeLimits,
                   ForwardingMode forwardingMode, IdSteps steps)
    : self(std::move(neighbours.self)),
      nodeTable(table),
      peerClient(client),
      limits(exchangeLimits),
      budget(exchangeLimits.idleTimeout),
      currentPlan(makePlan(std::move(neighbours.peers), forwardingMode)),
      currentid(firstId, steps) {}

std::shared_ptr<const Flooding::Plan> Flooding::makePlan(std::vector<std::string> peers,
                                                         ForwardingMode mode,
                                                         std::size_t byAddress) {
  auto counters = metrics::peerExchanges.setRows(peers);
  const std::size_t first = peers.size() - std::min(byAddress, peers.size());
  return std::make_shared<const Plan>(Plan{std::move(peers), mode, std::move(counters), first});
}

void Flooding::reconfigure(std::vector<std::string> peers, ForwardingMode mode,
                           std::size_t byAddress) {
  currentPlan.store(makePlan(std::move(peers), mode, byAddress));
}

bool Flooding::Plan::cameFrom(std::size_t i, const Routing& routing,
                              std::string_view clientHost) const {
  const std::string_view peer = peers[i];
  if (peer == routing.real_sender) return true;
  if (i < firstByAddress || clientHost.empty()) return false;
  const std::size_t colon = peer.rfind(':');
  return colon != std::string_view::npos && peer.substr(0, colon) == clientHost;
}

namespace {

// Self "h:1" and counter 42 give "h:1:42". The largest 64-bit counter has 20 digits, so the buffer
// can't overflow and `ec` needs no test.
std::string newId(std::string_view self, std::uint64_t counter) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, counter);
  std::string id;
  id.reserve(self.size() + 1 + static_cast<std::size_t>(end - digits));
  id.append(self).append(":").append(digits, end);
  return id;
}

}  // namespace

std::string Flooding::realIdLocked(std::string_view message_id) {
  if (message_id != "0") return std::string(message_id);
  metrics::floodsStarted.add();
  return newId(self, currentid.next());
}

Flooding::Routing Flooding::processBroadcastInfo(std::string_view message_id,
                                                 std::string_view sender_id,
                                                 MessageTable::Entrant by) {
  Routing routing{std::string(message_id), std::string(sender_id)};
  if (message_id == "0") by = MessageTable::Entrant::peer;  // this server's own id
  std::lock_guard lock(msg_mu);
  routing.real_msg_id = realIdLocked(message_id);
  msgMap.enter(routing.real_msg_id, by);
  return routing;
}

ReceiptTable::Before Flooding::recordReceipt(std::string_view key, ReceiptTable::Arrival arrival) {
  ReceiptTable::Before before;
  {
    std::lock_guard lock(msg_mu);
    before = receipts.record(key, arrival);
  }
  // Counts only resends settled by their receipt; answeredFirst counts those whose original takes
  // the seen id later, so no resend is counted twice.
  if (before == ReceiptTable::Before::original && arrival == ReceiptTable::Arrival::resend) {
    metrics::resendsAnsweredFirst.add();
  }
  return before;
}

void Flooding::twinServed(std::string_view key, TwinReply& reply, const std::string& text) {
  reply.fill(text);
  twins.filled(key, text.size());
}

asio::awaitable<std::optional<std::string>> Flooding::twinReply(TwinReply& reply,
                                                                std::int64_t ttl) {
  const auto deadline = Clock::now() + budget.forTtl(ttl);
  auto waiting = reply.wait(deadline);
  std::optional<std::string> text = co_await std::move(waiting);
  if (text) metrics::twinsAnsweredAgain.add();
  co_return text;
}

bool Flooding::originalCameLocked(std::optional<std::string_view> resendKey) const {
  return resendKey && receipts.originalCame(*resendKey);
}

Flooding::SeenTest Flooding::admitOnce(const QueryRequest& request,
                                       std::optional<std::string_view> resendKey) {
  SeenTest test;
  Routing routing{std::string(request.message_id), std::string(request.sender_id)};
  MessageTable::Admission admission;
  {
    std::lock_guard lock(msg_mu);
    logLockStep("Bloqueando mensages by ", request.message_id, request.sender_id);
    routing.real_msg_id = realIdLocked(request.message_id);
    admission = msgMap.admit(routing.real_msg_id, request.ttl, entrantOf(request));
    test.originalFirst =
        admission == MessageTable::Admission::seen && originalCameLocked(resendKey);
  }
  if (admission == MessageTable::Admission::seen) {
    if (!test.originalFirst) metrics::floodsAnsweredEmpty.add();
    return test;
  }
  logLockStep("Liberado mensages by ", request.message_id, request.sender_id);
  test.answerHere = admission == MessageTable::Admission::first;
  test.routing = std::move(routing);
  return test;
}

namespace {

// The reply to a resend: its first line, then what its original would have got.
QueryReply served(QueryReply reply) {
  metrics::resendsServed.add();
  reply.head.insert(0, kResendServedLead);
  return reply;
}

// A reply that is only `text`.
QueryReply only(std::string_view text) { return QueryReply{std::string(text), nullptr, {}}; }

// The reply to a resend that found its original had the seen id.
QueryReply answeredFirst() {
  metrics::resendsAnsweredFirst.add();
  return only(kResendFirstReply);
}

}  // namespace

QueryRequest Flooding::admitted(const QueryRequest& request, const FloodAdmission& admission) {
  QueryRequest result = request;
  if (request.ttl > 0 && admission && !admission(request)) {
    result.ttl = 0;
    result.ttl_text = "0";
  }
  return result;
}

std::size_t QueryReply::size() const {
  return head.size() + (local != nullptr ? local->size() : 0) + forwarded.size();
}

std::string QueryReply::text() const {
  std::string out;
  out.reserve(size());
  out.append(head);
  if (local != nullptr) out.append(*local);
  out.append(forwarded);
  return out;
}

asio::awaitable<std::string> Flooding::serve(const QueryRequest& request, FloodAdmission admission,
                                             const Querier& querier, base::ByteLease* held) {
  auto serving = serveShared(request, std::move(admission), querier, held);
  const QueryReply reply = co_await std::move(serving);
  co_return reply.text();
}

asio::awaitable<QueryReply> Flooding::serveShared(const QueryRequest& request,
                                                  FloodAdmission admission, const Querier& querier,
                                                  base::ByteLease* held) {
  if (request.startsFlood()) {  // leaves no receipt
    const QueryRequest admittedRequest = admitted(request, admission);
    auto flooding = flood(admittedRequest, std::nullopt, SeenReply::empty, querier, held);
    co_return co_await std::move(flooding);
  }
  const std::string key = receiptKey(request);
  if (request.kind == QueryKind::twin) {
    auto serving = serveTwin(request, key, std::move(admission), querier, held);
    co_return co_await std::move(serving);
  }
  const bool resend = request.kind == QueryKind::resend;
  using Before = ReceiptTable::Before;
  const Before before =
      recordReceipt(key, resend ? ReceiptTable::Arrival::resend : ReceiptTable::Arrival::original);
  if (resend && before == Before::original) co_return only(kResendFirstReply);
  const SeenReply seen =
      !resend && before == Before::resendOnly ? SeenReply::taken : SeenReply::empty;
  const QueryRequest admittedRequest = admitted(request, admission);
  std::optional<std::string_view> resendKey;
  if (resend) resendKey = key;
  auto flooding = flood(admittedRequest, resendKey, seen, querier, held);
  co_return co_await std::move(flooding);
}

asio::awaitable<QueryReply> Flooding::serveTwin(const QueryRequest& request, const std::string& key,
                                                FloodAdmission admission, const Querier& querier,
                                                base::ByteLease* held) {
  const TwinTable::Joined joined = twins.join(key);
  if (!joined.first) {
    auto waiting = twinReply(*joined.reply, request.ttl);
    std::optional<std::string> reply = co_await std::move(waiting);
    co_return only(reply ? std::string(kTwinServedLead).append(*reply) : std::string());
  }
  // A first that ends without its reply (its server stopping) leaves the second nothing.
  struct Leaves {
    TwinReply& reply;
    ~Leaves() { reply.abandon(); }
  } leaves{*joined.reply};
  const QueryRequest admittedRequest = admitted(request, admission);
  auto flooding = flood(admittedRequest, std::nullopt, SeenReply::empty, querier, held);
  QueryReply reply = co_await std::move(flooding);
  twinServed(key, *joined.reply, reply.text());
  reply.head.insert(0, kTwinServedLead);
  co_return reply;
}

asio::awaitable<QueryReply> Flooding::flood(const QueryRequest& request,
                                            std::optional<std::string_view> resendKey,
                                            SeenReply seen, const Querier& querier,
                                            base::ByteLease* held) {
  const std::int64_t ttl_value = request.ttl;
  const std::string_view message_id = request.message_id;
  const std::string_view sender_id = request.sender_id;
  const std::string_view filename = request.filename;
  // A copy's empty reply, or what says that the resend carries the answer.
  const std::string_view asCopy = seen == SeenReply::taken ? kResendTakenReply : std::string_view();
  const std::shared_ptr<const Plan> current = currentPlan.load();
  Routing routing;
  bool answerHere = true;
  // Routing by summaries, a copy with more hops left is forwarded again in either mode: a
  // branch skipped marks no id seen, and without this rule a copy that comes first with fewer
  // hops could cut short a branch that today's flood would have walked.
  if (current->mode == ForwardingMode::parallel || routing_ != nullptr) {
    SeenTest test = admitOnce(request, resendKey);
    if (test.originalFirst) co_return answeredFirst();
    if (!test.routing) co_return resendKey ? served(QueryReply{}) : only(asCopy);
    answerHere = test.answerHere;
    routing = std::move(*test.routing);
  } else {
    bool seenHere = false;
    bool originalFirst = false;
    {
      std::lock_guard lock(msg_mu);
      logLockStep("Bloqueando mensages by ", message_id, sender_id);
      seenHere = msgMap.seen(message_id, entrantOf(request));
      originalFirst = seenHere && originalCameLocked(resendKey);
    }
    if (originalFirst) co_return answeredFirst();
    if (seenHere) {
      metrics::floodsAnsweredEmpty.add();
      co_return resendKey ? served(QueryReply{}) : only(asCopy);
    }
    logLockStep("Liberado mensages by ", message_id, sender_id);

    logLockStep("Bloqueando mensages by ", message_id, sender_id);
    routing = processBroadcastInfo(message_id, sender_id, entrantOf(request));
    logLockStep("Liberado mensages by ", message_id, sender_id);
  }

  QueryReply reply;
  if (answerHere) reply.local = nodeTable.sharedAnswer(filename);
  // A copy that carries its flood's id came from a server, which may be a peer known by
  // address; a client's query that starts the flood came from none.
  const std::string_view fromHost =
      request.startsFlood() ? std::string_view() : request.client_host;
  if (ttl_value > 0) {
    const Clock::time_point deadline = querier.received + budget.forTtl(ttl_value);
    Gathered forwarded;
    if (current->mode == ForwardingMode::parallel) {
      auto asking = askAtOnce(*current, routing, fromHost, ttl_value, filename, deadline);
      forwarded = co_await std::move(asking);
    } else {
      auto asking = askInTurn(*current, routing, fromHost, ttl_value, filename, deadline, querier);
      forwarded = co_await std::move(asking);
    }
    reply.forwarded = std::move(forwarded.text);
    if (held != nullptr) held->absorb(std::move(forwarded.held));
  }
  if (resendKey) co_return served(std::move(reply));
  co_return reply;
}

std::uint64_t IdCounter::next() {
  const std::uint64_t id = next_;
  if (steps_ == IdSteps::one) {
    ++next_;
    return id;
  }
  if (used_ == kBlock) {
    fillRandom(random_);
    used_ = 0;
  }
  next_ += 1 + (random_[used_++] & (kIdStepSpan - 1));
  return id;
}

std::uint64_t runUniqueFirstId(IdSteps steps) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  if (steps == IdSteps::one) return micros;
  std::uint16_t low[1];
  fillRandom(low);
  return (micros << kIdRandomBits) + (low[0] & (kIdStepSpan - 1));
}

}  // namespace query
