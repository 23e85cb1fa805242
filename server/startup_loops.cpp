// The running server's event loops and its orderly stop: the loops' threads, the stop's
// order, the log's target and its reopening, the signal handling, and the failure summaries.
#include "server/startup_loops.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <utility>

#include "base/limits.hpp"
#include "server/link_serve.hpp"
#include "server/options.hpp"
#include "server/server_metrics.hpp"

namespace server {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// For log rotation: a log that cannot be reopened goes on in the old file, and says so
// there and on standard error, where the operator who rotated it looks.
void reopenLog(const LogTarget& target) {
  if (std::error_code failed = target.reopen(base::processLog())) {
    base::processLog().print({"Unable to reopen log file:", failed.message()});
    base::printErr({"Unable to reopen log file: open ", target.path, ": ", failed.message(),
                    "; the log goes on in the file it had\n"});
  }
}

}  // namespace

bool LogTarget::standardOutput() const { return path == kLogToStandardOutput; }

std::error_code LogTarget::open(base::Log& log) const {
  return standardOutput() ? log.openDuplicate(STDOUT_FILENO) : log.open(path.c_str());
}

std::error_code LogTarget::reopen(base::Log& log) const {
  return standardOutput() ? std::error_code() : log.reopen(path.c_str());
}

EventLoops::EventLoops(unsigned count, std::unique_ptr<nodes::Store> store,
                       query::PeerClient& peerClient)
    : store_(std::move(store)), peerClient_(peerClient) {
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(1));
}

void EventLoops::run(ConnectionSteering& steering) {
  for (unsigned i = 1; i < size(); ++i) {
    threads_.emplace_back([&steering, &loop = *loops_[i], i] {
      steering.runsHere(i);
      loop.run();
    });
  }
  steering.runsHere(0);
  loops_[0]->run();
}

void EventLoops::stopRunning() {
  for (auto& loop : loops_) loop->stop();
}

void EventLoops::stop() {
  stopRunning();
  threads_.clear();
  store_.reset();
  peerClient_.close();
  for (auto& loop : loops_) loop->shutdown();
}

asio::awaitable<void> handleSignals(asio::signal_set& signals, Reloader& reloader,
                                    Stopping& stopping) {
  for (;;) {
    auto waiting = signals.async_wait(asTuple);
    auto [error, number] = co_await std::move(waiting);
    if (error) co_return;
    if (number != SIGHUP) break;
    reopenLog(stopping.logTarget);
    reloader.reload();
  }
  stopping.stop.request();
  // Refuses new connections and wakes every accept loop, which then sees the request.
  for (const base::UniqueFd& listener : stopping.listeners) ::shutdown(listener.get(), SHUT_RD);
  std::error_code ignored;
  stopping.metricsListener.close(ignored);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer poll(executor);
  const auto deadline = std::chrono::steady_clock::now() + base::kStopGrace;
  // A link served here is a connection, but no work in flight while no query is served on it.
  while ((stopping.stop.acceptLoops() > 0 || metrics::connectionsOpen() > idleLinks()) &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(base::kStopPollPeriod);
    auto waited = poll.async_wait(asTuple);
    co_await std::move(waited);
  }
  for (auto& table : stopping.connections) table->resetServing();
  stopping.loops.stopRunning();
}

asio::awaitable<void> writeFailureSummaries(query::Flooding& flooding, const StopSignal& stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  while (!stop.requested()) {
    tick.expires_after(base::kPeerFailureSummaryCheck);
    auto waited = tick.async_wait(asTuple);
    co_await std::move(waited);
    flooding.writeFailureSummaries();
  }
}

}  // namespace server
