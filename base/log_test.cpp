// The log read back from its file: every entry starts with the local date and time, a
// newline is added only when the message does not end with one, an entry that spans lines
// carries the prefix on its first line only and never interleaves with another, the file is
// appended to, and reopen moves the log onto a fresh file after a rename.
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace base {
namespace {

using testing_support::readFile;
using testing_support::stripLogPrefixes;
using testing_support::TempDir;

// The local date and time as the prefix writes them, from the clock the log reads.
std::string prefixNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

enum class Via { entry, print, descriptor };

struct Case {
  const char* name;
  Via via;
  std::initializer_list<std::string_view> parts;
  std::string message;  // what follows the prefix in the file
};

TEST(Log, EachEntryIsThePrefixAndTheMessageEndedOnce) {
  // Around the size an entry is assembled in without an allocation of its own, with the
  // 20 bytes of the prefix and the newline added: 4096 bytes in all, and one more.
  const std::string fills(4075, 'a');
  const std::string overflows(4076, 'b');
  const std::string large(100'000, 'c');
  const Case cases[] = {
      {"fills the entry buffer", Via::entry, {fills}, fills + "\n"},
      {"one byte over the entry buffer", Via::entry, {overflows}, overflows + "\n"},
      {"many times the entry buffer", Via::entry, {large, "\n"}, large + "\n"},
      {"print over the entry buffer", Via::print, {overflows, "x"}, overflows + " x\n"},
      {"no newline",
       Via::entry,
       {"Node 10.0.0.1:1 has been registered"},
       "Node 10.0.0.1:1 has been registered\n"},
      {"ends in a newline", Via::entry, {"Command: state\n"}, "Command: state\n"},
      {"ends in two newlines", Via::entry, {"Command: state\n\n"}, "Command: state\n\n"},
      {"parts joined as they are",
       Via::entry,
       {"Connecting to: ", "a:1", " \n"},
       "Connecting to: a:1 \n"},
      {"empty last part after a newline", Via::entry, {"x\n", ""}, "x\n"},
      {"no parts", Via::entry, {}, "\n"},
      {"one empty part", Via::entry, {""}, "\n"},
      {"inner newlines",
       Via::entry,
       {"Decoded Configuration:\n{\n    \"port\": \"1\"\n}"},
       "Decoded Configuration:\n{\n    \"port\": \"1\"\n}\n"},
      {"print joins by spaces",
       Via::print,
       {"Bytes:", "5", "Transfer_Time:", "1ms"},
       "Bytes: 5 Transfer_Time: 1ms\n"},
      {"print ends its line after a newline too",
       Via::print,
       {"Command:", "state\n"},
       "Command: state\n\n"},
      {"print of nothing", Via::print, {}, "\n"},
      {"to a descriptor",
       Via::descriptor,
       {"Unable to open log file: ", "x"},
       "Unable to open log file: x\n"},
  };
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("logfile.txt");
    Log log;
    ASSERT_FALSE(log.open(path.c_str()));
    const std::string before = prefixNow();
    if (c.via == Via::entry) log.entry(c.parts);
    if (c.via == Via::print) log.print(c.parts);
    if (c.via == Via::descriptor) {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      writeEntry(fd.get(), c.parts);
    }
    const std::string after = prefixNow();
    const std::string text = readFile(path);
    ASSERT_GE(text.size(), 20u) << text;
    const std::string stamp = text.substr(0, 20);
    EXPECT_TRUE(std::regex_match(stamp, prefix)) << stamp;
    // The local time of the moment it was written: year, month and day as people write them.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(text.substr(20), c.message);
  }
}

TEST(Log, AppendsToWhatTheFileHoldsAndDropsWhatComesWhileClosed) {
  TempDir dir;
  const std::string path = dir.file("logfile.txt");
  testing_support::writeFile(path, "earlier run\n");
  Log log;
  log.entry({"before open"});
  ASSERT_FALSE(log.open(path.c_str()));
  log.entry({"first"});
  log.print({"second", "entry"});
  log.close();
  log.entry({"after close"});
  EXPECT_EQ(stripLogPrefixes(readFile(path)), "earlier run\nfirst\nsecond entry\n");
}

TEST(Log, OpenThatFailsSaysWhy) {
  TempDir dir;
  Log log;
  EXPECT_EQ(log.open(dir.path().c_str()), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(log.open(dir.file("missing/logfile.txt").c_str()),
            std::error_code(ENOENT, std::system_category()));
}

// Rotation: the file is renamed, then the log reopened by its name.
TEST(Log, ReopenAfterRenameWritesToAFreshFile) {
  TempDir dir;
  const std::string path = dir.file("logfile.txt");
  Log log;
  ASSERT_FALSE(log.open(path.c_str()));
  log.entry({"first"});
  std::filesystem::rename(path, dir.file("logfile.txt.1"));
  log.entry({"second, still to the renamed file"});
  ASSERT_FALSE(log.reopen(path.c_str()));
  log.entry({"third"});
  EXPECT_EQ(stripLogPrefixes(readFile(dir.file("logfile.txt.1"))),
            "first\nsecond, still to the renamed file\n");
  EXPECT_EQ(stripLogPrefixes(readFile(path)), "third\n");

  // A reopen that fails leaves the log where it was.
  EXPECT_TRUE(log.reopen(dir.file("missing/logfile.txt").c_str()));
  log.entry({"fourth"});
  EXPECT_EQ(stripLogPrefixes(readFile(path)), "third\nfourth\n");
}

TEST(Log, ReopenOfALogNotOpenOpensIt) {
  TempDir dir;
  const std::string path = dir.file("logfile.txt");
  Log log;
  ASSERT_FALSE(log.reopen(path.c_str()));
  log.entry({"opened"});
  EXPECT_EQ(stripLogPrefixes(readFile(path)), "opened\n");
}

// Entries of two lines from many threads at once: each reaches the file whole, its second
// line right after its first.
TEST(Log, EntriesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  TempDir dir;
  const std::string path = dir.file("logfile.txt");
  Log log;
  ASSERT_FALSE(log.open(path.c_str()));
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id = std::to_string(t) + "." + std::to_string(i);
          log.entry({"entry ", id, "\n  continued ", id});
        }
      });
    }
  }
  std::istringstream lines(readFile(path));
  std::set<std::string> seen;
  for (std::string first, second; std::getline(lines, first);) {
    ASSERT_TRUE(testing_support::hasLogPrefix(first)) << first;
    ASSERT_TRUE(std::getline(lines, second));
    const std::string id = first.substr(20 + 6);  // after the prefix and "entry "
    EXPECT_EQ(first.substr(20, 6), "entry ");
    EXPECT_EQ(second, "  continued " + id);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Standard error sent to a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    const int file = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return readFile(dir_.file("stderr")); }

 private:
  TempDir dir_;
  int saved_;
};

