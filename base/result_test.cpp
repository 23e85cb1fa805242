// Tests of Result and ErrorCategory: a value or a failure with its step and message, and a
// category's messages by value with its fallback.
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// A single category with two messages serves these tests. Its values start at 1 because message(v)
// reads entry v - 1 of the table. The category keeps a pointer to the table, not a copy, so the
// table has to outlive it.
enum class Sample { first = 1, second };
constexpr std::string_view kSampleMessages[] = {"the first", "the second"};
const ErrorCategory<Sample> kSampleCategory("sample", kSampleMessages, "some sample");

TEST(ResultTest, HoldsAValueOrAFailure) {
  Result<std::string> value = std::string("text");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4u);
  EXPECT_FALSE(value.error());

  Result<std::string> failed = failErrno(ENOENT, "open");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(failed.failure().step, "open");
  // No reason was given to failErrno, so message() falls back to the text of the code.
  EXPECT_EQ(failed.failure().message(), failed.error().message());
  // valueOr can be called only on an rvalue, hence the move; it comes last because it may consume
  // the result.
  EXPECT_EQ(std::move(failed).valueOr("none"), "none");

  const Result<int> explained =
      fail(makeErrorCode(Sample::second, kSampleCategory), "decode", "line 2, column 5");
  // The reason wins over the category's own text, "the second".
  EXPECT_EQ(explained.failure().message(), "line 2, column 5");

  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> notDone = fail(makeErrorCode(Sample::first, kSampleCategory), "write");
  ASSERT_FALSE(notDone);
  EXPECT_EQ(notDone.failure().message(), "the first");
}

TEST(ResultTest, ReadingTheWrongSideAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the other tests of this binary start threads
  const Result<int> failed = fail(std::make_error_code(std::errc::timed_out));
  // The abort ends the process, so the statement runs in a child process and the test itself goes
  // on.
  EXPECT_DEATH((void)failed.value(), "");
  const Result<int> value = 1;
  EXPECT_DEATH((void)value.failure(), "");
}

TEST(ErrorCategoryTest, NamesEachValueAndFallsBackOutsideThem) {
  EXPECT_STREQ(kSampleCategory.name(), "sample");
  EXPECT_EQ(kSampleCategory.message(1), "the first");
  EXPECT_EQ(kSampleCategory.message(2), "the second");
  // 0 and 3 lie just outside the two-entry table, one on each side.
  EXPECT_EQ(kSampleCategory.message(0), "some sample");
  EXPECT_EQ(kSampleCategory.message(3), "some sample");
  // Categories compare by address, so this holds only for the same object.
  EXPECT_EQ(makeErrorCode(Sample::second, kSampleCategory).category(), kSampleCategory);
}

}  // namespace
}  // namespace base
