// p2p-loadgen's idle mode: opens many connections, a window of them connecting at once,
// and holds them open without a request, counting those the target closes.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/unique_fd.hpp"
#include "bench/loadgen/modes.hpp"
#include "bench/loadgen/system.hpp"

namespace loadgen {
namespace {

using Clock = std::chrono::steady_clock;

// Connections that one idle-mode thread has connecting at once.
constexpr std::size_t kIdleConnectWindow = 512;
// An idle hold never outlasts this, whatever was asked: the tool always stops by itself.
constexpr double kIdleHoldMaxSeconds = 600.0;

}  // namespace

// Runs on the calling thread alone: signals and sockets report through one epoll set, and `handle`
// applies each batch of events to the counters and states below. The three loops after it differ
// only in when they end, and `stop` ends them all.
int runIdle(const Options& opt) {
  // Blocking comes before signalfd so that SIGTERM or SIGINT stays pending and shows up as a
  // readable descriptor, instead of ending the process before the results are printed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  base::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  // Sockets are tagged with their index in `fds`, so the all-ones value cannot collide with one.
  constexpr std::uint64_t kSignalTag = ~std::uint64_t{0};
  {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalTag;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, signalFd.get(), &event);
  }

  enum class State { connecting, open, closed };
  // `fds` and `states` grow together and never shrink, because an entry's index is also its epoll
  // tag.
  std::vector<base::UniqueFd> fds;
  std::vector<State> states;
  fds.reserve(opt.idle);
  states.reserve(opt.idle);
  std::uint64_t open = 0, failed = 0, closedByPeer = 0, connecting = 0;
  bool stop = false;
  std::array<epoll_event, 512> events;

  auto handle = [&](int n) {
    for (int e = 0; e < n; ++e) {
      const epoll_event& ev = events[static_cast<std::size_t>(e)];
      if (ev.data.u64 == kSignalTag) {
        stop = true;
        continue;
      }
      std::size_t i = static_cast<std::size_t>(ev.data.u64);
      if (states[i] == State::connecting) {
        // Whatever event comes first settles the attempt; SO_ERROR then tells whether the connect
        // succeeded or why it failed.
        --connecting;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fds[i].get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (ev.events & (EPOLLERR | EPOLLHUP))) {
          ++failed;
          states[i] = State::closed;
          fds[i].reset();
          continue;
        }
        ++open;
        states[i] = State::open;
        epoll_event watch{};
        // EPOLLOUT has to go: the set is level-triggered, so an idle writable socket would wake
        // every wait at once.
        watch.events = EPOLLRDHUP;  // learn when the target closes it
        watch.data.u64 = i;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, fds[i].get(), &watch);
      } else if (states[i] == State::open) {
        --open;
        ++closedByPeer;
        states[i] = State::closed;
        fds[i].reset();
      }
    }
  };

  const auto started = Clock::now();
  while (!stop && fds.size() < opt.idle) {
    while (fds.size() < opt.idle && connecting < kIdleConnectWindow) {
      std::size_t i = fds.size();
      fds.push_back(openSocket(opt));
      // The entry starts as closed and changes only once connect is under way. A failed attempt
      // still uses up its index, so there are at most opt.idle attempts and no retries.
      states.push_back(State::closed);
      if (!fds[i]) {
        ++failed;
        continue;
      }
      int rc = ::connect(fds[i].get(), reinterpret_cast<const sockaddr*>(&opt.address),
                         opt.addressLength);
      if (rc != 0 && errno != EINPROGRESS) {
        ++failed;
        fds[i].reset();
        continue;
      }
      // A connect that succeeds at once takes this path too; its socket is already writable, so
      // the next wait reports it.
      states[i] = State::connecting;
      ++connecting;
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLRDHUP;
      event.data.u64 = i;
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fds[i].get(), &event);
    }
    handle(::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 100));
  }
  // The last window gets up to ten seconds to settle. Those still connecting are printed as failed
  // but stay watched, so one that opens during the hold moves from failed to open in the RESULT
  // line.
  const auto openDeadline = Clock::now() + std::chrono::seconds(10);
  while (!stop && connecting > 0 && Clock::now() < openDeadline)
    handle(::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 100));
  const double openSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("IDLE open=%" PRIu64 " failed=%" PRIu64 " seconds=%.3f\n", open, failed + connecting,
              openSeconds);
  std::fflush(stdout);

  // Zero means the maximum: 0 and 900 both give 600 seconds, while 30 stays 30.
  const double hold = std::min(opt.hold > 0 ? opt.hold : kIdleHoldMaxSeconds, kIdleHoldMaxSeconds);
  const auto deadline = Clock::now() + std::chrono::duration<double>(hold);
  while (!stop && Clock::now() < deadline)
    handle(::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 100));

  // `open` is what remains at the end: of 1000 requested with 3 failed and 5 closed by the target,
  // it is 992.
  std::printf("RESULT mode=idle target=%s requested=%" PRIu64 " open=%" PRIu64 " failed=%" PRIu64
              " closed_by_peer=%" PRIu64 " open_s=%.3f\n",
              opt.targetText.c_str(), opt.idle, open, failed + connecting, closedByPeer,
              openSeconds);
  std::printf("%s: held %" PRIu64 " idle connections (%" PRIu64 " failed to open, %" PRIu64
              " closed by the target)\n",
              opt.targetText.c_str(), open, failed + connecting, closedByPeer);
  std::fflush(stdout);
  return 0;
}

}  // namespace loadgen
