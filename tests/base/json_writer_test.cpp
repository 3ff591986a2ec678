#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base::json {
namespace {

using namespace std::string_view_literals;

struct StringCase {
  std::string_view in;
  std::string_view out;  // without the quotes
};

TEST(JsonWriter, EscapesStrings) {
  const StringCase cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"say \"hi\"", R"(say \"hi\")"},
      {"back\\slash", R"(back\\slash)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\0"sv, R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"\x0b", R"(\u000b)"},
      {"a<b>c&d", R"(a\u003cb\u003ec\u0026d)"},
      {"line\u2028para\u2029", R"(line\u2028para\u2029)"},
      {"/ and \x7f stay", "/ and \x7f stay"},
      {"caf\u00e9 \u20ac \U0001F600", "caf\u00e9 \u20ac \U0001F600"},
      {"\uFFFD", "\uFFFD"},
      // Bytes that are not UTF-8: one replacement each.
      {"\xff", R"(\ufffd)"},
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"x\xe2\x82"
       "y",
       R"(x\ufffd\ufffdy)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xc0\x80", R"(\ufffd\ufffd)"},
      {"\x80<", R"(\ufffd\u003c)"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    appendString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + std::string(c.out) + "\"") << "input: " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriter, WritesDoublesShortestAndPlainInMidRange) {
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {0.87, "0.87"},
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1.2345e-6, "0.0000012345"},
      {9.99e-7, "9.99e-7"},
      {5e-7, "5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {-1e100, "-1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.value(c.in);
    auto text = std::move(w).finish();
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.out);
    double back = 1;
    std::from_chars(text->data(), text->data() + text->size(), back);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(c.in))
        << *text << " does not read back";
  }
}

TEST(JsonWriter, RefusesNaNAndInfinities) {
  const struct {
    double in;
    std::string_view message;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.beginObject().key("x").value(c.in).key("y").value(1).endObject();
    auto text = std::move(w).finish();
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().message(), c.message);
    EXPECT_EQ(text.error().kind(), ErrorKind::kGeneric);
  }

  Writer w;
  w.beginArray().value(-std::numeric_limits<double>::infinity()).value(std::nan("")).endArray();
  auto text = std::move(w).finish();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "json: unsupported value: -Inf");
}

TEST(JsonWriter, SeparatesNestedContainers) {
  Writer w;
  w.beginObject()
      .key("a")
      .value(1)
      .key("list")
      .beginArray()
      .value(true)
      .value(false)
      .null()
      .value("s")
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .beginObject()
      .key("k")
      .value(2.5)
      .key("j")
      .beginArray()
      .value(0)
      .value(1)
      .endArray()
      .endObject()
      .endArray()
      .key("<o>")
      .beginObject()
      .key("d")
      .value("x")
      .endObject()
      .key("min")
      .value(std::numeric_limits<std::int64_t>::min())
      .key("max")
      .value(std::numeric_limits<std::int64_t>::max())
      .endObject();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":1,"list":[true,false,null,"s",{},[],{"k":2.5,"j":[0,1]}],)"
                   R"("\u003co\u003e":{"d":"x"},"min":-9223372036854775808,"max":9223372036854775807})");
}

TEST(JsonWriter, SeparatesTopLevelArrayOfObjects) {
  Writer w;
  w.beginArray();
  for (int i = 0; i < 3; ++i) w.beginObject().key("i").value(i).endObject();
  w.endArray();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"i":0},{"i":1},{"i":2}])");
}

}  // namespace
}  // namespace base::json
