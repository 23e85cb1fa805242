// The link offer as a server reads it, and frames cut from bytes that come in any pieces.
#include "query/link_frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace query {
namespace {

TEST(LinkOffer, IsOneShortLineThatParsesBack) {
  const std::string offer = linkOffer("10.0.0.1:8001");
  EXPECT_EQ(offer, "link 1 10.0.0.1:8001");
  const std::optional<LinkOffer> parsed = parseLinkOffer(offer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sender, "10.0.0.1:8001");
}

// Blanks, tabs and line ends around the fields do not matter; letter case, the version and the
// number of fields do.
TEST(LinkOffer, OnlyThisVersionWithThreeFieldsIsAnOffer) {
  struct Case {
    std::string_view request;
    std::optional<std::string_view> sender;
  };
  const Case cases[] = {
      {"link 1 a:1", "a:1"},
      {"  link\t1 a:1\r\n", "a:1"},
      {"link 1", std::nullopt},
      {"link 1 a:1 extra", std::nullopt},
      {"link 2 a:1", std::nullopt},
      {"LINK 1 a:1", std::nullopt},
      {"links 1 a:1", std::nullopt},
      {"query 0 c 2 f", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<LinkOffer> parsed = parseLinkOffer(c.request);
    // Stops the test on a mismatch, since reading an empty c.sender below would be undefined.
    ASSERT_EQ(parsed.has_value(), c.sender.has_value()) << c.request;
    if (parsed) {
      EXPECT_EQ(parsed->sender, *c.sender) << c.request;
    }
  }
}

// Owns its payload, unlike Frame, whose view ends with the reader's next call.
struct Sent {
  FrameKind kind;
  std::uint32_t number;
  std::string payload;
};

// Every frame read back, the bytes fed `piece` at a time.
std::vector<Sent> readBack(const std::string& bytes, std::size_t piece) {
  FrameReader reader(1024, 1 << 20);
  std::vector<Sent> got;
  // substr shortens the last piece to what is left; a piece of 0 would never advance.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(std::string_view(bytes).substr(at, piece));
    Frame frame{};
    FrameReader::Status status;
    // One feed can complete several frames, so the reader is drained before the next. The loop
    // ends on broken as well as on more, which the check after it tells apart.
    while ((status = reader.next(frame)) == FrameReader::Status::frame) {
      got.push_back({frame.kind, frame.number, std::string(frame.payload)});
    }
    EXPECT_EQ(status, FrameReader::Status::more);
  }
  return got;
}

TEST(LinkFrames, ComeBackWholeAndInOrderHoweverTheBytesArePieced) {
  const std::vector<Sent> sent = {
      {FrameKind::query, 1, "query 127.0.0.1:8001:7 127.0.0.1:8001 3 song.mp3"},
      {FrameKind::reply, 1, "10.0.0.7:7000\n10.0.0.8:7000\n"},
      {FrameKind::reply, 0xFFFFFFFF, ""},  // an empty reply, the largest number
      {FrameKind::ping, 0, ""},
      {FrameKind::pong, 0, ""},
      {FrameKind::reply, 0x01020304, std::string(70000, 'x')},
  };
  std::string bytes;
  for (const Sent& frame : sent) appendFrame(bytes, frame.kind, frame.number, frame.payload);
  // Single bytes cut inside every header, 5 splits the first header between number and length, 9
  // ends right after it, and 4096 brings the first five frames (121 bytes) whole with the start of
  // the 70000-byte one.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{5}, kFrameHeaderBytes, std::size_t{4096}, bytes.size()}) {
    const std::vector<Sent> got = readBack(bytes, piece);
    ASSERT_EQ(got.size(), sent.size()) << "piece " << piece;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].kind, sent[i].kind) << i;
      EXPECT_EQ(got[i].number, sent[i].number) << i;
      EXPECT_EQ(got[i].payload, sent[i].payload) << i;
    }
  }
}

TEST(LinkFrames, HeaderIsKindNumberAndLengthBigEndian) {
  std::string bytes;
  appendFrame(bytes, FrameKind::reply, 0x0A0B0C0D, "ab");
  // The length 11 (9 of header, 2 of payload) is given because the text holds zero bytes, and a
  // plain C string would end at the first, after 5 bytes. "ab" is a literal of its own because the
  // hex escape before it would take in a and b as further digits.
  EXPECT_EQ(bytes, std::string("\x02\x0A\x0B\x0C\x0D\x00\x00\x00\x02"
                               "ab",
                               11));
}

TEST(LinkFrames, BreakOnUnknownKindsAndPayloadsOverTheirBound) {
  struct Case {
    const char* name;
    std::string bytes;
    FrameReader::Status expected;
  };
  auto framed = [](FrameKind kind, std::size_t size) {
    std::string out;
    appendFrame(out, kind, 1, std::string(size, 'q'));
    return out;
  };
  const Case cases[] = {
      {"query at its bound", framed(FrameKind::query, 16), FrameReader::Status::frame},
      {"query over its bound", framed(FrameKind::query, 17), FrameReader::Status::broken},
      {"reply at its bound", framed(FrameKind::reply, 32), FrameReader::Status::frame},
      {"reply over its bound", framed(FrameKind::reply, 33), FrameReader::Status::broken},
      {"kind 0", std::string("\x00\x00\x00\x00\x01\x00\x00\x00\x00", 9),
       FrameReader::Status::broken},
      {"kind 5", std::string("\x05\x00\x00\x00\x01\x00\x00\x00\x00", 9),
       FrameReader::Status::broken},
      {"header cut short", std::string("\x01\x00\x00", 3), FrameReader::Status::more},
  };
  for (const Case& c : cases) {
    // The bounds differ so that a case shows which one applied: a query of 17 bytes would pass
    // under the 32 for other kinds. Each case has a new reader, as a broken one is of no further
    // use.
    FrameReader reader(16, 32);
    reader.feed(c.bytes);
    Frame frame{};
    EXPECT_EQ(reader.next(frame), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace query
