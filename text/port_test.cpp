// Tests of port text: numbers, numbers too large, and everything else as a name.
#include "text/port.hpp"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(PortTest, TellsNumbersFromNames) {
  using Kind = PortText::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    int number;
  };
  for (const Case& c : {
           Case{"8001", Kind::number, 8001},
           Case{"0", Kind::number, 0},
           Case{"65535", Kind::number, 65535},
           Case{"0000080", Kind::number, 80},
           Case{"65536", Kind::tooLarge, 0},
           Case{"99999999999999999999", Kind::tooLarge, 0},
           Case{"99999x", Kind::tooLarge, 0},  // too large before the letter is read
           Case{"", Kind::name, 0},
           Case{"+80", Kind::name, 0},
           Case{"-1", Kind::name, 0},
           Case{"80x", Kind::name, 0},
           Case{"http", Kind::name, 0},
       }) {
    const PortText got = parsePort(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.number, c.number) << c.text;
  }
}

}  // namespace
}  // namespace text
