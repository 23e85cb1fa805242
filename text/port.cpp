// Port text: the digits are read from the left and the reading stops once the value passes
// 65535, so no length of digits overflows.
#include "text/port.hpp"

namespace text {

PortText parsePort(std::string_view text) noexcept {
  if (text.empty()) return {};
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return {PortText::Kind::tooLarge, 0};
  }
  return {PortText::Kind::number, static_cast<std::uint16_t>(value)};
}

}  // namespace text
