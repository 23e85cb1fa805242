// Port text: a port given as decimal digits, told apart from a service name.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

struct PortText {
  enum class Kind {
    number,    // decimal digits only, at most 65535: `number` holds it
    tooLarge,  // decimal digits that pass 65535, whatever follows them
    name,      // anything else, the empty text included: a service name, maybe
  };
  Kind kind = Kind::name;
  std::uint16_t number = 0;
};

// What `text` is as a port: its number when it is all decimal digits (leading zeros
// allowed, no sign); too large once the digits read from the left pass 65535; else a name.
PortText parsePort(std::string_view text) noexcept;

}  // namespace text
