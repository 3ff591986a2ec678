// Log values on arbitrary bytes. Whatever the value, the log line stays one
// line that splits on spaces: the output is valid UTF-8 made of printable
// characters only (no raw control, no raw line break). A bare value is the
// input itself, not empty, without a space of any kind, '=' or '"'. A quoted
// value read back by the reader below (the escapes the logger writes:
// \" \\ \a \b \f \n \r \t \v, \xNN for a byte, \uNNNN and \UNNNNNNNN for a
// character) gives back the input byte for byte: \xNN stands for the byte
// itself, so even bytes that are not UTF-8 come back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/text.h"
#include "property.h"

namespace {

std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t v = 0;
  for (const char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the logger writes lower-case hex only
    }
  }
  return v;
}

// The text between the quotes with its escapes undone; a broken escape or a
// raw '"' inside is a violation.
std::string unquote(std::string_view quoted) {
  fuzz::require(quoted.size() >= 2 && quoted.back() == '"', "a quoted value ends with its quote",
                {{"out", quoted}});
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    fuzz::require(c != '"', "no raw quote inside a quoted value", {{"out", quoted}});
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    fuzz::require(i + 1 < body.size(), "no lone backslash at the end", {{"out", quoted}});
    const char e = body[++i];
    std::size_t digits = 0;
    switch (e) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        fuzz::violated("only the logger's escapes", {{"out", quoted}});
    }
    fuzz::require(i + digits < body.size(), "an escape has all its digits", {{"out", quoted}});
    const auto v = hexValue(body.substr(i + 1, digits));
    fuzz::require(v.has_value(), "escape digits are lower-case hex", {{"out", quoted}});
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      const bool scalar = *v < 0xD800 || (*v > 0xDFFF && *v <= 0x10FFFF);
      fuzz::require(scalar, "an escaped character is a Unicode scalar value", {{"out", quoted}});
      base::text::appendRune(out, static_cast<char32_t>(*v));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace text = base::text;
  const std::string_view value = fuzz::bytes(data, size);
  std::string out = "k=";  // what comes before the value in a line must stay as it was
  base::appendLogValue(out, value);
  fuzz::require(out.starts_with("k="), "the value is appended");
  const std::string_view written = std::string_view(out).substr(2);

  fuzz::require(text::isValidUtf8(written), "the value is valid UTF-8", {{"in", value}, {"out", written}});
  bool hasSpace = false;
  for (std::size_t i = 0; i < written.size();) {
    const auto r = text::decodeRune(written, i);
    fuzz::require(text::isPrint(r.value), "only printable characters", {{"in", value}, {"out", written}});
    hasSpace = hasSpace || text::isSpace(r.value);
    i += r.size;
  }

  if (written.starts_with('"')) {
    fuzz::require(unquote(written) == value, "a quoted value reads back as the input",
                  {{"in", value}, {"out", written}});
    return 0;
  }
  fuzz::require(written == value, "a bare value is the input", {{"in", value}, {"out", written}});
  fuzz::require(!written.empty(), "an empty value is quoted");
  fuzz::require(!hasSpace && written.find_first_of("=\"") == std::string_view::npos,
                "a bare value has no space, '=' or '\"'", {{"out", written}});
  return 0;
}
