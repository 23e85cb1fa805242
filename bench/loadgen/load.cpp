// p2p-loadgen's load mode: each thread keeps its share of the connections in flight on one
// epoll set (connect, one write of the request, read to the end, close, and straight away
// the next), counting the replies that match and their latency once the warm-up is over.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "bench/loadgen/modes.hpp"
#include "bench/loadgen/system.hpp"

namespace loadgen {
namespace {

using Clock = std::chrono::steady_clock;

// A count-mode run gives up after this long.
constexpr double kCountModeMaxSeconds = 1800.0;

// Moves forward only, and only runLoad stores it; the workers read it when they start an exchange
// and on each turn of their loop.
enum class Phase : int { warmup, measuring, stopping };

// What the workers share. Numbers are handed out from one counter, so no two exchanges get the
// same one. In count mode `measuredIssued` rations the starts and can run past the count, since
// refused slots add to it too, while `measuredDone` counts measured exchanges that ended, well or
// badly, and is what runLoad waits for.
struct Shared {
  const Options& opt;
  std::atomic<std::uint64_t> nextNumber;
  std::atomic<std::uint64_t> measuredIssued{0};
  std::atomic<std::uint64_t> measuredDone{0};
  std::atomic<Phase> phase{Phase::warmup};
};

class Worker {
 public:
  Worker(Shared& shared, unsigned connections) : shared_(shared), slots_(connections) {}

  // Read by runLoad only after the thread has been joined.
  Stats& stats() { return stats_; }

