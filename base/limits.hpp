// The limits and time-outs this server sets, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace base {

using namespace std::chrono_literals;

// A request is what one read delivers, at most this many bytes.
inline constexpr std::size_t kReadBufferSize = 1024;

// A request that delivers nothing for this long ends like a failed read.
inline constexpr std::chrono::seconds kReadTimeout = 60s;

// With served connections shed as well (the protections on), a connection waiting for its
// request is closed before a served one only once it has waited this long: a client that has
// just connected is about to send, and closing it in its first moments would let honest
// newcomers close each other while slow readers keep their descriptors.
inline constexpr std::chrono::milliseconds kIdleCloseGrace = 1000ms;

// A reply write that makes no progress for this long ends like a failed write. Progress is
// the client taking bytes, looked for at least this often while the socket stays full.
inline constexpr std::chrono::seconds kWriteTimeout = 60s;
inline constexpr std::chrono::seconds kWriteProgressCheck = 1s;

// When a client may still have unsent request bytes, the server shuts its sending side after
// the reply and discards what still comes, up to this many bytes and this long, so that
// closing with unread input does not reset the connection before the reply is read.
inline constexpr std::size_t kDrainBytes = std::size_t{64} * 1024;
inline constexpr std::chrono::seconds kDrainTimeout = 2s;

// Keep-alive on every connection: first probe after this long without traffic, then
// again at this interval.
inline constexpr std::chrono::seconds kKeepAliveIdle = 15s;
inline constexpr std::chrono::seconds kKeepAliveInterval = 15s;

// Pause after an accept that failed for lack of resources: doubles from the first value
// up to the second, back to none after a success.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst = 5ms;
inline constexpr std::chrono::milliseconds kAcceptBackoffMax = 1000ms;

// On SIGTERM or SIGINT the server stops accepting and gives the connections in flight at
// most this long to finish before it exits, looking at this period whether they have.
inline constexpr std::chrono::seconds kStopGrace = 10s;
inline constexpr std::chrono::milliseconds kStopPollPeriod = 10ms;

// Entries of the log file that are lost are said on standard error at most this often.
inline constexpr std::chrono::seconds kLogLossReportInterval = 60s;

// Near the limit on open descriptors the oldest idle connections are closed, so that this
// many at least (or a sixteenth of the limit, if more) stay free for the metrics listener's
// connections and the exchanges with peers.
inline constexpr std::size_t kDescriptorReserveMin = 64;
// The descriptors the process holds for itself: each event loop's (its listener and the
// event loop's own), and the rest (standard streams, the log, the port's claim, the
// metrics listener, the signals).
inline constexpr std::size_t kDescriptorsPerLoop = 4;
inline constexpr std::size_t kDescriptorsOfTheProcess = 8;

// A failed exchange with a peer is written on standard error at most once per peer and
// outcome in this period; the failures kept back are counted in one line at its end,
// which is looked for at the second interval.
inline constexpr std::chrono::seconds kPeerFailureLinePeriod = 10s;
inline constexpr std::chrono::seconds kPeerFailureSummaryCheck = 1s;
// The longest wait for a look-up of the name that finds the peers ("discover"); and how long
// the look-ups rest when no name is configured (a reload that names one ends the rest).
inline constexpr std::chrono::seconds kDiscoveryLookupLimit = 10s;
inline constexpr std::chrono::seconds kDiscoveryIdleWait = 3600s;

// With summary routing, each peer's summary is asked for once in this period.
inline constexpr std::chrono::milliseconds kSummaryPeriod = 1s;

// The metrics listener reads at most this many bytes of a request, for at most this long.
inline constexpr std::size_t kMetricsRequestMaxBytes = std::size_t{8} * 1024;
inline constexpr std::chrono::seconds kMetricsRequestTimeout = 5s;
// After a failed accept (out of descriptors, say) the metrics listener waits this long
// before it accepts again, rather than spin.
inline constexpr std::chrono::milliseconds kMetricsAcceptPause = 100ms;

