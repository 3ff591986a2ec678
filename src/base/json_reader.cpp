#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace base::json {

Slot Slot::text(std::string& target) { return Slot(&target); }
Slot Slot::integer(std::int64_t& target) { return Slot(&target); }
Slot Slot::number(double& target) { return Slot(&target); }
Slot Slot::boolean(bool& target) { return Slot(&target); }
Slot Slot::object(FieldLookup fields) { return Slot(std::move(fields)); }

namespace {

struct TypeName {
  const char* operator()(std::string*) const { return "string"; }
  const char* operator()(std::int64_t*) const { return "int64"; }
  const char* operator()(double*) const { return "float64"; }
  const char* operator()(bool*) const { return "bool"; }
  const char* operator()(const Slot::FieldLookup&) const { return "object"; }
  template <class A>
  const char* operator()(const A&) const {
    return "array";
  }
};

}  // namespace

// The SAX handler that nlohmann's parser drives: each event lands in the slot
// of the value being read. Only containers that have a slot take a frame, so
// the stack is as deep as the record, never as deep as the input; a container
// that is being skipped is only counted.
class Reader {
 public:
  // `quoteStrings`: whether a parse error may quote the start of a string
  // token it stopped in (see parse_error).
  Reader(const Slot& root, bool quoteStrings) : next_(root), quoteStrings_(quoteStrings) {}

  Status run(std::string_view text, bool strict) {
    if (nlohmann::json::sax_parse(text.data(), text.data() + text.size(), this,
                                  nlohmann::json::input_format_t::json, strict)) {
      return {};
    }
    return fail(std::move(*error_));
  }

  bool null() {
    // Still entered, so that a null array element is appended and stays
    // value-initialised.
    if (skipped_ == 0) enter();
    return true;
  }

  bool boolean(bool b) {
    if (skipped_ > 0) return true;
    Slot* slot = enter();
    if (slot == nullptr) return true;
    if (auto* target = std::get_if<bool*>(&slot->target_)) {
      **target = b;
      return stored(*slot);
    }
    return mismatch("bool", *slot);
  }

  bool number_integer(std::int64_t n) {
    if (skipped_ > 0) return true;
    Slot* slot = enter();
    if (slot == nullptr) return true;
    if (auto* target = std::get_if<std::int64_t*>(&slot->target_)) {
      **target = n;
      return stored(*slot);
    }
    if (auto* target = std::get_if<double*>(&slot->target_)) {
      **target = static_cast<double>(n);
      return stored(*slot);
    }
    return refuseNumber(*slot, std::to_string(n));
  }

  // nlohmann reports every non-negative integer here, in range of int64 or not.
  bool number_unsigned(std::uint64_t n) {
    if (skipped_ > 0) return true;
    Slot* slot = enter();
    if (slot == nullptr) return true;
    auto* integer = std::get_if<std::int64_t*>(&slot->target_);
    if (integer != nullptr && n <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      **integer = static_cast<std::int64_t>(n);
      return stored(*slot);
    }
    if (auto* target = std::get_if<double*>(&slot->target_)) {
      **target = static_cast<double>(n);
      return stored(*slot);
    }
    return refuseNumber(*slot, std::to_string(n));
  }

  // Anything with a fraction or an exponent, and integers beyond 64 bits.
  bool number_float(double x, const std::string& raw) {
    if (skipped_ > 0) return true;
    Slot* slot = enter();
    if (slot == nullptr) return true;
    if (auto* target = std::get_if<double*>(&slot->target_)) {
      **target = x;
      return stored(*slot);
    }
    return refuseNumber(*slot, raw);
  }

  bool string(std::string& s) {
    if (skipped_ > 0) return true;
    Slot* slot = enter();
    if (slot == nullptr) return true;
    if (auto* target = std::get_if<std::string*>(&slot->target_)) {
      // Copied, not moved: the parser's buffer keeps the capacity of the
      // longest string read so far (a large field skipped before this one),
      // and a moved buffer would carry that capacity into every record.
      **target = s;
      return stored(*slot);
    }
    return mismatch("string", *slot);
  }

