// Recycled buffers: a buffer given back is handed out again on its thread, never while it is
// still held, and never to another thread.
#include "base/recycled_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using Buffer = RecycledBuffer<64>;

TEST(RecycledBuffer, GivenBackIsTakenAgainOnlyOnItsThread) {
  const char* first = nullptr;
  {
    Buffer a;
    Buffer b;
    EXPECT_NE(a.bytes().data(), b.bytes().data());
    first = a.bytes().data();
  }
  const char* other = nullptr;
  std::thread([&other] {
    Buffer elsewhere;
    other = elsewhere.bytes().data();
  }).join();
  EXPECT_NE(other, first);
  Buffer c;
  Buffer d;
  EXPECT_TRUE(c.bytes().data() == first || d.bytes().data() == first);
  EXPECT_NE(c.bytes().data(), d.bytes().data());
}

}  // namespace
}  // namespace base
