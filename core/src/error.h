#pragma once
// Errors and results shared by every part of the program.
//
// An Error is an English text with an optional chain of causes; shown to the user
// or sent to a peer it is joined with ": ". Operating-system errors render as
// "{message} (os error {n})".

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv {

enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  Cancelled,
  UnexpectedEof,
  // What it referred to changed or is gone: ask again from the start.
  Stale,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // The system's message for errno `err`, then " (os error {err})".
  static Error from_errno(int err);
  // `context`, caused by the operating-system error `err`.
  static Error from_errno(int err, std::string context);

  // A new error with text `message` whose first cause is this error.
  // The kind and os code carry over, so callers can still tell "not found".
  Error context(std::string message) const;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  ErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }

  // The message followed by every cause, joined by ": ".
  std::string to_string() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::Other;
  int os_code_ = 0;
};

ErrorKind kind_from_errno(int err);

// A text for people: every " (os error {n})" taken out, the system's words kept.
std::string without_error_numbers(std::string_view text);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace kv

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// KV_TRY(auto x, expr): evaluates a Result, returns its error from the enclosing
// function, or binds its value.
#define KV_TRY(decl, expr)                                             \
  auto KV_CONCAT(kv_try_, __LINE__) = (expr);                          \
  if (!KV_CONCAT(kv_try_, __LINE__).ok())                              \
    return std::move(KV_CONCAT(kv_try_, __LINE__)).error();            \
  decl = std::move(KV_CONCAT(kv_try_, __LINE__)).value()

// KV_CHECK(expr): returns the error of a Status (or any Result) from the enclosing function.
#define KV_CHECK(expr)                                                 \
  do {                                                                 \
    auto kv_check_r = (expr);                                          \
    if (!kv_check_r.ok()) return kv_check_r.error();                   \
  } while (0)
