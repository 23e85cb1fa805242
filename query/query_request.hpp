// A "query" request as a value: its fields read once, where the request is read, and handed
// down to the flooding, which never reads the raw fields again. The hop limit is kept twice:
// as the integer every decision uses, and as the text the request wrote, which the receipts
// and twins key on (so "07" and "7" are two keys).
//
// The value holds views into the request's bytes and the client's address text: it lives no
// longer than they do.
#pragma once

// Asio's query() before the namespace query opens: its unqualified calls of query() must not
// meet the namespace, whichever of the two a file includes first.
#include <asio/query.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace query {

// What a query request is: an original, a resend of one (query/resend.hpp) or one of two
// twin requests (query/twin.hpp).
enum class QueryKind { original, resend, twin };

struct QueryRequest {
  std::string_view message_id;  // "0" for a query that starts a flood here
  std::string_view sender_id;
  std::int64_t ttl = 0;       // the hop limit, as text::parseNumberField reads it
  std::string_view ttl_text;  // the hop limit as the request wrote it
  std::string_view filename;
  QueryKind kind = QueryKind::original;
  std::string_view client_host;  // the client's address text without its port
  // From an address of the peer list: set by the server with the protections on, and then
  // never suppressed by a seen id only others entered (see MessageTable).
  bool fromPeer = false;

  // Whether the query starts a flood here: it leaves no receipt and is never a resend or twin.
  bool startsFlood() const { return message_id == "0"; }
};

// Reads a query request from its fields: the word "query", the message id, the sender, the
// hop limit, the file name and, when there is one, a sixth field. The sixth field makes it a
// resend (kResendMark) or a twin (kTwinMark) only when its id is not "0"; any other makes it
// an original. `clientAddress` is the client's address as the log names it ("192.0.2.7:5000",
// "[2001:db8::1]:5000"): what follows its last colon is taken off. Fields past the sixth are
// not read. Never fails: the caller has counted at least five fields, and aborts on fewer.
QueryRequest parseQueryRequest(std::span<const std::string_view> fields,
                               std::string_view clientAddress);

// The key of a request's receipt and of its twin pair (ReceiptTable::key): its id, sender and
// hop limit as the request wrote them, and the client's host, so that a resend is matched only
// with an original from the same host.
std::string receiptKey(const QueryRequest& request);

}  // namespace query
