// Reading a query request's fields into its value, and the key its receipt and twins take.
#include "query/query_request.hpp"

#include <cstdlib>

#include "query/flooding.hpp"
#include "query/resend.hpp"
#include "query/twin.hpp"
#include "text/numbers.hpp"

namespace query {
namespace {

// The kind a sixth field makes of a query that carries its flood's id.
QueryKind kindOf(std::span<const std::string_view> fields) {
  if (fields.size() <= 5 || fields[1] == "0") return QueryKind::original;
  if (fields[5] == kResendMark) return QueryKind::resend;
  if (fields[5] == kTwinMark) return QueryKind::twin;
  return QueryKind::original;
}

// The address without its port: a resend or twin comes on a connection of its own.
std::string_view hostOf(std::string_view address) {
  if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

}  // namespace

QueryRequest parseQueryRequest(std::span<const std::string_view> fields,
                               std::string_view clientAddress) {
  if (fields.size() < 5) std::abort();  // the dispatcher counts the fields first
  QueryRequest request;
  request.message_id = fields[1];
  request.sender_id = fields[2];
  request.ttl_text = fields[3];
  request.ttl = text::parseNumberField(fields[3]);
  request.filename = fields[4];
  request.kind = kindOf(fields);
  request.client_host = hostOf(clientAddress);
  return request;
}

std::string receiptKey(const QueryRequest& request) {
  return ReceiptTable::key(request.message_id, request.sender_id, request.ttl_text,
                           request.client_host);
}

}  // namespace query
