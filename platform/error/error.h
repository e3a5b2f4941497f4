// The one error type of the code base, and a result that holds a value or an error.
//
// An Error is either empty ("no error") or carries the text that the caller will see. Callers
// add context by building a new Error whose text contains the inner one. Copies are cheap
// (the text is shared, immutable) and safe to pass between threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return msg_ != nullptr; }

  // The error's text; empty when there is no error.
  const std::string& message() const noexcept {
    static const std::string empty;
    return msg_ ? *msg_ : empty;
  }

 private:
  std::shared_ptr<const std::string> msg_;
};

// A value or an error. Construction from an empty Error is a bug.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
