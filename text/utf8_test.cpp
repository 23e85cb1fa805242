// Tests of the UTF-8 reading: each kind of well-formed and malformed sequence, by name.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

// C3 A9 carries the bits 3 and 0x29, so its code is 3 * 64 + 41 = 0xE9. Among the refused rows, C0
// AF would spell '/' in two bytes, ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000,
// one past the last code point.
TEST(Utf8Test, DecodesWellFormedAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t code;
    std::size_t length;
  };
  for (const Case& c : {
           Case{"Ascii", "a", U'a', 1},
           Case{"TwoBytes", "\xC3\xA9", 0xE9, 2},
           Case{"ThreeBytes", "\xE2\x82\xAC", 0x20AC, 3},
           Case{"FourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
           Case{"LastCodePoint", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
           Case{"OverlongTwo", "\xC0\xAF", 0, 0},
           Case{"OverlongThree", "\xE0\x80\xAF", 0, 0},
           Case{"OverlongFour", "\xF0\x80\x80\x80", 0, 0},
           Case{"Surrogate", "\xED\xA0\x80", 0, 0},
           Case{"AboveLastCodePoint", "\xF4\x90\x80\x80", 0, 0},
           Case{"LeadAboveF4", "\xF5\x80\x80\x80", 0, 0},
           Case{"StrayContinuation", "\x80", 0, 0},
           Case{"Truncated", "\xE2\x82", 0, 0},
           Case{"BadContinuation", "\xE2\x82(", 0, 0},
       }) {
    const Utf8Character got = decodeUtf8(c.bytes, 0);
    EXPECT_EQ(got.length, c.length) << c.name;
    // A refused sequence is judged by its length alone; its code is left unchecked.
    if (c.length > 0) {
      EXPECT_EQ(got.code, c.code) << c.name;
    }
  }
}

TEST(Utf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(firstInvalidUtf8("caf\xC3\xA9"), std::string_view::npos);
  EXPECT_EQ(firstInvalidUtf8("caf\xE9!"), 3u);
  EXPECT_EQ(replaceInvalidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // E9 needs a continuation byte but meets ED, and ED A0 80 is a surrogate, so four bytes fail one
  // by one and give four U+FFFD, not one per sequence.
  EXPECT_EQ(replaceInvalidUtf8("a\xE9\xED\xA0\x80z"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace text
