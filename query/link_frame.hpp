// Peer links: one kept connection between two servers that both keep links, over which many
// forwarded queries travel at once. A link opens with one short request, the offer, which a
// server that does not keep links answers as a command it does not know (the default reply,
// then its close); one that keeps them answers kLinkAccepted and from then on both ends speak
// frames. A frame is its kind (one byte), its number (four bytes, big-endian: a query's
// reply carries the query's number) and the length of what follows (four bytes, big-endian).
// Pure: no socket is touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace query {

// The offer: the word, the version and the offering server's Hostname ":" Port. One read
// brings it whole (far below the 1024 bytes of a request), and nothing follows it until the
// answer has come, so a server that does not keep links reads every byte of it.
inline constexpr std::string_view kLinkOfferWord = "link";
inline constexpr std::string_view kLinkVersion = "1";
// The answer of a server that keeps the link; any other answer is a refusal.
inline constexpr std::string_view kLinkAccepted = "link: kept 1\n";

// "link 1 SELF" for the server `self`.
std::string linkOffer(std::string_view self);

// A request read as an offer: its sender as the offer names it. Nothing when `request` is no
// offer of this version: three fields exactly, the word and the version.
struct LinkOffer {
  std::string_view sender;
};
std::optional<LinkOffer> parseLinkOffer(std::string_view request);

enum class FrameKind : std::uint8_t { query = 1, reply = 2, ping = 3, pong = 4 };

inline constexpr std::size_t kFrameHeaderBytes = 9;

// The header of a frame of `kind` and `number` whose payload is `length` bytes, appended to
// `out`, followed by `payload` when given.
void appendFrame(std::string& out, FrameKind kind, std::uint32_t number, std::string_view payload);

struct Frame {
  FrameKind kind;
  std::uint32_t number;
  std::string_view payload;  // into the reader's buffer, until its next call
};

// Cuts frames out of the bytes a link brings, as they come in pieces of any size.
class FrameReader {
 public:
  // A query's payload may be at most `maxQuery` bytes and any other's `maxOther`.
  FrameReader(std::size_t maxQuery, std::size_t maxOther)
      : maxQuery_(maxQuery), maxOther_(maxOther) {}

  // Appends bytes read from the link.
  void feed(std::string_view bytes);

  enum class Status { frame, more, broken };
  // The next whole frame in `frame` (valid until the next call), `more` when the bytes so
  // far end inside one, `broken` for an unknown kind or a payload over its bound (the link
  // is then of no further use).
  Status next(Frame& frame);

 private:
  std::size_t maxQuery_;
  std::size_t maxOther_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the next frame begins in buffer_
};

}  // namespace query
