// The init step's copy of the peer key: a Secret's file that the server refuses becomes one
// that it reads, whatever a former run of the step left behind, and a copy that cannot be
// made fails at its step and leaves what was there.
#include "deploy/pod_key_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/mac.hpp"
#include "testing/support.hpp"

namespace deploy {
namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr std::string_view kKey = "c2VjcmV0IGtleSBvZiB0aGUgcGVlcnMsIDMyIGJ5dGVzIQ==\n";

// A file of `content` with `mode`.
void writeWithMode(const std::string& path, std::string_view content, mode_t mode) {
  writeFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(PodKeyCopyTest, CopiesAKeyTheServerReadsOrFailsAtItsStep) {
  struct Case {
    const char* name;
    bool secretThere;       // the Secret's file exists (mode 0440, as Kubernetes mounts it)
    bool folderThere;       // the volume the copy goes into exists
    bool copyBefore;        // a former run left a copy (0400, another key)
    bool partialBefore;     // a former run was cut off while writing (0400)
    std::string_view step;  // empty: the copy is made
  };
  const std::vector<Case> cases = {
      {"first run", true, true, false, false, ""},
      {"restarted step replaces its copy", true, true, true, false, ""},
      {"cut-off run left a partial file", true, true, false, true, ""},
      {"no Secret", false, true, true, false, "read"},
      {"no volume", true, false, false, false, "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string secret = dir.file("key");
    const std::string folder = c.folderThere ? dir.file("copy") : dir.file("missing");
    const std::string copy = folder + "/key";
    if (c.folderThere) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    }
    if (c.secretThere) {
      writeWithMode(secret, kKey, 0440);
      // What the copy is for: the server refuses the Secret's own file.
      EXPECT_FALSE(base::readSecretFile(secret, 1, 4096));
    }
    if (c.copyBefore) writeWithMode(copy, "an older key", 0400);
    if (c.partialBefore) writeWithMode(copy + ".partial", "half", 0400);

    const base::Result<void> copied = copyPeerKey(secret, copy);
    if (!c.step.empty()) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.failure().step, c.step);
      if (c.copyBefore) {
        EXPECT_EQ(readFile(copy), "an older key");
      }
      continue;
    }
    ASSERT_TRUE(copied) << copied.failure().step << ": " << copied.failure().message();
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0400u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_NE(::access((copy + ".partial").c_str(), F_OK), 0);
    const base::Result<base::MacKey> read = base::readSecretFile(copy, 1, 4096);
    ASSERT_TRUE(read) << read.failure().message();
    EXPECT_EQ(readFile(copy), kKey);
  }
}

}  // namespace
}  // namespace deploy