  // Runs until the phase becomes stopping or, in count mode, until its slots have nothing
  // left to do.
  void run() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < slots_.size(); ++i) issue(i);
    std::array<epoll_event, 256> events;
    auto lastScan = Clock::now();
    while (shared_.phase.load(std::memory_order_acquire) != Phase::stopping) {
      // The 2 ms limit keeps the loop turning without events, so that a phase change, a timeout or
      // a slot in backoff is noticed.
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 2);
      for (int e = 0; e < n; ++e) {
        std::uint64_t data = events[static_cast<std::size_t>(e)].data.u64;
        std::size_t index = static_cast<std::size_t>(data & 0xffffffffu);
        // The tag carries the slot's generation in its upper half and its index in the lower. Slot
        // 5 in generation 3 is 0x300000005; once the slot has moved on to generation 4, an event
        // with that tag is dropped.
        if (index >= slots_.size() || slots_[index].generation != (data >> 32)) continue;
        onEvent(index, events[static_cast<std::size_t>(e)].events);
      }
      auto now = Clock::now();
      if (n == 0 || now - lastScan > std::chrono::milliseconds(2)) {
        lastScan = now;
        scan(now);
        // Slots in backoff are not in `active_`, yet leaving is right: with the count used up,
        // issue would refuse them anyway. During the warm-up `measuredIssued` is still 0, so the
        // loop cannot end here early.
        if (shared_.opt.count > 0 && active_ == 0 &&
            shared_.measuredIssued.load(std::memory_order_relaxed) >= shared_.opt.count)
          break;
      }
    }
  }

 private:
  // In `idle` and `backoff` the slot has no socket; the last three are the stages of a running
  // exchange, which scan holds to the timeout.
  enum class State { idle, backoff, connecting, writing, reading };

  struct Slot {
    base::UniqueFd fd;
    State state = State::idle;
    std::uint32_t generation = 0;
    std::uint64_t number = 0;
    bool measured = false;
    Clock::time_point started;
    std::string request;
    std::size_t written = 0;
    std::string expected;
    std::string reply;  // the first bytes of the reply, enough to check it
    std::size_t replyBytes = 0;
  };

  // Returns a reference either to text in the options or to `scratch`, which is filled only for a
  // template. The caller compares addresses to learn which one it got.
  const std::string& requestFor(std::uint64_t n, std::string& scratch) const {
    const Options& opt = shared_.opt;
    switch (opt.source) {
      case Source::fixed:
        return opt.request;
      case Source::pattern:
        opt.requestTemplate.expand(n, scratch);
        return scratch;
      case Source::file:
        break;
    }
    // Lines repeat in a cycle: with 3 lines, number 7 sends the line at index 1.
    return opt.lines[n % opt.lines.size()];
  }

  // Starts the next exchange on a slot, unless the run is over for it.
  void issue(std::size_t index) {
    Slot& s = slots_[index];
    Phase phase = shared_.phase.load(std::memory_order_acquire);
    if (phase == Phase::stopping) return;
    const Options& opt = shared_.opt;
    s.measured = phase == Phase::measuring;
    if (s.measured && opt.count > 0 &&
        shared_.measuredIssued.fetch_add(1, std::memory_order_relaxed) >= opt.count) {
      s.state = State::idle;
      return;
    }
    s.number = shared_.nextNumber.fetch_add(1, std::memory_order_relaxed);
    s.started = Clock::now();
    std::string scratch;
    const std::string& request = requestFor(s.number, scratch);
    if (&request == &scratch) {
      s.request = std::move(scratch);
    } else {
      s.request = request;
    }
    s.written = 0;
    s.reply.clear();
    s.replyBytes = 0;
    if (opt.check == Check::pattern) opt.expectTemplate.expand(s.number, s.expected);
    ++s.generation;
    ++active_;

    sockaddr_storage source{};
    if (opt.sourceTemplate) {
      std::string error;
      opt.sourceTemplate->expand(s.number, scratch);
      if (!parseSource(scratch, source, error)) {
        fail(index, ErrorKind::other, true);
        return;
      }
    }
    s.fd = openSocket(opt, opt.sourceTemplate ? &source : nullptr);
    if (!s.fd) {
      fail(index, ErrorKind::other, true);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = (std::uint64_t{s.generation} << 32) | index;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd.get(), &event) != 0) {
      fail(index, ErrorKind::other, true);
      return;
    }
    int rc =
        ::connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&opt.address), opt.addressLength);
    if (rc == 0) {
      s.state = State::writing;
      write(index);
    } else if (errno == EINPROGRESS) {
      s.state = State::connecting;
    } else {
      fail(index, ErrorKind::connect, true);
    }
  }

  // Falls through the stages, so one event can finish the connect, send the request and read the
  // reply. After write the state is checked again, since write may have failed and started another
  // exchange on this slot.
  void onEvent(std::size_t index, std::uint32_t events) {
    Slot& s = slots_[index];
    if (s.state == State::connecting) {
      if (events & EPOLLERR) {
        fail(index, ErrorKind::connect, false);
        return;
      }
      if (!(events & EPOLLOUT)) return;
      s.state = State::writing;
    }
    if (s.state == State::writing) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) write(index);
      if (s.state != State::reading) return;
    }
    if (s.state == State::reading && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)))
      read(index);
  }

  void write(std::size_t index) {
    Slot& s = slots_[index];
    // A partial send goes on from `written`. When the socket is full the method returns with the
    // state still `writing`, and the next EPOLLOUT resumes it. An empty request goes straight to
    // reading.
    while (s.written < s.request.size()) {
      ssize_t n = ::send(s.fd.get(), s.request.data() + s.written, s.request.size() - s.written,
                         MSG_NOSIGNAL);
      if (n > 0) {
        s.written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // These codes say that no connection came about, so they count as connect errors even though
      // send reports them.
      ErrorKind kind = (errno == ECONNREFUSED || errno == ENOTCONN || errno == ETIMEDOUT ||
                        errno == ENETUNREACH || errno == EHOSTUNREACH)
                           ? ErrorKind::connect
                           : ErrorKind::reset;
      fail(index, kind, false);
      return;
    }
    s.state = State::reading;
  }

  void read(std::size_t index) {
    Slot& s = slots_[index];
    const Options& opt = shared_.opt;
    // One byte more than expected is enough to show a reply that is too long. With "ok" expected,
    // 3 bytes are kept: "okay" leaves "oka" in `reply` and 4 in `replyBytes`.
    std::size_t keep = opt.check == Check::pattern ? s.expected.size() + 1
                       : opt.check == Check::none  ? 0
                                                   : opt.expect.size() + 1;
    for (;;) {
      ssize_t n = ::recv(s.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        if (s.reply.size() < keep) {
          std::size_t take = std::min(keep - s.reply.size(), static_cast<std::size_t>(n));
          s.reply.append(buffer_.data(), take);
        }
        s.replyBytes += static_cast<std::size_t>(n);
        continue;
      }
      // Only an orderly end of the stream completes an exchange; a reset counts as an error even
      // after the full reply has arrived.
      if (n == 0) {
        complete(index);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail(index, ErrorKind::reset, false);
      return;
    }
  }

  // The exact checks compare the total length as well as the text, while a prefix check ignores
  // what follows. For "ok", the reply "okay" fails the former and passes the latter.
  bool replyMatches(const Slot& s) const {
    const Options& opt = shared_.opt;
    switch (opt.check) {
      case Check::none:
        return true;
      case Check::exact:
        return s.replyBytes == opt.expect.size() && s.reply == opt.expect;
      case Check::prefix:
        return s.reply.compare(0, opt.expect.size(), opt.expect) == 0 &&
               s.reply.size() >= opt.expect.size();
      case Check::pattern:
        return s.replyBytes == s.expected.size() && s.reply == s.expected;
    }
    return false;
  }

  void complete(std::size_t index) {
    Slot& s = slots_[index];
    auto now = Clock::now();
    bool ok = replyMatches(s);
    if (s.measured) {
      if (ok) {
        ++stats_.completed;
        // Only matching replies enter the latency figures. The time runs from before the socket
        // was opened to the end of the stream.
        stats_.latency.record(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.started).count()));
      } else {
        ++stats_.errors[static_cast<std::size_t>(ErrorKind::mismatch)];
        if (stats_.firstMismatch.empty())
          stats_.firstMismatch = s.reply.empty() ? std::string("(empty)") : s.reply;
      }
      shared_.measuredDone.fetch_add(1, std::memory_order_relaxed);
    }
    finish(index);
    issue(index);
  }

  // Counts an error; `later` waits a moment before the slot tries again (for failures that
  // come back at once, such as running out of descriptors or ports).
  void fail(std::size_t index, ErrorKind kind, bool later) {
    Slot& s = slots_[index];
    // Together with complete this gives each measured exchange exactly one step of `measuredDone`;
    // without it a count-mode run with errors would wait until its time limit.
    if (s.measured) {
      ++stats_.errors[static_cast<std::size_t>(kind)];
      shared_.measuredDone.fetch_add(1, std::memory_order_relaxed);
    }
    finish(index);
    if (later) {
      s.state = State::backoff;
      // In backoff `started` marks the beginning of the pause, not of an exchange; scan reads it
      // that way.
      s.started = Clock::now();
    } else {
      issue(index);
    }
  }

  void finish(std::size_t index) {
    Slot& s = slots_[index];
    s.fd.reset();
    s.state = State::idle;
    --active_;
  }

  void scan(Clock::time_point now) {
    const auto limit = shared_.opt.timeout;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.state == State::backoff) {
        if (now - s.started > std::chrono::milliseconds(1)) {
          // Set first because issue may return without touching the state when the run is
          // stopping.
          s.state = State::idle;
          issue(i);
        }
      } else if (s.state != State::idle && now - s.started > limit) {
        fail(i, ErrorKind::timeout, false);
      }
    }
  }

  Shared& shared_;
  std::vector<Slot> slots_;
  base::UniqueFd epoll_;
  std::array<char, std::size_t{64} * 1024> buffer_{};
  Stats stats_;
  std::size_t active_ = 0;
};

}  // namespace

