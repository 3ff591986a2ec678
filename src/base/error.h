// Errors as values: a message, a kind that callers can test, and the cause it
// wraps. Printed, an error reads "step: cause's step: root cause".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// What went wrong, for callers that decide on it. Most errors are `kGeneric`;
// the others name conditions that some caller handles on its own.
enum class ErrorKind {
  kGeneric,
  kCanceled,            // the context was cancelled
  kDeadlineExceeded,    // the context's deadline passed
  kTimeout,             // an I/O deadline passed
  kEof,                 // the peer closed before anything was read
  kUnexpectedEof,       // the peer closed in the middle of a read
  kNotFound,            // a file or other named thing does not exist
  kNotTls,              // the peer answered TLS with something else
  kConnectionReset,     // the peer reset the connection
  kUnavailable,         // the peer answered that it cannot serve now (an MQTT broker's CONNACK code 3)
  kRefused,             // the peer understood a request and refused it (an MQTT 5 broker's reason code)
  kUnsupportedVersion,  // the broker does not speak the MQTT version asked for
  kUnauthorized,        // the recorder refused the token (HTTP 401 or 403)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric);

  // The whole text, causes included.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error in its chain of causes has `kind`.
  bool is(ErrorKind kind) const;

  // "prefix: " followed by the cause's text; the cause stays reachable.
  friend Error wrap(Error cause, std::string_view prefix);
  // The same error with `note` after its text; its kind and causes stay.
  friend Error withNote(Error err, std::string_view note);
  // An error of `kind` with the same text, `err` its cause: it is then both.
  friend Error withKind(Error err, ErrorKind kind);

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

Error wrap(Error cause, std::string_view prefix);
Error withNote(Error err, std::string_view note);
Error withKind(Error err, ErrorKind kind);

// A value or the error that stands in its place. Dropping one unread is a
// compile error wherever it is returned: a failure cannot pass unseen. A
// call that means to ignore the outcome says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Success without a value, or an error.
using Status = Result<void>;

// Shorthand for returning a failure from a function that returns a Result.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(std::in_place, std::move(message), kind);
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

namespace detail {

// The error passed on by the macros below, wrapped in `context` when one is
// given.
inline Error withContext(Error cause) { return cause; }
inline Error withContext(Error cause, std::string_view context) { return wrap(std::move(cause), context); }

}  // namespace detail

}  // namespace base

// Passing an error on, in one line each (the shape of Chromium's
// expected_macros.h and Abseil's status macros). Both take an optional context
// that wraps the cause: "context: cause".
//
//   HAM_RETURN_IF_ERROR(writeConnect(conn, will));
//   HAM_RETURN_IF_ERROR(publisher->publishQos1(ctx, topic, payload, true), "publish discovery");
//   HAM_ASSIGN_OR_RETURN(auto rows, decodeDetections(body), "decode detections");
//
// Each returns base::fail(...) from the enclosing function, which must return
// a base::Result or base::Status. HAM_ASSIGN_OR_RETURN declares its variable in
// the enclosing scope (statement expressions are not standard C++), so it is
// a statement of its own and cannot stand as the body of an if or a loop.
#define HAM_RETURN_IF_ERROR(expr, ...)                                                            \
  do {                                                                                            \
    if (auto hamResult_ = (expr); !hamResult_) {                                                  \
      return ::base::fail(                                                                        \
          ::base::detail::withContext(std::move(hamResult_).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                             \
  } while (false)

#define HAM_CONCAT_INNER_(a, b) a##b
#define HAM_CONCAT_(a, b) HAM_CONCAT_INNER_(a, b)
#define HAM_ASSIGN_OR_RETURN_(result, decl, expr, ...)                                                      \
  auto result = (expr);                                                                                     \
  if (!result) {                                                                                            \
    return ::base::fail(::base::detail::withContext(std::move(result).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                                                         \
  decl = std::move(*result)
#define HAM_ASSIGN_OR_RETURN(decl, expr, ...) \
  HAM_ASSIGN_OR_RETURN_(HAM_CONCAT_(hamResult, __LINE__), decl, expr __VA_OPT__(, ) __VA_ARGS__)
