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

// The key files start-up refuses, with the line --check-config prints.
TEST(StartRefusalTest, RefusesAPeerKeyOthersMayReadOrOfTheWrongSize) {
  TempDir dir;
  const auto key = [&dir](const char* name, std::size_t bytes, mode_t mode) {
    const std::string path = dir.file(name);
    writeFile(path, std::string(bytes, 'k'));
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string good = key("good.key", 32, 0600);
  const std::string readOnly = key("read-only.key", 4096, 0400);
  const std::string groupReads = key("group.key", 32, 0640);
  const std::string othersWrite = key("others.key", 32, 0602);
  const std::string shortKey = key("short.key", 31, 0600);
  const std::string longKey = key("long.key", 4097, 0600);
  std::filesystem::create_directory(dir.file("folder.key"));
  ::chmod(dir.file("folder.key").c_str(), 0700);
  const auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
  struct Case {
    std::optional<std::string> signing;
    std::optional<std::string> accepted;
    std::optional<std::string> refusal;
  } cases[] = {
      {good, std::nullopt, std::nullopt},
      {readOnly, good, std::nullopt},
      {groupReads, std::nullopt,
       "key \"peer_key\" holds " + quoted(groupReads) +
           ": its group or others may read or write it (mode 0640); make it 0600 or 0400"},
      {good, othersWrite,
       "key \"peer_key_accepted\" holds " + quoted(othersWrite) +
           ": its group or others may read or write it (mode 0602); make it 0600 or 0400"},
      {shortKey, std::nullopt,
       "key \"peer_key\" holds " + quoted(shortKey) +
           ": it holds 31 bytes; a key is 32 to 4096 random bytes"},
      {longKey, std::nullopt,
       "key \"peer_key\" holds " + quoted(longKey) +
           ": it holds 4097 bytes; a key is 32 to 4096 random bytes"},
      {dir.file("folder.key"), std::nullopt,
       "key \"peer_key\" holds " + quoted(dir.file("folder.key")) + ": not a regular file"},
      {dir.file("missing.key"), std::nullopt,
       "key \"peer_key\" holds " + quoted(dir.file("missing.key")) + ": No such file or directory"},
      {std::nullopt, good,
       "key \"peer_key_accepted\" holds " + quoted(good) + ": peer_key_accepted needs peer_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signing.value_or("(none)") + " " + c.accepted.value_or("(none)"));
    Configuracion config;
    config.PeerKey = c.signing;
    config.PeerKeyAccepted = c.accepted;
    EXPECT_EQ(startRefusal(config), c.refusal);
  }
}

}  // namespace
}  // namespace server
