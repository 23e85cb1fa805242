// HMAC-SHA256 through libsodium, and the checks of a key file, made on the open descriptor so
// that the file checked is the file read.
#include "base/mac.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/unique_fd.hpp"

namespace base {

// Turns a message and a key into a fixed-size tag, compares tags, and loads a key from disk.
// readSecretFile yields the MacKey whose bytes seed the hash state here, and sameTag is the
// comparison to use on the result. Tags share nothing but the one-time library start, as each call
// builds its own state on the stack.
MacTag MacKey::tag(std::string_view message) const {
  // Once, before the first tag; the library may be started again and from any thread.
  static const bool started = sodium_init() >= 0;
  // A tag has no error return, so a library that cannot start ends the process.
  if (!started) std::abort();
  static_assert(kMacBytes == crypto_auth_hmacsha256_BYTES);
  MacTag out{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(bytes_.data()),
                              bytes_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it is wiped before the stack is reused.
  sodium_memzero(&state, sizeof state);
  return out;
}

// Takes the same time wherever the bytes differ, unlike memcmp; both buffers must hold `size`
// bytes.
bool sameTag(const unsigned char* a, const unsigned char* b, std::size_t size) noexcept {
  return sodium_memcmp(a, b, size) == 0;
}

Result<MacKey> readSecretFile(const std::string& path, std::size_t minBytes, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failErrno(errno, "open");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failErrno(errno, "stat");
  const auto refused = [](std::string reason) {
    return fail(std::make_error_code(std::errc::permission_denied), "check", std::move(reason));
  };
  if (!S_ISREG(info.st_mode)) return refused("not a regular file");
  // Any group or other bit refuses the file: 0640 leaves 040, while 0600 leaves 0. The owner's
  // bits are not looked at.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return refused(std::string("its group or others may read or write it (mode ") + mode +
                   "); make it 0600 or 0400");
  }
  std::string bytes;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "read");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Stops an oversized file within one buffer past the limit, so the size reported below may be
    // less than the file's.
    if (bytes.size() > maxBytes) break;
  }
  if (bytes.size() < minBytes || bytes.size() > maxBytes) {
    return refused("it holds " + std::to_string(bytes.size()) + " bytes; a key is " +
                   std::to_string(minBytes) + " to " + std::to_string(maxBytes) + " random bytes");
  }
  return MacKey(std::move(bytes));
}

}  // namespace base
