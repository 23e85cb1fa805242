// Fuzz target: field splitting against the slow splitter written from the white-space rules.
// Both forms of splitFields must give the reference's fields as views at the same places of
// the request; the span form must report the full count, fill only the slots it has, and
// leave the slots beyond the fields untouched.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/reference.hpp"
#include "text/fields.hpp"

namespace {

using Detail = std::function<std::string()>;

std::string describe(std::string_view request, const std::vector<fuzz::FieldPlace>& expected) {
  std::string out = "request " + fuzz::printable(request) + ", expected";
  for (const fuzz::FieldPlace& f : expected) {
    out += " " + fuzz::printable(request.substr(f.offset, f.length));
  }
  return out;
}

void checkSame(std::string_view request, std::string_view field, const fuzz::FieldPlace& place,
               std::string_view what, const Detail& detail) {
  fuzz::check(field.data() == request.data() + place.offset && field.size() == place.length, what,
              [&] { return detail() + ", got " + fuzz::printable(field); });
}

// The span form with `slots` slots, each first set to a marker that must survive beyond the
// fields written.
void checkSpanForm(std::string_view request, const std::vector<fuzz::FieldPlace>& expected,
                   std::size_t slots, const Detail& detail) {
  static const char kMarker[] = "marker";
  const std::string_view marker(kMarker);
  std::vector<std::string_view> out(slots, marker);
  const std::size_t count = text::splitFields(request, out);
  fuzz::check(count == expected.size(), "span form counts every field", detail);
  for (std::size_t i = 0; i < slots; ++i) {
    if (i < expected.size()) {
      checkSame(request, out[i], expected[i], "span form field", detail);
    } else {
      fuzz::check(out[i].data() == marker.data() && out[i].size() == marker.size(),
                  "span form writes no slot beyond the fields", detail);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);  // exact-size heap copy
  const std::string_view request(input);
  const std::vector<fuzz::FieldPlace> expected = fuzz::splitFieldsSlowly(request);
  const Detail detail = [&] { return describe(request, expected); };

  const std::vector<std::string_view> fields = text::splitFields(request);
  fuzz::check(fields.size() == expected.size(), "vector form field count", detail);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    checkSame(request, fields[i], expected[i], "vector form field", detail);
  }

  // A few slots (the dispatcher keeps five), and more than enough.
  const std::size_t fewSlots = size == 0 ? 0 : data[0] % 8;
  checkSpanForm(request, expected, fewSlots, detail);
  checkSpanForm(request, expected, expected.size() + 2, detail);
  return 0;
}
