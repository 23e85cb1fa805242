// A shim preloaded into a program under test (LD_PRELOAD) whose fdatasync and fsync fail with
// EIO while the file named by P2P_FAIL_SYNC_WHEN exists, and go to the C library's otherwise:
// a disk whose write-back fails on demand, for the real binary, with no root and no device.
// The writes themselves reach the files, as they reach the page cache of a failing disk.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool failing() {
  const char* flag = std::getenv("P2P_FAIL_SYNC_WHEN");
  struct stat info {};
  return flag != nullptr && ::stat(flag, &info) == 0;
}

using SyncCall = int (*)(int);

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fdatasync(int fd) {
  if (failing()) {
    errno = EIO;
    return -1;
  }
  static const SyncCall real = next("fdatasync");
  return real(fd);
}

extern "C" int fsync(int fd) {
  if (failing()) {
    errno = EIO;
    return -1;
  }
  static const SyncCall real = next("fsync");
  return real(fd);
}
