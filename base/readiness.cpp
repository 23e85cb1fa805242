// Readiness: the descriptor's wait and a timer race in one parallel group, so whichever
// finishes first cancels the other and nothing outlives the wait.
//
// On the epoll loop the wait is an operation of the loop's own reactor: the socket is
// registered once (edge-triggered, for reading and writing), and a wait is queued without
// telling the kernel anything, since the caller has just seen the socket not ready. The
// loop's descriptor objects would cost more calls: switching the socket to non-blocking
// (it is already), re-arming it at every wait, and taking it out before its close.
#include "base/readiness.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#if !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/memory.hpp>
#include <asio/detail/reactor_op.hpp>
#endif

namespace base {

bool connectionBroken(int fd) {
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) <= 0) return false;
  if ((watched.revents & (POLLERR | POLLHUP)) != 0) return true;
  if ((watched.revents & POLLIN) == 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)

Readiness::Readiness(asio::any_io_executor executor, int fd, bool closesAfter)
    : executor_(std::move(executor)), fd_(fd), closesAfter_(closesAfter) {}

Readiness::~Readiness() {
  if (descriptor_) descriptor_->release();  // leave the event loop, keep the socket open
}

bool Readiness::joined() const { return descriptor_.has_value(); }

std::error_code Readiness::join() {
  std::error_code error;
  descriptor_.emplace(executor_);
  descriptor_->assign(fd_, error);
  if (error) descriptor_.reset();
  return error;
}

struct Readiness::Watch {
  template <typename Token>
  static auto start(Readiness& self, WaitType type, Token&& token) {
    return self.descriptor_->async_wait(type, std::forward<Token>(token));
  }
};

#else

namespace {

using asio::detail::reactor;
using asio::detail::reactor_op;

// Set while a wait is being queued: the reactor then tries the operation at once, and a
// wait is not done before its socket has changed.
thread_local bool queueing = false;

// A wait queued on the reactor: done when the socket changes, for its kind or with an error.
template <typename Handler, typename IoExecutor>
class WaitOp : public reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(Handler& handler, const IoExecutor& executor)
      : reactor_op(asio::error_code(), &WaitOp::perform, &WaitOp::complete),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

  static status perform(reactor_op*) { return queueing ? not_done : done; }

  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* op = static_cast<WaitOp*>(base);
    ptr p = {asio::detail::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler is moved out before the operation's memory goes back, which it may own.
    asio::detail::binder1<Handler, asio::error_code> handler(op->handler_, op->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Takes a queued wait back when its handler's cancellation slot is signalled.
struct WaitCancellation {
  WaitCancellation(reactor* l, reactor::per_descriptor_data* s, int f, int t)
      : loop(l), state(s), fd(f), type(t) {}
  reactor* loop;
  reactor::per_descriptor_data* state;
  int fd;
  int type;
  void operator()(asio::cancellation_type_t kind) {
    using asio::cancellation_type;
    if (!!(kind &
           (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      loop->cancel_ops_by_key(fd, *state, type, this);
    }
  }
};

}  // namespace

Readiness::Readiness(asio::any_io_executor executor, int fd, bool closesAfter)
    : executor_(std::move(executor)), fd_(fd), closesAfter_(closesAfter) {}

Readiness::~Readiness() {
  if (state_ == nullptr) return;
  reactor_->deregister_descriptor(fd_, state_, closesAfter_);
  reactor_->cleanup_descriptor_data(state_);
}

bool Readiness::joined() const { return state_ != nullptr; }

std::error_code Readiness::join() {
  auto& loop = asio::use_service<reactor>(asio::query(executor_, asio::execution::context));
  loop.init_task();
  reactor::per_descriptor_data state = nullptr;
  if (const int error = loop.register_descriptor(fd_, state); error != 0) {
    loop.cleanup_descriptor_data(state);
    return {error, std::system_category()};
  }
  reactor_ = &loop;
  state_ = state;
  return {};
}

struct Readiness::Watch {
  template <typename Token>
  static auto start(Readiness& self, WaitType type, Token&& token) {
    auto initiate = [&self, type](auto handler) {
      using Handler = decltype(handler);
      using Op = WaitOp<Handler, asio::any_io_executor>;
      const int kind = type == WaitType::wait_write  ? reactor::write_op
                       : type == WaitType::wait_read ? reactor::read_op
                                                     : reactor::except_op;
      auto slot = asio::get_associated_cancellation_slot(handler);
      typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
      // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): p, Asio's op holder, owns it
      p.p = new (p.v) Op(handler, self.executor_);
      if (slot.is_connected()) {
        p.p->cancellation_key_ =
            &slot.template emplace<WaitCancellation>(self.reactor_, &self.state_, self.fd_, kind);
      }
      queueing = true;
      self.reactor_->start_op(kind, self.fd_, self.state_, p.p, false, true);
      queueing = false;
      p.v = p.p = nullptr;
    };
    return asio::async_initiate<Token, void(asio::error_code)>(initiate, token);
  }
};

#endif

asio::awaitable<Result<WaitResult>> Readiness::wait(WaitType type,
                                                    std::chrono::steady_clock::duration limit) {
  if (!joined()) {
    if (const std::error_code error = join()) co_return fail(error, "wait");
  }
  if (!timer_) timer_.emplace(executor_);
  timer_->expires_after(limit);
  auto group = asio::experimental::make_parallel_group(
      Watch::start(*this, type, asio::experimental::deferred),
      timer_->async_wait(asio::experimental::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, waitError, timerError] = co_await std::move(waiting);
  if (order[0] == 1) co_return WaitResult::timedOut;
  if (waitError) co_return fail(waitError, "wait");
  co_return WaitResult::ready;
}

asio::awaitable<Result<void>> Readiness::waitReady(WaitType type) {
  if (!joined()) {
    if (const std::error_code error = join()) co_return fail(error, "wait");
  }
  auto waiting = Watch::start(*this, type, asio::experimental::as_tuple(asio::use_awaitable));
  auto [error] = co_await std::move(waiting);
  if (error) co_return fail(error, "wait");
  co_return Result<void>();
}

asio::awaitable<Result<WaitResult>> Readiness::retryAfter(
    int failure, WaitType type, std::chrono::steady_clock::duration limit) {
  if (failure == EINTR) co_return WaitResult::ready;
  if (failure != EAGAIN && failure != EWOULDBLOCK) co_return failErrno(failure);
  auto waiting = wait(type, limit);
  co_return co_await std::move(waiting);
}

}  // namespace base
