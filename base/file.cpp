// readFile: plain read(2) calls into a growing string, retried when interrupted.
#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/unique_fd.hpp"

namespace base {

// Appends fixed-size chunks to a string until end of file, returning system errors and lack of
// memory as failures instead of throwing.
Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failErrno(errno, "open");
  std::string content;
  char buffer[16384];
  try {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      // Only zero means the end; a read shorter than the buffer just goes round again.
      if (n == 0) return content;
      if (n < 0) {
        if (errno == EINTR) continue;
        return failErrno(errno, "read");
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory), "read");
  }
}

}  // namespace base