// An accept loop that keeps finding connections lets the rest of its event loop run after
// this many in a row.
inline constexpr unsigned kAcceptsBeforeYield = 16;

// At most one event loop for each this many descriptors the process may open: a loop holds
// four of its own (its listener and the event loop's), which leaves most to connections.
inline constexpr unsigned kOpenFilesPerLoop = 16;

// New connections go to as few event loops as keep each at most this busy (a share of one
// core), the first loop alone at light load. The load is checked at this period while
// connections come; fewer loops take over after this many checks in a row that wanted
// fewer.
inline constexpr double kSteeringLoopBusyShare = 0.75;
inline constexpr double kSteeringSaturatedShare = 0.9;  // busier: twice as many loops
inline constexpr std::chrono::milliseconds kSteeringPeriod = 100ms;
inline constexpr unsigned kSteeringFewerAfterChecks = 10;

// The send buffer of each client's socket while a bound on the reply bytes queued for clients
// is set (the system doubles it for its bookkeeping). The kernel's own sizing lets one unread
// reply hold megabytes of the host's TCP memory, so that a few hundred readers would pass the
// bound and be reset, and come back, over and over; this keeps 200 of them under 64 MiB. It
// costs a distant reader of a large reply throughput: about 128 KiB a round trip.
inline constexpr int kClientSendBuffer = 64 * 1024;

// The time limits of one connection, the constants above unless a test sets its own.
struct ConnectionLimits {
  std::chrono::milliseconds readTimeout = kReadTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  std::chrono::milliseconds drainTimeout = kDrainTimeout;
};

// Exchanges with peer servers (query flooding).
inline constexpr std::chrono::seconds kPeerConnectTimeout = 5s;  // resolving included
inline constexpr std::chrono::seconds kPeerIdleTimeout = 60s;    // no progress on write or read
inline constexpr std::size_t kPeerReplyMaxBytes = std::size_t{64} * 1024 * 1024;
// The replies of peers that all floods together hold at once, while they are read and until
// the flood that asked has its reply made; a reply that would pass it is dropped.
inline constexpr std::size_t kPeerRepliesMaxBytes = std::size_t{256} * 1024 * 1024;

// A connection to a peer not made within its race delay is raced by new attempts, one each
// race delay, this many attempts in all: under 5 % loss on each of two hosts a request or
// its answer is lost one time in five, all of three one time in 150 (then the kernel's own
// resends, a second and more later, were the next chance), all of eight one time in 400,000.
inline constexpr std::size_t kPeerConnectAttempts = 8;
// No attempt is raced sooner than this after it started, however short the round trips seen:
// Linux's least retransmission time-out, the shortest wait after which the kernel itself takes
// a segment for lost. A connection on a clean link takes one round trip (the peer's kernel
// answers, whatever its server does), so a peer on loopback or a LAN (round trips of tens of
// microseconds to a few milliseconds) is raced only when a scheduling stall passes 200 ms.
inline constexpr std::chrono::milliseconds kPeerRaceDelayFloor{200};
// Before any connection was timed: Linux's first resend of a connection request, so a server
// that has seen no round trip races no sooner than the kernel resends.
inline constexpr std::chrono::milliseconds kPeerRaceDelayUnmeasured{1000};
// A connection that took this long or longer may have had its request resent by the kernel
// (first resent after 1 s), so its time says nothing of the round trip and is not learnt.
inline constexpr std::chrono::milliseconds kPeerRoundTripSampleCeiling{1000};
// The peer addresses whose round trips are kept; past it a new one pushes out the lowest.
inline constexpr std::size_t kPeerTimingsMaxAddresses = 4096;

// The table of seen message ids keeps an id at least this long after it was entered, and
// at most this many ids and this many bytes, dropping the oldest first. An id counts for its
// length and the fixed cost, about what the table spends on one id besides its text.
inline constexpr std::chrono::hours kMessageIdLifetime{1};
inline constexpr std::size_t kMessageIdCapacity = 1'000'000;
inline constexpr std::size_t kMessageIdBytes = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t kMessageIdOverheadBytes = 160;

