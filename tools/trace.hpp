// The path of one flood through a network, read back from the servers' own logs: which
// server asked which, with the TTL it passed, how each copy was answered (from the index,
// forwarded again for its hops, empty because the id was seen, or not at all), the bytes
// of each reply, and the holders of the file found. The logs stamp whole seconds, so the
// time of an exchange is known to a second: enough for a frozen server's wait or a budget
// cut, not for a millisecond hop. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::trace {

// One server as the trace sees it.
struct ServerLog {
  std::string self;    // host:port, as its ids and forwarded senders carry it
  std::string log;     // its logfile.txt
  std::string errors;  // what it wrote on standard error ("peer HOST: read: ...")
  std::string state;   // "running", "frozen" or "stopped"
};

enum class Outcome {
  answered,        // the first copy here: answered from the index, forwarded on
  forwardedAgain,  // a copy with more hops left than before: forwarded on, no local lines
  seen,            // answered empty: the id was seen with as many hops left
  noReply,         // the peer logged no reply to it (frozen, stopped, or still busy)
};

struct Hop {
  int from = 0;
  int to = -1;       // -1 when the peer is none of the servers
  std::string peer;  // as the asker named it
  std::int64_t ttl = 0;
  Outcome outcome = Outcome::noReply;
  std::optional<std::int64_t> replyBytes;  // what the peer wrote back
  std::optional<std::int64_t> seconds;     // from the asker's forwarding to the peer's reply
  std::string failure;                     // the asker's last failure with this peer, if any
};

struct Flood {
  std::string id;
  int origin = -1;
  std::int64_t ttl = 0;  // as the client asked
  std::string file;
  std::vector<Hop> hops;                   // in the order the askers logged them, server by server
  std::vector<int> holders;                // servers whose index was given the file
  std::vector<int> found;                  // those of them that answered a copy
  std::optional<std::int64_t> replyBytes;  // the origin's reply to the client
  std::optional<std::int64_t> seconds;     // from the first forwarding to the origin's reply
};

// The id of the flood whose first forwarding was logged last, across all logs.
std::optional<std::string> lastFloodId(const std::vector<ServerLog>& servers);

// The flood `id` as the logs tell it.
Flood traceFlood(const std::vector<ServerLog>& servers, std::string_view id);

// A header line and a table of the hops, each a line.
std::string textTable(const Flood& flood, const std::vector<ServerLog>& servers);

// The flood as a Graphviz digraph: the servers it reached, one edge per exchange.
std::string dotGraph(const Flood& flood, const std::vector<ServerLog>& servers);

}  // namespace tools::trace
