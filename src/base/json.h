// JSON for the sidecar's own records, both ways.
//
// Writing: `Writer` builds compact JSON text field by field, in the order the
// caller writes them. Strings are escaped for safe embedding: '"' and '\\'
// with a backslash; \b \f \n \r \t; other controls as \u00XX (lower-case hex);
// '<', '>' and '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; every byte that is not valid UTF-8 as \ufffd. Numbers: integers in
// decimal; doubles in the shortest text that reads back to the same value,
// plain when zero or 1e-6 <= |x| < 1e21, otherwise in exponent form without
// leading zeros in the exponent (5e-7, 1e+21). NaN and the infinities cannot
// be written: the writer then fails with an error.
//
// Reading: a record describes where each of its keys goes with a `Slot`, and
// the reader fills it straight from the text, with no document in between.
// Keys that name no field are skipped at any depth; an absent key, or null,
// leaves its field as it was; a value of the wrong type, an integer field given
// a fraction, an exponent or a value out of range, and a float field given a
// value out of range (1e400) fail, with a message that names the field. The
// parser refuses a number beyond the range of a double wherever it stands, so
// one under a skipped key fails the read too. A string holding bytes that are
// not valid UTF-8 reads with each such byte as U+FFFD, and one holding a \u
// escape of a surrogate that is not half of a pair ("\ud800" alone) with that
// escape as U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::json {

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The key of the next value inside an object.
  Writer& key(std::string_view name);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(std::int64_t n);
  Writer& value(int n) { return value(static_cast<std::int64_t>(n)); }
  Writer& value(double x);
  Writer& null();

  // The text written so far, or the first error met (a NaN or infinity).
  Result<std::string> finish() &&;

 private:
  void separate();
  // A container starts or ends.
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// Appends `s` as a JSON string literal, quotes included, by the rules above.
void appendString(std::string& out, std::string_view s);

// Where one JSON value goes.
class Slot {
 public:
  // The slot of a key inside an object, or nullopt to skip the key's value.
  using FieldLookup = std::function<std::optional<Slot>(std::string_view key)>;

  static Slot text(std::string& target);
  static Slot integer(std::int64_t& target);
  static Slot number(double& target);
  static Slot boolean(bool& target);
  static Slot object(FieldLookup fields);
  // A JSON array read into `target`: emptied when the array starts, then one
  // element appended per array element (a null element leaves it
  // value-initialised) and filled through `element`. `T` is taken from
  // `target` alone, so `element` can be a plain lambda.
  template <class T>
  static Slot arrayOf(std::vector<T>& target, std::type_identity_t<std::function<Slot(T&)>> element) {
    return Slot(Array{
        [&target] { target.clear(); },
        [&target, element = std::move(element)] { return element(target.emplace_back()); },
    });
  }

  // This slot, also setting `present` when a value other than null is read
  // into it: the one way to tell an absent or null value from one that equals
  // the field's initial value.
  [[nodiscard]] Slot withPresence(bool& present) && {
    present_ = &present;
    return std::move(*this);
  }

 private:
  friend class Reader;
  struct Array {
    std::function<void()> reset;
    std::function<Slot()> append;
  };
  using Target = std::variant<std::string*, std::int64_t*, double*, bool*, FieldLookup, Array>;
  explicit Slot(Target target) : target_(std::move(target)) {}
  Target target_;
  bool* present_ = nullptr;
};

// Reads `text`, which must hold exactly one JSON value with nothing but white
// space around it, into `slot`.
Status readOne(std::string_view text, const Slot& slot);
// Reads the first JSON value of `text` (after optional white space) into
// `slot`; whatever follows that value is ignored. It reads a peer's answer,
// which may echo what was sent to it: a parse error leaves out the text of
// a string it broke off in, where readOne quotes its start.
Status readFirst(std::string_view text, const Slot& slot);

}  // namespace base::json