// The receipts of forwarded queries, by which a resend of a query learns whether its original
// came first: each kept at least this long after it was recorded (a querier resends within a
// second or two of the original), at most this many receipts and this many bytes, dropping the
// oldest first. A receipt counts for its id, sender and hop limit and the fixed cost above.
inline constexpr std::chrono::seconds kResendReceiptLifetime{10};
inline constexpr std::size_t kResendReceiptCapacity = 65'536;
inline constexpr std::size_t kResendReceiptBytes = std::size_t{32} * 1024 * 1024;
// Once a segment of one of this server's exchanges with a peer was lost, the peers are asked
// on two connections at once (twin requests) for this long after.
inline constexpr std::chrono::seconds kPeerTwinWindow{30};

// Peer links ("peer_links": "kept"): a peer that refused a link is offered one again after
// this long; a link that could not be opened, or broke, is tried again after a back-off that
// doubles from the first to the last of these; a query's frame is at most this many bytes (a
// request is one read of kReadBufferSize; the rest of a longer frame is not served).
inline constexpr std::chrono::seconds kLinkReofferPeriod{300};
inline constexpr std::chrono::milliseconds kLinkBackoffFirst{100};
inline constexpr std::chrono::seconds kLinkBackoffMax{30};
inline constexpr std::size_t kLinkQueryMaxBytes = std::size_t{64} * 1024;

// The opt-in protections keep, for each client address, its request and flood rates and
// the nodes it registered, for at most this many addresses, the least recently seen
// dropped first; a refusal is written on standard error at most once per reason in this
// long.
inline constexpr std::size_t kClientAddressCapacity = 65'536;
inline constexpr std::chrono::seconds kRefusalReportInterval = 10s;
// With the protections on, the log says at most once in this long that one address was
// refused for one reason, and each request it shows is cut at this many bytes of its text.
inline constexpr std::chrono::seconds kRefusalLogInterval = 1s;
inline constexpr std::size_t kLoggedRequestBytes = 256;

// With a peer key, a forwarded query is signed with the time it was sent, and a signature is
// taken only while that time is at most this far from this server's clock either way: the
// clock drift tolerated between the servers of a network (a request takes well under a second
// on its way). A signature is remembered, against its repeats, for twice as long at most, for
// at most this many signed requests (the oldest forgotten first). A key file holds at least
// the first and at most the second count of bytes.
inline constexpr std::chrono::seconds kPeerProofDrift{30};
inline constexpr std::size_t kPeerProofCapacity = 1'000'000;
inline constexpr std::size_t kPeerKeyMinBytes = 32;
inline constexpr std::size_t kPeerKeyMaxBytes = 4096;

// A server that forwards a query must reply before the one that asked gives up on it, and
// the protocol carries no deadline: the time a server may spend grows with the hop limit it
// received, one step per hop, so each hop's time fits inside its querier's with a step to
// spare. The step is the idle limit divided by this many levels plus two; hop limits above
// the levels count as the top level.
inline constexpr int kFloodBudgetLevels = 14;

// The store's WAL: past the first size it is said on standard error and in the log (a
// reader holds a read transaction, so that no checkpoint can empty it); a checkpointed WAL
// is cut back to the second when it is next reused (SQLite's journal_size_limit).
inline constexpr std::int64_t kStoreWalWarnBytes = std::int64_t{64} * 1024 * 1024;
inline constexpr std::int64_t kStoreWalKeepBytes = std::int64_t{8} * 1024 * 1024;

class ByteBudget;

struct ExchangeLimits {
  std::chrono::milliseconds connectTimeout = kPeerConnectTimeout;
  std::chrono::milliseconds idleTimeout = kPeerIdleTimeout;
  std::size_t replyMaxBytes = kPeerReplyMaxBytes;
  ByteBudget* repliesBudget = nullptr;  // the replies held at once; null: the peer client's own
  // How long after a lost segment forwarded queries go out in twin requests; 0: never.
  std::chrono::milliseconds twinWindow = kPeerTwinWindow;
};

}  // namespace base