int runLoad(const Options& opt) {
  std::vector<int> cpus = allowedCpus();
  unsigned threads = opt.threads > 0 ? opt.threads : static_cast<unsigned>(cpus.size());
  // No more threads than connections, so that each worker has at least one slot.
  threads = std::max(1u, std::min(threads, opt.connections));

  Shared shared{opt, opt.start};
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 10 connections on 4 threads give 3, 3, 2 and 2.
    unsigned share = opt.connections / threads + (t < opt.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, share));
  }
  // Without a warm-up this must precede the launch, or the first exchanges would go unmeasured.
  if (opt.warmup <= 0) shared.phase.store(Phase::measuring, std::memory_order_release);

  std::vector<std::thread> pool;
  const auto launched = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([w = workers[t].get()] { w->run(); });
    pinTo(pool.back(), cpus[t % cpus.size()]);
  }

  auto begin = launched;
  double selfBefore = 0;
  double targetBefore = 0;
  if (opt.warmup > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    // CPU times are read just before the phase changes, so the warm-up's share stays out of the
    // differences taken at the end.
    selfBefore = cpuSecondsOfSelf();
    targetBefore = cpuSecondsOf(opt.watch);
    begin = Clock::now();
    shared.phase.store(Phase::measuring, std::memory_order_release);
  } else {
    targetBefore = cpuSecondsOf(opt.watch);
    selfBefore = cpuSecondsOfSelf();
  }

  bool gaveUp = false;
  if (opt.count > 0) {
    const auto deadline = begin + std::chrono::duration<double>(kCountModeMaxSeconds);
    // Relaxed order is enough, as only the number matters here; the workers' statistics are read
    // after the join.
    while (shared.measuredDone.load(std::memory_order_relaxed) < opt.count) {
      if (Clock::now() > deadline) {
        gaveUp = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
  }
  // Clock and CPU times are taken while the load is still running, so that stopping and joining do
  // not count. Exchanges still in flight then are dropped without being counted.
  const auto end = Clock::now();
  const double selfAfter = cpuSecondsOfSelf();
  const double targetAfter = cpuSecondsOf(opt.watch);
  shared.phase.store(Phase::stopping, std::memory_order_release);
  for (auto& thread : pool) thread.join();

  Stats total;
  for (auto& w : workers) {
    total.completed += w->stats().completed;
    for (std::size_t k = 0; k < kErrorKinds; ++k) total.errors[k] += w->stats().errors[k];
    total.latency.merge(w->stats().latency);
    // Keeps the mismatch of the lowest-numbered worker that has one, which need not be the
    // earliest in time.
    if (total.firstMismatch.empty()) total.firstMismatch = w->stats().firstMismatch;
  }
  LoadOutcome outcome;
  outcome.threads = threads;
  outcome.total = std::move(total);
  outcome.wall = std::chrono::duration<double>(end - begin).count();
  outcome.selfCpu = selfAfter - selfBefore;
  outcome.targetCpu = targetAfter - targetBefore;
  outcome.nextNumber = shared.nextNumber.load();
  outcome.gaveUp = gaveUp;
  printLoadReport(opt, outcome);
  return gaveUp ? 1 : 0;
}

}  // namespace loadgen
