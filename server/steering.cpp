// The choice is a classic socket filter on the listeners' group, set with one system call
// when the number of loops changes, so it costs nothing per connection: it sends a
// connection to listener hash % N by the hash the system keeps for the connection, or
// leaves the choice to the system's own spread over all listeners (for all loops, and for
// a connection without a hash). The watcher that decides runs on the first loop only while
// there is load, and reads the CPU time of each loop's thread.
#include "server/steering.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

#include "base/limits.hpp"

namespace server {
namespace {

constexpr std::uint32_t kSystemsChoice = 0xffffffff;  // past every listener

bool attachFilter(int listener, sock_filter* code, unsigned short length) noexcept {
  sock_fprog program{length, code};
  return ::setsockopt(listener, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) ==
         0;
}

std::int64_t cpuNs(clockid_t clock) noexcept {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

ConnectionSteering::ConnectionSteering(int listener, unsigned loops, asio::any_io_executor first)
    : listener_(listener),
      loops_(loops),
      first_(std::move(first)),
      states_(std::make_unique<LoopState[]>(loops)),
      active_(loops) {
  if (loops_ > 1 && steerTo(1)) steerable_.store(true, std::memory_order_relaxed);
}

ConnectionSteering::~ConnectionSteering() = default;

void ConnectionSteering::runsHere(unsigned loop) noexcept {
  LoopState& state = states_[loop];
  if (::pthread_getcpuclockid(::pthread_self(), &state.clock) == 0) {
    state.known.store(true, std::memory_order_release);
  }
}

bool ConnectionSteering::steerTo(unsigned loops) noexcept {
  bool attached;
  if (loops >= loops_) {
    sock_filter code[] = {{BPF_RET | BPF_K, 0, 0, kSystemsChoice}};
    attached = attachFilter(listener_, code, 1);
  } else if (loops <= 1) {
    sock_filter code[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    attached = attachFilter(listener_, code, 1);
  } else {
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RXHASH)},
        {BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 0},  // no hash: the system's choice
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, loops},
        {BPF_RET | BPF_A, 0, 0, 0},
        {BPF_RET | BPF_K, 0, 0, kSystemsChoice},
    };
    attached = attachFilter(listener_, code, 5);
  }
  if (attached) active_.store(std::min(std::max(loops, 1u), loops_), std::memory_order_relaxed);
  return attached;
}

void ConnectionSteering::accepted(unsigned loop) {
  // The load is watched while the first loop takes connections.
  if (loop != 0 || watching_ || !steerable_.load(std::memory_order_relaxed)) return;
  watching_ = true;
  asio::co_spawn(first_, watchLoad(), asio::detached);
}

asio::awaitable<void> ConnectionSteering::watchLoad() {
  using namespace std::chrono;
  asio::steady_timer timer(first_);
  for (unsigned i = 0; i < loops_; ++i) {
    if (states_[i].known.load(std::memory_order_acquire)) {
      states_[i].lastCpuNs = cpuNs(states_[i].clock);
    }
  }
  auto last = steady_clock::now();
  unsigned lowerFor = 0;  // checks in a row that wanted fewer loops than are taking them
  for (;;) {
    timer.expires_after(base::kSteeringPeriod);
    auto waited = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
    const auto now = steady_clock::now();
    const auto wallNs = duration_cast<nanoseconds>(now - last).count();
    last = now;
    // The busy share of every loop's thread since the last check, summed.
    std::int64_t busyNs = 0;
    for (unsigned i = 0; i < loops_; ++i) {
      LoopState& state = states_[i];
      if (!state.known.load(std::memory_order_acquire)) continue;
      const std::int64_t cpu = cpuNs(state.clock);
      busyNs += cpu - state.lastCpuNs;
      state.lastCpuNs = cpu;
    }
    const double busy = wallNs > 0 ? static_cast<double>(busyNs) / static_cast<double>(wallNs) : 0;
    auto wanted = static_cast<unsigned>(std::ceil(busy / base::kSteeringLoopBusyShare));
    // Loops that are all busy say only that they are too few: take twice as many.
    const unsigned current = active();
    if (busy >= base::kSteeringSaturatedShare * current) wanted = std::max(wanted, 2 * current);
    wanted = std::clamp(wanted, 1u, loops_);
    lowerFor = wanted < current ? lowerFor + 1 : 0;
    if (wanted > current || lowerFor >= base::kSteeringFewerAfterChecks) {
      lowerFor = 0;
      if (!steerTo(wanted)) {
        // The system took the choice before and will not now: leave it the choice.
        steerable_.store(false, std::memory_order_relaxed);
        steerTo(loops_);
        break;
      }
    }
    if (active() == 1) break;  // light again: the first loop alone until load comes back
  }
  watching_ = false;
}

}  // namespace server
