// The offer and the frames of a peer link.
#include "query/link_frame.hpp"

#include <array>

#include "text/fields.hpp"

namespace query {

std::string linkOffer(std::string_view self) {
  std::string line(kLinkOfferWord);
  line.append(" ").append(kLinkVersion).append(" ").append(self);
  return line;
}

std::optional<LinkOffer> parseLinkOffer(std::string_view request) {
  // One place more than an offer has, so that a request with a fourth field fails the count
  // instead of passing for an offer.
  std::array<std::string_view, 4> fields;
  const std::size_t count = text::splitFields(request, fields);
  if (count != 3 || fields[0] != kLinkOfferWord || fields[1] != kLinkVersion) return std::nullopt;
  return LinkOffer{fields[2]};
}

namespace {

// Most significant byte first, whatever the machine's own order: 258 becomes the bytes 0, 0, 1, 2.
void appendNumber(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::uint32_t numberAt(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Without the cast, a byte of 0x80 or more would be negative where char is signed and would
    // overwrite the higher bytes already gathered.
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The range rests on query having the lowest value and pong the highest; a kind added outside it
// would be refused as broken.
bool knownKind(unsigned char kind) {
  return kind >= static_cast<unsigned char>(FrameKind::query) &&
         kind <= static_cast<unsigned char>(FrameKind::pong);
}

}  // namespace

// One byte of kind, four of number, four of payload length, then the payload: 5 bytes of payload
// make a frame of 14.
void appendFrame(std::string& out, FrameKind kind, std::uint32_t number, std::string_view payload) {
  out.push_back(static_cast<char>(kind));
  appendNumber(out, number);
  appendNumber(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
}

void FrameReader::feed(std::string_view bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    // Everything before start_ has been handed out by next. Dropping it only once it makes up half
    // the buffer keeps the moving cheap: with 100 bytes held, 60 used means 40 are moved, while 30
    // used moves none.
    start_ = 0;
  } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);  // what is left is less than what was used
    start_ = 0;
  }
  buffer_.append(bytes);
}

FrameReader::Status FrameReader::next(Frame& frame) {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() < kFrameHeaderBytes) return Status::more;
  const auto kind = static_cast<unsigned char>(rest[0]);
  if (!knownKind(kind)) return Status::broken;
  const std::uint32_t length = numberAt(rest, 5);
  const std::size_t bound =
      kind == static_cast<unsigned char>(FrameKind::query) ? maxQuery_ : maxOther_;
  // Tested before the payload has come, so an oversized length is refused at once rather than
  // buffered for.
  if (length > bound) return Status::broken;
  // The header test above keeps this subtraction from wrapping. With 12 bytes held and a length of
  // 5, 3 is less than 5: start_ stays, and the next call reads the same header again.
  if (rest.size() - kFrameHeaderBytes < length) return Status::more;
  frame.kind = static_cast<FrameKind>(kind);
  frame.number = numberAt(rest, 1);
  frame.payload = rest.substr(kFrameHeaderBytes, length);
  start_ += kFrameHeaderBytes + length;
  return Status::frame;
}

}  // namespace query