// On a full disk every entry is lost and counted, and standard error says so once, not once
// per entry.
TEST(Log, LostEntriesAreCountedAndSaidOnceAMinute) {
  const std::uint64_t before = Log::lost();
  StderrCapture errors;
  Log log;
  ASSERT_FALSE(log.open("/dev/full"));
  log.entry({"Client connected: 127.0.0.1:1\n"});
  log.print({"Error reading:", "EOF"});
  log.entry({"Node 10.0.0.1:1 has been registered\n"});
  EXPECT_EQ(Log::lost() - before, 3u);
  EXPECT_EQ(errors.text(), "Log entries lost: 1 (No space left on device)\n");
  // An entry written to another descriptor is no entry of the log file: not counted.
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  writeEntry(full.get(), {"Unable to open log file:", "none"});
  EXPECT_EQ(Log::lost() - before, 3u);
}

TEST(Log, AGroupWritesItsEntriesWholeAndInOrderAtItsEnd) {
  TempDir dir;
  const std::string path = dir.file("logfile.txt");
  const std::string otherPath = dir.file("other.txt");
  Log log;
  Log other;
  ASSERT_FALSE(log.open(path.c_str()));
  ASSERT_FALSE(other.open(otherPath.c_str()));
  {
    const LogGroup group(log);
    log.entry({"Node 10.0.0.1:1 has been registered\n"});
    log.print({"Error storing:", "disk I/O error"});
    other.entry({"not held"});  // another log's entries go as they come
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(stripLogPrefixes(readFile(otherPath)), "not held\n");
  }
  log.entry({"after the group"});
  EXPECT_EQ(stripLogPrefixes(readFile(path)),
            "Node 10.0.0.1:1 has been registered\nError storing: disk I/O error\n"
            "after the group\n");
  // Each entry of a group the disk could not take counts as lost.
  const std::uint64_t before = Log::lost();
  StderrCapture errors;
  Log full;
  ASSERT_FALSE(full.open("/dev/full"));
  {
    const LogGroup group(full);
    for (int i = 0; i < 3; ++i) full.entry({"Node 10.0.0.1:1 has been registered\n"});
  }
  EXPECT_EQ(Log::lost() - before, 3u);
}

}  // namespace
}  // namespace base
