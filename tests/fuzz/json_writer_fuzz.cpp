// The JSON writer on arbitrary values taken from the input: an int64 and a
// double from its first 16 bytes, then a key and a string from the rest (the
// next byte gives the key's length). Written as {"<key>":["<string>",n,x]}
// and read back by nlohmann: the text is valid UTF-8 without a raw control,
// '<', '>', '&', U+2028 or U+2029; key and string come back with each byte
// that is not UTF-8 as U+FFFD; the integer comes back the same, a finite
// double as the same value written plain or in exponent form by its
// magnitude. NaN and the infinities fail the whole text instead.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "property.h"

namespace {

void checkEscaped(const std::string& text) {
  fuzz::require(base::text::isValidUtf8(text), "the text is valid UTF-8", {{"text", text}});
  for (std::size_t i = 0; i < text.size();) {
    const auto r = base::text::decodeRune(text, i);
    const bool raw = r.value < 0x20 || r.value == '<' || r.value == '>' || r.value == '&' ||
                     r.value == 0x2028 || r.value == 0x2029;
    fuzz::require(!raw, "controls, <, >, & and U+2028/9 are escaped", {{"text", text}});
    i += r.size;
  }
}

void checkDoubleForm(double x, std::string_view written) {
  const double magnitude = std::fabs(x);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  const std::size_t e = written.find('e');
  fuzz::require(plain == (e == std::string_view::npos), "plain form exactly from 1e-6 to below 1e21",
                {{"number", written}});
  if (!plain) {
    const std::string_view exponent = written.substr(e + 1);
    fuzz::require(exponent.size() >= 2 && (exponent[0] == '+' || exponent[0] == '-') && exponent[1] != '0',
                  "a signed exponent without leading zeros", {{"number", written}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  const auto n = fuzz::take<std::int64_t>(in);
  const auto x = fuzz::take<double>(in);
  const auto keyLength = fuzz::take<std::uint8_t>(in);
  const std::string_view key = in.substr(0, std::min<std::size_t>(keyLength, in.size()));
  const std::string_view s = in.substr(key.size());

  base::json::Writer out;
  out.beginObject().key(key).beginArray().value(s).value(n).value(x).endArray().endObject();
  auto written = std::move(out).finish();
  if (!std::isfinite(x)) {
    fuzz::require(!written, "NaN and the infinities fail the text");
    return 0;
  }
  fuzz::require(written.has_value(), "finite values are written");
  const std::string& text = *written;
  checkEscaped(text);

  const auto doc = nlohmann::json::parse(text, nullptr, false);
  fuzz::require(!doc.is_discarded(), "the text is JSON", {{"text", text}});
  fuzz::require(doc.is_object() && doc.size() == 1, "one object with one key", {{"text", text}});
  const std::string& gotKey = doc.begin().key();
  const nlohmann::json& list = doc.begin().value();
  fuzz::require(gotKey == base::text::toValidUtf8(key), "the key reads back, bad bytes as U+FFFD",
                {{"key", key}, {"got", gotKey}});
  fuzz::require(list.is_array() && list.size() == 3, "one array of three values", {{"text", text}});
  fuzz::require(list[0].is_string() && list[0].get<std::string>() == base::text::toValidUtf8(s),
                "the string reads back, bad bytes as U+FFFD", {{"string", s}, {"text", text}});
  fuzz::require(list[1].is_number_integer() && list[1].get<std::int64_t>() == n, "the integer reads back",
                {{"text", text}});
  fuzz::require(list[2].is_number() && list[2].get<double>() == x, "the double reads back as the same value",
                {{"text", text}});

  // The number alone, to check its form.
  const std::string number = text.substr(text.rfind(',') + 1, text.size() - text.rfind(',') - 3);
  checkDoubleForm(x, number);
  return 0;
}
