#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zb {

// An operation's failure: the text the user or the caller gets to see.
struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// A value or an error text. Module boundaries return these instead of throwing.
// E is Error or a type derived from it that says more about the failure.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  const std::string& error() const { return failure().message; }
  const E& failure() const {
    assert(!ok());
    return std::get<1>(data_);
  }
  E take_error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure().message; }
  const E& failure() const {
    assert(error_);
    return *error_;
  }
  E take_error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace zb

// Early return of a failed result from a function that returns a Result.
#define ZB_TRY(expr)                                    \
  do {                                                  \
    auto zb_try_result_ = (expr);                       \
    if (!zb_try_result_.ok()) return std::move(zb_try_result_).take_error(); \
  } while (0)
