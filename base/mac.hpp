// A keyed message authentication code, HMAC-SHA256 from libsodium, and the secret
// file its key comes from. A key is only ever compared in constant time and never printed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace base {

inline constexpr std::size_t kMacBytes = 32;
using MacTag = std::array<unsigned char, kMacBytes>;

class MacKey {
 public:
  explicit MacKey(std::string bytes) : bytes_(std::move(bytes)) {}

  // The HMAC-SHA256 of `message` under this key.
  MacTag tag(std::string_view message) const;

 private:
  std::string bytes_;
};

// Whether the first `size` bytes of `a` and `b` are equal, in a time that does not depend on
// where they differ.
bool sameTag(const unsigned char* a, const unsigned char* b, std::size_t size) noexcept;

// The key in the file at `path`, all its bytes as they are. Fails at "open", "read" or
// "stat" with the system's error, or at "check" with the reason in words when the file is no
// regular file, when its group or others may read or write it, or when it holds fewer than
// `minBytes` or more than `maxBytes` bytes.
[[nodiscard]] Result<MacKey> readSecretFile(const std::string& path, std::size_t minBytes,
                                            std::size_t maxBytes);

}  // namespace base
