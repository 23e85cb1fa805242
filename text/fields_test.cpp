// Tests of field splitting: the ASCII and the Unicode white space, bytes that never separate,
// invalid UTF-8, and the bounded output of the span form.
#include "text/fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
using Fields = std::vector<std::string_view>;

struct SplitCase {
  std::string_view name;
  std::string_view request;
  Fields fields;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitFieldsTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitFieldsTest, GivesTheFields) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(text::splitFields(c.request), c.fields);

  // The span form agrees when it has room for every field.
  std::array<std::string_view, 8> out{};
  ASSERT_LE(c.fields.size(), out.size());
  const std::size_t n = text::splitFields(c.request, out);
  EXPECT_EQ(Fields(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.fields);
}

const SplitCase kCases[] = {
    {"Empty", ""sv, {}},
    {"OnlySpace", " \t\n\v\f\r "sv, {}},
    {"OneWord", "state"sv, {"state"}},
    {"LeadingAndTrailing", "  register 10.0.0.5   6000  "sv, {"register", "10.0.0.5", "6000"}},
    {"CrLf", "register 10.0.0.5 6000\r\n"sv, {"register", "10.0.0.5", "6000"}},
    {"EachAsciiSpace", "a b\tc\nd\ve\ff\rg"sv, {"a", "b", "c", "d", "e", "f", "g"}},
    {"NulIsNotSpace", "p\0q r"sv, {"p\0q"sv, "r"}},
    {"UnitSeparatorIsNotSpace", "register\x1fip\x1fport"sv, {"register\x1fip\x1fport"}},
    {"OtherControlsAreNotSpace", "p\x1c\x1d\x1e\x7f\x01q"sv, {"p\x1c\x1d\x1e\x7f\x01q"}},
    {"NelSeparates", "p\xc2\x85q"sv, {"p", "q"}},
    {"NoBreakSpaceSeparates", "p\xc2\xa0q"sv, {"p", "q"}},
    {"LoneA0StaysInField", "p\xa0q r"sv, {"p\xa0q", "r"}},
    {"LoneA0NextToNoBreakSpace", "\xa0\xc2\xa0\xa0"sv, {"\xa0", "\xa0"}},
    {"Ogham", "p\xe1\x9a\x80q"sv, {"p", "q"}},
    {"EnQuad", "p\xe2\x80\x80q"sv, {"p", "q"}},
    {"HairSpace", "p\xe2\x80\x8aq"sv, {"p", "q"}},
    {"ZeroWidthSpaceIsNotSpace", "p\xe2\x80\x8bq"sv, {"p\xe2\x80\x8bq"}},
    {"LineSeparator", "p\xe2\x80\xa8q"sv, {"p", "q"}},
    {"ParagraphSeparator", "p\xe2\x80\xa9q"sv, {"p", "q"}},
    {"NarrowNoBreakSpace", "p\xe2\x80\xafq"sv, {"p", "q"}},
    {"MediumMathSpace", "p\xe2\x81\x9fq"sv, {"p", "q"}},
    {"IdeographicSpace", "p\xe3\x80\x80q"sv, {"p", "q"}},
    {"MixedRun", " \xe3\x80\x80\t\xc2\xa0p\xe2\x80\x83\r\n"sv, {"p"}},
    {"OtherCharactersStay", "caf\xc3\xa9 \xf0\x9f\x8e\xb5"sv, {"caf\xc3\xa9", "\xf0\x9f\x8e\xb5"}},
    // Overlong encodings of space, NEL and U+2000 are not characters, so not white space.
    {"OverlongSpace", "p\xc0\xa0q"sv, {"p\xc0\xa0q"}},
    {"OverlongNel", "p\xe0\x82\x85q"sv, {"p\xe0\x82\x85q"}},
    {"OverlongEnQuad", "p\xf0\x82\x80\x80q"sv, {"p\xf0\x82\x80\x80q"}},
    {"Surrogate", "p\xed\xa0\x80q"sv, {"p\xed\xa0\x80q"}},
    {"AboveUnicode", "p\xf4\x90\x80\x80q"sv, {"p\xf4\x90\x80\x80q"}},
    {"TruncatedAtEnd", "p \xe3\x80"sv, {"p", "\xe3\x80"}},
    {"TruncatedBeforeSpace", "p\xe3\x80 q"sv, {"p\xe3\x80", "q"}},
    // A byte that fails to start a character does not swallow the space that follows it.
    {"InvalidLeadThenSpace", "p\xe2\xc2\xa0q"sv, {"p\xe2", "q"}},
    {"TruncatedThenNoBreakSpace", "p\xe3\x80\xc2\xa0q"sv, {"p\xe3\x80", "q"}},
    {"StrayContinuationThenSpace", "p\x80\xe2\x80\xa8\x80"sv, {"p\x80", "\x80"}},
    // Bytes above 0x7F anywhere switch the whole request to UTF-8 white space.
    {"AsciiSpaceInUtf8Request", "\xc3\xa9 p\tq"sv, {"\xc3\xa9", "p", "q"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SplitFieldsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SplitCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(SplitFields, FieldsAreViewsIntoTheRequest) {
  const std::string request = " add id file 10";
  const Fields fields = text::splitFields(request);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].data(), request.data() + 1);
  EXPECT_EQ(fields[3].data(), request.data() + 13);
}

TEST(SplitFields, SpanFormWritesWhatFitsAndCountsEveryField) {
  // The third slot lies outside the span handed over and must stay as it was.
  std::array<std::string_view, 3> out{"", "", "untouched"};
  EXPECT_EQ(text::splitFields(" p qq\xc2\xa0rrr s ", std::span(out).first(2)), 4u);
  EXPECT_EQ(out[0], "p");
  EXPECT_EQ(out[1], "qq");
  EXPECT_EQ(out[2], "untouched");

  std::array<std::string_view, 0> none{};
  EXPECT_EQ(text::splitFields("x y z", none), 3u);
}

}  // namespace
