// Which event loop the system hands a new connection to. The loops' listeners share one
// port, and the system picks one of them for each connection. Spread by the connections'
// addresses over every loop, a light load would wake a different thread for almost every
// connection, each from sleep on a cold core, and with many cores that costs more than
// serving the request. So the connections go to as few loops as keep each of them at most
// three quarters busy: to the first loop alone while the load is light (a connection at a
// time always finds its thread and caches warm), to more loops as their threads get busy, to
// fewer again once the load has stayed lower for a while.
#pragma once

#include <pthread.h>
#include <time.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>

namespace server {

class ConnectionSteering {
 public:
  // `listener` is one of the `loops` listeners of the group (any will do); `first` is the
  // executor of the first loop, whose listener is the first that listened. Without a
  // second loop, or where the system will not take the choice, connections are spread over
  // all loops by their addresses, as the system does by itself.
  ConnectionSteering(int listener, unsigned loops, asio::any_io_executor first);
  ConnectionSteering(const ConnectionSteering&) = delete;
  ConnectionSteering& operator=(const ConnectionSteering&) = delete;
  ~ConnectionSteering();

  // Called on the thread that runs loop `loop`, before it runs it.
  void runsHere(unsigned loop) noexcept;

  // A connection taken by loop `loop`; called on that loop's thread.
  void accepted(unsigned loop);

  // How many loops take new connections at the moment (the first ones).
  unsigned active() const noexcept { return active_.load(std::memory_order_relaxed); }

  // Sends new connections to the first `loops` loops from now on (the watcher's step, made
  // by hand in tests). False when the system will not take it.
  bool steerTo(unsigned loops) noexcept;

 private:
  struct alignas(64) LoopState {
    std::atomic<bool> known{false};  // whether `clock` is set
    clockid_t clock{};               // the CPU time of the loop's thread
    std::int64_t lastCpuNs = 0;      // for the watcher only
  };

  asio::awaitable<void> watchLoad();  // on the first loop

  const int listener_;
  const unsigned loops_;
  asio::any_io_executor first_;
  std::unique_ptr<LoopState[]> states_;
  std::atomic<bool> steerable_{false};
  std::atomic<unsigned> active_;
  bool watching_ = false;  // the first loop's thread only
};

}  // namespace server
