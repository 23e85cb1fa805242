// The namespace is made once per process, by unshare, and its table by nft -f.
#include "testing/lossy_loopback.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testing/support.hpp"

namespace testing_support {

const std::string& privateNetwork() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "a network namespace of the test's own needs root";
    if (std::system("nft --version >/dev/null 2>&1") != 0) {
      return "no nft (Debian's nftables; scripts/install-deps installs it)";
    }
    if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
    if (std::system("ip link set lo up") != 0) return "cannot bring the namespace's lo up";
    return "";
  }();
  return why;
}

bool setLossRule(const std::string& table, const std::string& rule) {
  // Each test process writes its own file: tests of one binary run side by side.
  const std::string path =
      testing::TempDir() + table + "-rules-" + std::to_string(::getpid()) + ".nft";
  writeFile(path, "table inet " + table + "\ndelete table inet " + table + "\ntable inet " + table +
                      " {\n  chain out {\n"
                      "    type filter hook output priority 0; policy accept;\n    " +
                      rule + "\n  }\n}\n");
  const bool loaded = std::system(("nft -f " + path).c_str()) == 0;
  std::remove(path.c_str());
  return loaded;
}

}  // namespace testing_support
