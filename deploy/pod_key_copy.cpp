// The peer key's copy: read whole, written to a new file of mode 0400, renamed into place.
#include "deploy/pod_key_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.hpp"
#include "base/unique_fd.hpp"

namespace deploy {

base::Result<void> copyPeerKey(const std::string& from, const std::string& to) {
  base::Result<std::string> key = base::readFile(from);
  if (!key) return base::fail(key.failure().error, "read", key.failure().reason);
  const std::string partial = to + ".partial";
  // One left by a copy that was cut off may be 0400 already, which this user cannot open
  // for writing; a new file takes the mode given here (the umask only narrows it).
  ::unlink(partial.c_str());
  base::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR));
  if (!fd) return base::failErrno(errno, "open");
  std::string_view rest = *key;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::unlink(partial.c_str());
      return base::failErrno(error, "write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    return base::failErrno(error, "write");
  }
  if (std::rename(partial.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    return base::failErrno(error, "rename");
  }
  return {};
}

}  // namespace deploy
