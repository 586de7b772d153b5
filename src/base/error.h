#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace drovik::base {

// What kind of failure an error stands for, so that callers can test for a cause (a missing file,
// a cancelled context) however deeply it has been wrapped.
enum class ErrorKind {
  kOther,
  kNotFound,          // a file or directory that does not exist
  kExists,            // exclusive creation found the name taken
  kPermission,        // access denied
  kCancelled,         // a context was cancelled
  kDeadlineExceeded,  // a context's deadline passed
};

// An error value: empty (no error) or a complete user-facing text, optionally wrapping a cause.
// Cheap to copy; immutable once made.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther);

  // An error whose text is `text` (which normally already contains the cause's text) and which
  // keeps `cause` recognisable through is().
  static Error wrap(std::string text, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for no error.
  const std::string& text() const;
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }
  // True when this error or any error it wraps is of `kind`.
  bool is(ErrorKind kind) const;
  // The wrapped cause, or an empty error.
  Error cause() const;

 private:
  struct Rep {
    std::string text;
    ErrorKind kind;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error. Construct from either; an empty Error is not allowed as the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace drovik::base
