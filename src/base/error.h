// Errors as values: a message, a kind that callers can test, and the cause it
// wraps. Printed, an error reads "step: cause's step: root cause".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// What went wrong, for callers that decide on it. Most errors are `generic`;
// the others name conditions that some caller handles on its own.
enum class ErrorKind {
  generic,
  canceled,           // the context was cancelled
  deadline_exceeded,  // the context's deadline passed
  timeout,            // an I/O deadline passed
  eof,                // the peer closed before anything was read
  unexpected_eof,     // the peer closed in the middle of a read
  not_found,          // a file or other named thing does not exist
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic);

  // The whole text, causes included.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error in its chain of causes has `kind`.
  bool is(ErrorKind kind) const;

  // "prefix: " followed by the cause's text; the cause stays reachable.
  friend Error wrap(Error cause, std::string_view prefix);

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

Error wrap(Error cause, std::string_view prefix);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure from a function that returns a Result.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::generic) {
  return std::unexpected<Error>(std::in_place, std::move(message), kind);
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace base
