// A value or why not: `Result<T>` holds either a T or a `Failure`, the error code with the
// step that failed ("connect", "read") and, where the code alone does not say it, what went
// wrong in words. `Result<void>` is the shape for a step that gives nothing back. Reading
// the value of a failure, or the failure of a value, aborts.
//
// `ErrorCategory<E>` makes the error category of an error enum from a table of its messages,
// and `makeErrorCode` its error codes.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

struct Failure {
  std::error_code error;
  std::string_view step;  // a literal naming the step that failed; empty when there is one
  std::string reason;     // in words, when the code does not say enough; else empty

  // The reason when there is one, else the code's message.
  std::string message() const { return reason.empty() ? error.message() : reason; }
};

// A failure of `step` with `error`, the system's error for a number.
inline Failure fail(std::error_code error, std::string_view step = {}, std::string reason = {}) {
  return {error, step, std::move(reason)};
}
inline Failure failErrno(int number, std::string_view step = {}) {
  return {{number, std::system_category()}, step, {}};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return ok() ? std::get<0>(state_) : abortOnValue(); }
  const T& value() const& { return ok() ? std::get<0>(state_) : abortOnValue(); }
  T&& value() && { return std::move(value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T valueOr(T otherwise) && { return ok() ? std::move(std::get<0>(state_)) : std::move(otherwise); }

  const Failure& failure() const { return ok() ? abortOnFailure() : std::get<1>(state_); }
  // The error, none for a value.
  std::error_code error() const noexcept { return ok() ? std::error_code{} : failure().error; }

 private:
  [[noreturn]] static T& abortOnValue() { std::abort(); }
  [[noreturn]] static const Failure& abortOnFailure() { std::abort(); }

  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), failed_(true) {}  // NOLINT: implicit

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const Failure& failure() const {
    if (!failed_) std::abort();
    return failure_;
  }
  std::error_code error() const noexcept { return failure_.error; }

 private:
  Failure failure_;
  bool failed_ = false;
};

// The category of the error enum `E`, whose values count from 1: `name` names it, and
// `messages[v - 1]` is the message of value v (`fallback` for any other).
template <typename E>
class ErrorCategory final : public std::error_category {
 public:
  template <std::size_t N>
  constexpr ErrorCategory(const char* name, const std::string_view (&messages)[N],
                          std::string_view fallback)
      : name_(name), messages_(messages), count_(N), fallback_(fallback) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override {
    if (value < 1 || static_cast<std::size_t>(value) > count_) return std::string(fallback_);
    return std::string(messages_[value - 1]);
  }

 private:
  const char* name_;
  const std::string_view* messages_;
  std::size_t count_;
  std::string_view fallback_;
};

// The error code of `e` in `category`.
template <typename E>
std::error_code makeErrorCode(E e, const ErrorCategory<E>& category) noexcept {
  return {static_cast<int>(e), category};
}

}  // namespace base
