// Runs one awaitable to its end on an event loop of its own, for unit tests of coroutines:
// the caller gets the awaitable's value, or the exception it ended with.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace testing_support {

// Runs `task` on a fresh io_context until nothing is left to run; its value, or what it threw
// rethrown.
template <typename T>
T runAwaitable(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = std::move(e); });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (!e) result = std::move(value);
      failure = std::move(e);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(result).value();
  }
}

}  // namespace testing_support
