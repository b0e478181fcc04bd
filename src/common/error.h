// Errors are values. An Error carries the exact text the system defines for
// the failure (peers and operators match on it) and a coarse kind so callers
// can branch without comparing texts. A default-constructed Error means "no
// error".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace callvane {

enum class ErrorKind { None, Io, Timeout, Closed, Protocol, Invalid, NotFound, Auth, Other };

struct Error {
  ErrorKind kind = ErrorKind::None;
  std::string text;

  Error() = default;
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
  explicit Error(std::string t) : kind(ErrorKind::Other), text(std::move(t)) {}

  explicit operator bool() const { return kind != ErrorKind::None; }
  const std::string& message() const { return text; }
  bool operator==(const Error& other) const { return kind == other.kind && text == other.text; }
};

// A value or an error, for functions that produce something.
template <typename T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Expected(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace callvane
