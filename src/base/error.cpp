/*
 * Builds error chains in which each wrapper holds the full text and shares ownership of its cause,
 * so printing needs no walk but `is` does.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error withNote(Error err, std::string_view note) {
  err.message_.append(note);
  return err;
}

Error withKind(Error err, ErrorKind kind) {
  Error e(err.message(), kind);
  // Moved only now, after the line above has copied its text.
  e.cause_ = std::make_shared<const Error>(std::move(err));
  return e;
}

Error wrap(Error cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  // The wrapper's own kind is generic; the cause's is found through `is`.
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace base