  // Only the binary formats (CBOR and the like) produce these, never JSON text.
  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    Slot* slot = enterContainer();
    if (slot == nullptr) return true;
    if (!std::holds_alternative<Slot::FieldLookup>(slot->target_)) return mismatch("object", *slot);
    stored(*slot);
    frames_.push_back(Frame{std::move(*slot), true, {}, 0});
    return true;
  }

  bool key(std::string& name) {
    if (skipped_ > 0) return true;
    Frame& frame = frames_.back();
    frame.key.assign(name);
    next_ = std::get<Slot::FieldLookup>(frame.container.target_)(frame.key);
    return true;
  }

  bool end_object() { return leave(); }

  bool start_array(std::size_t) {
    Slot* slot = enterContainer();
    if (slot == nullptr) return true;
    auto* array = std::get_if<Slot::Array>(&slot->target_);
    if (array == nullptr) return mismatch("array", *slot);
    array->reset();
    stored(*slot);
    frames_.push_back(Frame{std::move(*slot), false, {}, 0});
    return true;
  }

  bool end_array() { return leave(); }

  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::json::exception& ex) {
    // 406: the parser refuses a number beyond the range of double before the
    // handler sees it; where a field was to take it, say so like for any other
    // number the field cannot hold.
    if (ex.id == 406 && skipped_ == 0) {
      if (Slot* slot = enter()) return refuseNumber(*slot, lastToken);
    }
    std::string_view message = ex.what();
    if (const std::size_t tag = message.find("] "); tag != std::string_view::npos) {
      message.remove_prefix(tag + 2);
    }
    // The parser quotes the whole token it stopped in; only its start is
    // kept, so that a long one (a string cut off in transit) gives a readable
    // line, not megabytes. A string in a peer's answer (readFirst) may hold
    // anything the peer has, what the sidecar sent it included: a server
    // that echoes a request's headers echoes the token. Its text is left out
    // there; the error's kind and its line and column still say where the
    // input broke. A number or a literal holds nothing but the grammar's
    // digits and letters, and a file of the sidecar's own (readOne: the
    // cursor) no secret, so they keep their start.
    for (const std::string_view opening : {"; last read: '", "parsing '"}) {
      const std::size_t at = message.find(opening);
      if (at == std::string_view::npos || !message.ends_with('\'')) continue;
      const std::size_t start = at + opening.size();
      const std::string_view token = message.substr(start, message.size() - 1 - start);
      std::string text(message.substr(0, start - 1));
      if (!quoteStrings_ && token.starts_with('"')) {
        text += "a string (its text not shown)";
      } else {
        text += '\'';
        text += ::base::text::shortened(token);
        text += '\'';
      }
      error_.emplace(std::move(text));
      return false;
    }
    error_.emplace(std::string(message));
    return false;
  }

 private:
  struct Frame {
    Slot container;
    bool object;
    std::string key;        // object: the key whose value is being read
    std::size_t count = 0;  // array: elements met so far
  };

  // Notes that `slot` took a value; true, so that a handler can return it.
  static bool stored(const Slot& slot) {
    if (slot.present_ != nullptr) *slot.present_ = true;
    return true;
  }

  // The slot of the value that starts now, or null when it is skipped.
  Slot* enter() {
    if (!frames_.empty() && !frames_.back().object) {
      Frame& frame = frames_.back();
      ++frame.count;
      next_ = std::get<Slot::Array>(frame.container.target_).append();
    }
    return next_ ? &*next_ : nullptr;
  }

  // The slot of a container that starts now, or null when the container is
  // skipped; a skipped container is only counted.
  Slot* enterContainer() {
    if (skipped_ > 0) {
      ++skipped_;
      return nullptr;
    }
    Slot* slot = enter();
    if (slot == nullptr) skipped_ = 1;
    return slot;
  }

  bool leave() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  // A number the slot cannot hold: the number's text is worth showing only
  // when the slot takes numbers at all.
  bool refuseNumber(const Slot& slot, std::string_view text) {
    const bool numeric =
        std::holds_alternative<std::int64_t*>(slot.target_) || std::holds_alternative<double*>(slot.target_);
    return mismatch(numeric ? "number " + ::base::text::shortened(text) : std::string("number"), slot);
  }

  bool mismatch(std::string_view value, const Slot& slot) {
    std::string message = "json: cannot unmarshal ";
    message += value;
    if (frames_.empty()) {
      message += " into value";
    } else {
      message += " into field \"";
      appendPath(message);
      message += '"';
    }
    message += " of type ";
    message += std::visit(TypeName{}, slot.target_);
    error_.emplace(std::move(message));
    return false;
  }

  // Keys joined by '.', array elements as [index]: "rows[2].id".
  void appendPath(std::string& out) const {
    bool first = true;
    for (const Frame& frame : frames_) {
      if (frame.object) {
        if (!first) out += '.';
        out += frame.key;
      } else {
        out += '[';
        out += std::to_string(frame.count - 1);
        out += ']';
      }
      first = false;
    }
  }

  std::vector<Frame> frames_;
  std::optional<Slot> next_;  // the slot of the next value inside an object, or of the root
  std::size_t skipped_ = 0;   // depth inside a container that no slot takes
  bool quoteStrings_;
  std::optional<Error> error_;
};

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape that starts at `at` (its backslash), or -1
// when no complete escape stands there.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every \u escape of a surrogate that is not half of a pair
// written as \ufffd, which has the same length, so that an error's line and
// column still point into the text as received; nullopt when there is none.
// Writers that cut a string between the halves of a pair (JavaScript's and
// Python's among them) emit such escapes, and the parser refuses them
// outright: like a stray byte, one should cost that character, not the whole
// record. Escapes are taken from left to right, each backslash with the
// character after it, as the parser reads them inside a string; outside a
// string a backslash stops the parser before anything after it matters.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const int unit = escapedUnit(text, at);
    if (unit < 0) {
      at += 2;  // "\\", "\"" and the like: the escaped character is not a backslash
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, at + 6))) {
      at += 12;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      if (!out) out.emplace(text);
      out->replace(at, 6, "\\ufffd");
    }
    at += 6;
  }
  return out;
}

Status read(std::string_view text, const Slot& slot, bool strict) {
  // The parser refuses bad UTF-8 outright; a stray byte in a string should
  // cost that character, not the whole record.
  std::string repaired;
  if (!text::isValidUtf8(text)) {
    repaired = text::toValidUtf8(text);
    text = repaired;
  }
  if (std::optional<std::string> replaced = withLoneSurrogatesReplaced(text)) {
    repaired = std::move(*replaced);
    text = repaired;
  }
  // A whole document is a file of the sidecar's own; the first value of a
  // text is what a peer answered.
  return Reader(slot, /*quoteStrings=*/strict).run(text, strict);
}

}  // namespace

Status readOne(std::string_view text, const Slot& slot) { return read(text, slot, true); }

Status readFirst(std::string_view text, const Slot& slot) { return read(text, slot, false); }

}  // namespace base::json
