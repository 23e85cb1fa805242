// p2p-index-memory: how many bytes of resident memory the node index spends on each
// (node, file) entry, and a rough time per add, queryself and rm. Each case runs in a child
// process of its own so that no case inherits the heap left by another; the process log
// points at /dev/null so that every change is logged as in the server.
//
// Output: one line per case, the bytes per entry from the growth of VmRSS while the table is
// filled (the table, its nodes, their files and the file-name index), then nanoseconds per
// operation, each including the making of the file name's text, and for add and rm the log
// entry.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "index/nodes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One shape of table: `nodes` nodes with `filesPerNode` files each. Names are numbered
// across the whole table ("file0000123"), or, when `sharedNames` is set, every node shares
// the same `filesPerNode` names.
struct Case {
  const char* title;
  int nodes;
  int filesPerNode;
  bool sharedNames;
};

// VmRSS of this process in bytes, or 0 when /proc cannot tell.
std::int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

std::string fileName(int number) {
  char text[32];
  std::snprintf(text, sizeof text, "file%07d", number);
  return text;
}

double nanosPer(Clock::duration elapsed, std::int64_t count) {
  return count == 0 ? 0.0
                    : static_cast<double>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                          static_cast<double>(count);
}

void runCase(const Case& c) {
  // Every node at one address, each on a port of its own: IDs of 13 to 15 bytes.
  auto nodePort = [](int n) { return std::to_string(10000 + n); };
  auto fileNumber = [&c](int n, int f) { return c.sharedNames ? f : n * c.filesPerNode + f; };
  const std::int64_t entries = static_cast<std::int64_t>(c.nodes) * c.filesPerNode;

  const std::int64_t before = residentBytes();
  nodes::NodeTable table;
  auto start = Clock::now();
  for (int n = 0; n < c.nodes; ++n) {
    table.registerNode(nodes::NewNode("10.0.0.1", nodePort(n)));
    auto node = table.lookup("10.0.0.1:" + nodePort(n));
    for (int f = 0; f < c.filesPerNode; ++f) node->addFile(fileName(fileNumber(n, f)), 4096 + f);
  }
  const auto addTime = Clock::now() - start;
  const std::int64_t after = residentBytes();

  // Hits: every distinct name once, at most 10^5 of them; misses: as many unknown names.
  const int distinct = c.sharedNames ? c.filesPerNode : c.nodes * c.filesPerNode;
  const int queries = distinct < 100000 ? distinct : 100000;
  const int stride = distinct / queries;
  std::size_t answered = 0;
  start = Clock::now();
  for (int q = 0; q < queries; ++q) answered += table.queryself(fileName(q * stride)).size();
  const auto hitTime = Clock::now() - start;
  start = Clock::now();
  for (int q = 0; q < queries; ++q) answered += table.queryself(fileName(distinct + q)).size();
  const auto missTime = Clock::now() - start;

  start = Clock::now();
  for (int n = 0; n < c.nodes; ++n) {
    auto node = table.lookup("10.0.0.1:" + nodePort(n));
    for (int f = 0; f < c.filesPerNode; ++f) node->deleteFile(fileName(fileNumber(n, f)));
  }
  const auto rmTime = Clock::now() - start;

  std::printf(
      "%-34s %8.1f bytes/entry   add %6.0f ns   queryself hit %6.0f ns, miss %5.0f ns   rm %6.0f "
      "ns   (%zu bytes answered)\n",
      c.title, static_cast<double>(after - before) / static_cast<double>(entries),
      nanosPer(addTime, entries), nanosPer(hitTime, queries), nanosPer(missTime, queries),
      nanosPer(rmTime, entries), answered);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (auto ec = base::processLog().open("/dev/null")) {
    std::fprintf(stderr, "cannot open /dev/null: %s\n", ec.message().c_str());
    return 1;
  }
  const std::vector<Case> cases = {
      {"1 node x 10^5 files", 1, 100000, false},
      {"1 node x 10^6 files", 1, 1000000, false},
      {"10^5 nodes x 10 files", 100000, 10, false},
      {"10^5 nodes x the same 10 files", 100000, 10, true},
  };
  for (const Case& c : cases) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) {
      runCase(c);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return 0;
}
