#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/text.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendControl(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Plain notation where it stays short and exponent form outside, so that
// readers on the other side (Home Assistant templates, JavaScript) see the
// same text they would produce themselves. The digits are always the
// shortest that read back to `x`; the layout is done here because to_chars in
// fixed form spells out large values exactly (999999999999999868928 where
// 999999999999999900000 reads back the same).
void appendDouble(std::string& out, double x) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view s(buf, end);  // "-d.ddde-XX"
  const std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  std::string_view exponentDigits = s.substr(e + 2);

  const double magnitude = std::fabs(x);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // to_chars pads the exponent to two digits (5e-07).
    while (exponentDigits.size() > 1 && exponentDigits.front() == '0') exponentDigits.remove_prefix(1);
    out.append(s.substr(0, e + 2)).append(exponentDigits);
    return;
  }

  int exponent = 0;
  std::from_chars(exponentDigits.data(), exponentDigits.data() + exponentDigits.size(), exponent);
  if (s[e + 1] == '-') exponent = -exponent;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char buffer[24];  // at most 17 significant digits
  std::size_t count = 0;
  for (const char c : mantissa) {
    if (c != '.') buffer[count++] = c;
  }
  const std::string_view digits(buffer, count);

  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (static_cast<std::size_t>(point) >= count) {
    out.append(digits).append(static_cast<std::size_t>(point) - count, '0');
  } else {
    const auto split = static_cast<std::size_t>(point);
    out.append(digits.substr(0, split)).append(".").append(digits.substr(split));
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  // Runs of characters that need no escape are copied in one piece.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* escape = nullptr;
      switch (c) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '<':
          escape = "\\u003c";
          break;
        case '>':
          escape = "\\u003e";
          break;
        case '&':
          escape = "\\u0026";
          break;
        default:
          break;
      }
      if (escape == nullptr && c >= 0x20) {
        ++i;
        continue;
      }
      out.append(s.substr(run, i - run));
      if (escape != nullptr) {
        out += escape;
      } else {
        appendControl(out, c);
      }
      run = ++i;
      continue;
    }
    const text::Rune r = text::decodeRune(s, i);
    const bool invalid = r.value == text::kReplacement && r.size == 1;
    if (!invalid && r.value != 0x2028 && r.value != 0x2029) {
      i += r.size;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (invalid) {
      out += "\\ufffd";
    } else {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    }
    run = i += r.size;
  }
  out.append(s.substr(run));
  out += '"';
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

Writer& Writer::open(char bracket) {
  separate();
  out_ += bracket;
  first_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  out_ += bracket;
  first_.pop_back();
  return *this;
}

Writer& Writer::beginObject() { return open('{'); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('['); }
Writer& Writer::endArray() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  separate();
  appendString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::int64_t n) {
  separate();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::value(double x) {
  if (!std::isfinite(x)) {
    if (!error_) {
      error_.emplace(std::string("json: unsupported value: ") + (std::isnan(x) ? "NaN"
                                                                 : x > 0       ? "+Inf"
                                                                               : "-Inf"));
    }
    // The text is discarded with the error; null keeps it well-formed meanwhile.
    return null();
  }
  separate();
  appendDouble(out_, x);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Result<std::string> Writer::finish() && {
  if (error_) return fail(std::move(*error_));
  return std::move(out_);
}

}  // namespace base::json
