// Fuzz target: number fields against a slow reading in 128-bit arithmetic of the same rules
// (optional sign, decimal digits, 0 for anything else, the signed 64-bit bounds for values
// beyond them, and the bound once the digits read pass 2^64 - 1 whatever follows).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/reference.hpp"
#include "text/numbers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);  // exact-size heap copy
  const std::int64_t expected = fuzz::parseNumberSlowly(input);
  const std::int64_t got = text::parseNumberField(input);
  if (got != expected) {
    fuzz::fail("parseNumberField", "field " + fuzz::printable(input) + ": expected " +
                                       std::to_string(expected) + ", got " + std::to_string(got));
  }
  return 0;
}
