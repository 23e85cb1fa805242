// Tests of what --check-config adds to decoding: the notes on keys the server does not know,
// and the judgement of where the store's file would be opened, which creates nothing.
#include "server/config_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace server {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

TEST(UnknownKeyNotesTest, NamesEachUnknownSpellingOnceWithTheNearestKey) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> notes;
  } cases[] = {
      {"known, in any case", {"port", "Peers", "STORE", "hostname"}, {}},
      {"one letter short", {"peer"}, {R"(key "peer" is not known; did you mean "peers"?)"}},
      {"two letters swapped", {"prot"}, {R"(key "prot" is not known; did you mean "port"?)"}},
      {"case ignored in the distance",
       {"PEER", "Metrix"},
       {R"(key "PEER" is not known; did you mean "peers"?)",
        R"(key "Metrix" is not known; did you mean "metrics"?)"}},
      {"one letter more",
       {"hostnames"},
       {R"(key "hostnames" is not known; did you mean "hostname"?)"}},
      {"three edits away",
       {"xyzzy", "neighbours", "prts_"},
       {R"(key "xyzzy" is not known)", R"(key "neighbours" is not known)",
        R"(key "prts_" is not known)"}},
      {"the table's first among equals",
       {"syre"},
       {R"(key "syre" is not known; did you mean "store"?)"}},
      {"each spelling once, in the file's order",
       {"peer", "port", "sotre", "peer", "Peer"},
       {R"(key "peer" is not known; did you mean "peers"?)",
        R"(key "sotre" is not known; did you mean "store"?)",
        R"(key "Peer" is not known; did you mean "peers"?)"}},
      {"written as JSON",
       {"a\"b\n", ""},
       {R"(key "a\"b\n" is not known)", R"(key "" is not known)"}},
      {"a long key",
       {std::string(1 << 20, 'p')},
       {"key \"" + std::string(1 << 20, 'p') + "\" is not known"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknownKeyNotes(c.keys), c.notes);
  }
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder));
  }
  return names;
}

// What start-up would refuse before it reads the file, found without creating anything.
TEST(StorePlaceRefusalTest, RefusesWhatStartUpCouldNotOpenOrCreate) {
  TempDir dir;
  writeFile(dir.file("index.db"), "");
  writeFile(dir.file("plain"), "");
  std::filesystem::create_directory(dir.file("empty"));
  const std::set<std::string> made = entries(dir.path());
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  } cases[] = {
      {"", "the file name is empty"},
      {dir.file("index.db"), std::nullopt},
      {dir.file("new.db"), std::nullopt},
      {dir.file("empty/new.db"), std::nullopt},
      {dir.file("missing/index.db"),
       "its folder " + dir.file("missing") + ": No such file or directory"},
      {dir.file("missing/deeper/index.db"),
       "its folder " + dir.file("missing/deeper") + ": No such file or directory"},
      {dir.file("plain/index.db"), "its folder " + dir.file("plain") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storePlaceRefusal(c.path), c.refusal);
  }
  EXPECT_EQ(entries(dir.path()), made);

  // Permissions hold back every user but root.
  if (::geteuid() == 0) return;
  ASSERT_EQ(::chmod(dir.file("empty").c_str(), 0555), 0);
  EXPECT_EQ(storePlaceRefusal(dir.file("empty/new.db")),
            "its folder " + dir.file("empty") + ": Permission denied");
  ASSERT_EQ(::chmod(dir.file("index.db").c_str(), 0444), 0);
  EXPECT_EQ(storePlaceRefusal(dir.file("index.db")), "the file cannot be written");
  ::chmod(dir.file("empty").c_str(), 0755);
}

}  // namespace
}  // namespace server
