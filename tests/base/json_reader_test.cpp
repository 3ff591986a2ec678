#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace base::json {
namespace {

struct Binding {
  std::string name;
  std::int64_t version = 0;
};

struct Row {
  std::int64_t id = 0;
  std::string label;
  double confidence = 0;
  bool active = false;

  bool operator==(const Row&) const = default;
};

struct Record {
  Binding binding;
  std::string title;
  std::int64_t count = 0;
  double score = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::vector<Row> rows;
};

Slot rowSlot(Row& row) {
  return Slot::object([&row](std::string_view key) -> std::optional<Slot> {
    if (key == "id") return Slot::integer(row.id);
    if (key == "label") return Slot::text(row.label);
    if (key == "confidence") return Slot::number(row.confidence);
    if (key == "active") return Slot::boolean(row.active);
    return std::nullopt;
  });
}

Slot recordSlot(Record& r) {
  return Slot::object([&r](std::string_view key) -> std::optional<Slot> {
    if (key == "binding") {
      return Slot::object([&b = r.binding](std::string_view k) -> std::optional<Slot> {
        if (k == "name") return Slot::text(b.name);
        if (k == "version") return Slot::integer(b.version);
        return std::nullopt;
      });
    }
    if (key == "title") return Slot::text(r.title);
    if (key == "count") return Slot::integer(r.count);
    if (key == "score") return Slot::number(r.score);
    if (key == "enabled") return Slot::boolean(r.enabled);
    if (key == "tags") return Slot::arrayOf(r.tags, [](std::string& s) { return Slot::text(s); });
    if (key == "rows") return Slot::arrayOf(r.rows, rowSlot);
    return std::nullopt;
  });
}

// A record with every field away from its zero value.
Record filled() {
  return Record{{"cam", 3}, "old", 7, 0.5, true, {"t"}, {{1, "a", 0.25, true}, {2, "b", 0.75, false}}};
}

TEST(JsonReader, ReadsRecordAndSkipsUnknownKeys) {
  Record r;
  const auto status = readOne(R"( {
    "extra": {"deep": [1, {"x": [[], {}]}, "s"], "rows": 5},
    "binding": {"name": "front door", "version": 2, "more": [null, true]},
    "title": "T\u00e9st \"quoted\" \ud83d\ude00",
    "Title": "case differs",
    "count": -12,
    "score": 0.87,
    "enabled": true,
    "tags": ["a", "b"],
    "rows": [
      {"id": 1, "label": "person", "confidence": 0.9, "active": true, "box": [1, 2, 3, 4]},
      {"id": 2, "unknown": {"id": 99}, "label": "car"}
    ],
    "count": 42,
    "list": [[1, 2], {"count": 1}]
  } )",
                              recordSlot(r));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(r.binding.name, "front door");
  EXPECT_EQ(r.binding.version, 2);
  EXPECT_EQ(r.title, "T\u00e9st \"quoted\" \U0001F600");
  EXPECT_EQ(r.count, 42);  // the later of two duplicates
  EXPECT_EQ(r.score, 0.87);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.rows, (std::vector<Row>{{1, "person", 0.9, true}, {2, "car", 0, false}}));
}

TEST(JsonReader, NullAndAbsentKeysLeaveFields) {
  for (
      const char* text : {
          R"({"binding":null,"title":null,"count":null,"score":null,"enabled":null,"tags":null,"rows":null})",
          R"({"binding":{"name":null,"version":null}})",
          "{}",
          "null",
          " null ",
      }) {
    Record r = filled();
    const auto status = readOne(text, recordSlot(r));
    ASSERT_TRUE(status.has_value()) << text << ": " << status.error().message();
    const Record want = filled();
    EXPECT_EQ(r.binding.name, want.binding.name) << text;
    EXPECT_EQ(r.binding.version, want.binding.version) << text;
    EXPECT_EQ(r.title, want.title) << text;
    EXPECT_EQ(r.count, want.count) << text;
    EXPECT_EQ(r.score, want.score) << text;
    EXPECT_EQ(r.enabled, want.enabled) << text;
    EXPECT_EQ(r.tags, want.tags) << text;
    EXPECT_EQ(r.rows, want.rows) << text;
  }
}

TEST(JsonReader, ArrayReplacesContentsAndNullElementIsZeroRow) {
  Record r = filled();
  ASSERT_TRUE(readOne(R"({"rows":[null,{"id":5,"label":null},null],"tags":[]})", recordSlot(r)));
  EXPECT_EQ(r.rows, (std::vector<Row>{{}, {5, "", 0, false}, {}}));
  EXPECT_TRUE(r.tags.empty());
}

// A value equal to the field's initial one and a null or absent key leave the
// same field; the presence mark tells them apart, for every kind of value.
TEST(JsonReader, PresenceMarksEveryValueButNull) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {R"({"v":""})", true},    {R"({"v":0})", true},  {R"({"v":-1})", true},       {R"({"v":0.0})", true},
      {R"({"v":false})", true}, {R"({"v":{}})", true}, {R"({"v":[]})", true},       {R"({"v":null})", false},
      {R"({"w":1})", false},    {"{}", false},         {R"({"x":{"v":1}})", false},
  };
  const auto kinds = {"text", "integer", "number", "boolean", "object", "array"};
  for (const auto& c : cases) {
    for (const std::string_view kind : kinds) {
      std::string text;
      std::int64_t integer = 0;
      double number = 0;
      bool boolean = false;
      std::vector<std::string> array;
      bool present = false;
      const auto slotOf = [&]() -> Slot {
        if (kind == "text") return Slot::text(text);
        if (kind == "integer") return Slot::integer(integer);
        if (kind == "number") return Slot::number(number);
        if (kind == "boolean") return Slot::boolean(boolean);
        if (kind == "object") return Slot::object([](std::string_view) { return std::nullopt; });
        return Slot::arrayOf(array, [](std::string& s) { return Slot::text(s); });
      };
      const Slot root = Slot::object([&](std::string_view key) -> std::optional<Slot> {
        if (key == "v") return slotOf().withPresence(present);
        return std::nullopt;
      });
      // A value of another kind fails to read; only the matching ones count.
      if (!readOne(c.text, root)) continue;
      EXPECT_EQ(present, c.want) << c.text << " into " << kind;
    }
  }
  // An array element: a null one is appended but not marked.
  std::vector<Row> rows;
  std::deque<bool> flags;
  ASSERT_TRUE(readOne("[null,{}]", Slot::arrayOf(rows, [&flags](Row& row) {
                        return rowSlot(row).withPresence(flags.emplace_back(false));
                      })));
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::vector<bool>(flags.begin(), flags.end()), (std::vector<bool>{false, true}));
}

TEST(JsonReader, IntegerAndFloatRanges) {
  const struct {
    std::string_view text;
    std::int64_t count;
    double score;
  } ok[] = {
      {R"({"count":-9223372036854775808})", std::numeric_limits<std::int64_t>::min(), 0},
      {R"({"count":9223372036854775807})", std::numeric_limits<std::int64_t>::max(), 0},
      {R"({"count":-0})", 0, 0},
      {R"({"score":18446744073709551615})", 0, 18446744073709551615.0},
      {R"({"score":18446744073709551616})", 0, 18446744073709551616.0},
      {R"({"score":-9223372036854775809})", 0, -9223372036854775809.0},
      {R"({"score":3})", 0, 3},
      {R"({"score":-3})", 0, -3},
      {R"({"score":1.7976931348623157e308})", 0, std::numeric_limits<double>::max()},
      {R"({"score":1e-400})", 0, 0},
  };
  for (const auto& c : ok) {
    Record r;
    const auto status = readOne(c.text, recordSlot(r));
    ASSERT_TRUE(status.has_value()) << c.text << ": " << status.error().message();
    EXPECT_EQ(r.count, c.count) << c.text;
    EXPECT_EQ(r.score, c.score) << c.text;
  }
}

TEST(JsonReader, WrongTypesNameTheField) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"title":5})", R"(json: cannot unmarshal number into field "title" of type string)"},
      {R"({"title":true})", R"(json: cannot unmarshal bool into field "title" of type string)"},
      {R"({"count":"5"})", R"(json: cannot unmarshal string into field "count" of type int64)"},
      {R"({"count":{}})", R"(json: cannot unmarshal object into field "count" of type int64)"},
      {R"({"count":[1]})", R"(json: cannot unmarshal array into field "count" of type int64)"},
      {R"({"score":"0.5"})", R"(json: cannot unmarshal string into field "score" of type float64)"},
      {R"({"enabled":1})", R"(json: cannot unmarshal number into field "enabled" of type bool)"},
      {R"({"enabled":"true"})", R"(json: cannot unmarshal string into field "enabled" of type bool)"},
      {R"({"binding":[]})", R"(json: cannot unmarshal array into field "binding" of type object)"},
      {R"({"binding":"x"})", R"(json: cannot unmarshal string into field "binding" of type object)"},
      {R"({"rows":{}})", R"(json: cannot unmarshal object into field "rows" of type array)"},
      {R"({"binding":{"version":1.5}})",
       R"(json: cannot unmarshal number 1.5 into field "binding.version" of type int64)"},
      {R"({"rows":[{"id":1},{},{"label":3}]})",
       R"(json: cannot unmarshal number into field "rows[2].label" of type string)"},
      {R"({"rows":[{"id":1},7]})", R"(json: cannot unmarshal number into field "rows[1]" of type object)"},
      {R"({"tags":["a",{"b":1}]})", R"(json: cannot unmarshal object into field "tags[1]" of type string)"},
      // Integers: no fraction, no exponent, nothing beyond 64 bits.
      {R"({"count":1.0})", R"(json: cannot unmarshal number 1.0 into field "count" of type int64)"},
      {R"({"count":1e3})", R"(json: cannot unmarshal number 1e3 into field "count" of type int64)"},
      {R"({"count":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "count" of type int64)"},
      {R"({"count":-9223372036854775809})",
       R"(json: cannot unmarshal number -9223372036854775809 into field "count" of type int64)"},
      {R"({"count":123456789012345678901234567890})",
       R"(json: cannot unmarshal number 123456789012345678901234567890 into field "count" of type int64)"},
      {R"({"rows":[{"id":1e400}]})",
       R"(json: cannot unmarshal number 1e400 into field "rows[0].id" of type int64)"},
      // Floats: nothing beyond the range of double.
      {R"({"score":1e400})", R"(json: cannot unmarshal number 1e400 into field "score" of type float64)"},
      {R"({"rows":[{"confidence":-1e400}]})",
       R"(json: cannot unmarshal number -1e400 into field "rows[0].confidence" of type float64)"},
      {R"({"title":1e400})", R"(json: cannot unmarshal number into field "title" of type string)"},
      // The root.
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"12", "json: cannot unmarshal number into value of type object"},
  };
  for (const auto& c : cases) {
    Record r;
    const auto status = readOne(c.text, recordSlot(r));
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().message(), c.message) << c.text;
    EXPECT_EQ(status.error().kind(), ErrorKind::kGeneric);
  }

  std::int64_t n = 5;
  const auto status = readOne(R"("x")", Slot::integer(n));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "json: cannot unmarshal string into value of type int64");
  EXPECT_EQ(n, 5);
}

TEST(JsonReader, ParserErrors) {
  std::int64_t n = 0;
  auto status = readOne("", Slot::integer(n));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
            "input; expected '[', '{', or a literal");

  Record r;
  status = readOne(R"({"other":[1e400],"count":1})", recordSlot(r));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "number overflow parsing '1e400'");

  for (const char* text :
       {"", " \n\t ", "{", R"({"count":})", R"({"count":1,})", "[1 2]", "nul", "{'a':1}"}) {
    for (const auto read : {readOne, readFirst}) {
      status = read(text, recordSlot(r));
      ASSERT_FALSE(status.has_value()) << testing::PrintToString(text);
      EXPECT_EQ(status.error().message().find("[json.exception"), std::string::npos)
          << status.error().message();
    }
  }
}

// Errors quote the start of the offending input only, so that one answer cut
// off in a long value gives a readable line, not megabytes.
TEST(JsonReader, ErrorsQuoteOnlyTheStartOfALongToken) {
  const std::string longText(1 << 20, 'x');
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"title":")" + longText,
       "parse error at line 1, column 1048587: syntax error while parsing value - invalid string: missing "
       "closing quote; last read: '\"" +
           std::string(63, 'x') + "...'"},
      {R"({"other":1)" + std::string(1 << 20, '0') + "e400}",
       "number overflow parsing '1" + std::string(63, '0') + "...'"},
      {R"({"count":1)" + std::string(1 << 20, '0') + "}",
       "json: cannot unmarshal number 1" + std::string(63, '0') + "... into field \"count\" of type int64"},
      // Cut before a multi-byte character rather than inside it.
      {R"({"title":")" + std::string(62, 'x') + "\u00e9" + longText,
       "parse error at line 1, column 1048651: syntax error while parsing value - invalid string: missing "
       "closing quote; last read: '\"" +
           std::string(62, 'x') + "...'"},
  };
  for (const auto& c : cases) {
    Record r;
    const auto status = readOne(c.text, recordSlot(r));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST(JsonReader, TrailingTextFailsOnlyReadOne) {
  for (const char* text : {"[] trailing garbage", R"({"count":1} {"count":2})", "{}}"}) {
    Record r;
    std::vector<Row> rows;
    const Slot slot = std::string_view(text).starts_with('[') ? Slot::arrayOf(rows, rowSlot) : recordSlot(r);
    const auto one = readOne(text, slot);
    EXPECT_FALSE(one.has_value()) << text;
    const auto first = readFirst(text, slot);
    EXPECT_TRUE(first.has_value()) << text << ": " << first.error().message();
  }
  Record r;
  ASSERT_TRUE(readFirst(R"( {"count":1} {"count":2})", recordSlot(r)));
  EXPECT_EQ(r.count, 1);
  ASSERT_TRUE(readOne("{\"count\":3}\r\n\t ", recordSlot(r)));
  EXPECT_EQ(r.count, 3);
}

TEST(JsonReader, InvalidUTF8ReadsAsReplacement) {
  Record r;
  const auto status = readOne(
      "{\"title\":\"a\xff"
      "b\xed\xa0\x80\",\"tags\":[\"\xe2\x82\"],"
      "\"t\xffitle\":\"skipped\"}",
      recordSlot(r));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(r.title, "a\uFFFDb\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"\uFFFD\uFFFD"}));
}

// A surrogate escape that is not half of a pair costs that character, as a
// stray byte does; a pair, and escaped backslashes before a "u", stay as they
// are. The replacement keeps the text's length, so errors after it still
// point at the right column.
TEST(JsonReader, LoneSurrogateEscapesReadAsReplacement) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},       {R"("\udc00")", "\uFFFD"},
      {R"("\uDBFF\u0041")", "\uFFFDA"},    {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"}, {R"("\\ud800")", R"(\ud800)"},
      {R"("\\\ud800")", "\\\uFFFD"},       {R"("x\ud800)", nullptr},  // cut short: still a parse error
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    std::string got;
    const auto status = readOne(json, Slot::text(got));
    if (want == nullptr) {
      ASSERT_FALSE(status.has_value());
      continue;
    }
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(got, want);
  }
  // In a key, too, and an error after it reads as for the text with the
  // replacement written out: the same line and column.
  Record r;
  const auto status = readOne(R"({"t\ud800":"x","title":"y",)", recordSlot(r));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(r.title, "y");
  Record same;
  const auto want = readOne(R"({"t\ufffd":"x","title":"y",)", recordSlot(same));
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(status.error().message(), want.error().message());
  EXPECT_NE(want.error().message().find("column 28"), std::string::npos) << want.error().message();
}

// Fields read after a long skipped value must not keep that value's buffer:
// a page of rows with large unknown fields would otherwise hold one such
// buffer per row for as long as the rows live.
TEST(JsonReader, ShortFieldsDoNotKeepALongBuffer) {
  const std::string big(64 * 1024, 'x');
  std::string text = "[";
  for (int i = 0; i < 3; ++i) {
    if (i > 0) text += ',';
    text += R"({"snapshot":")" + big + R"(","label":"person","id":1})";
  }
  text += ']';
  std::vector<Row> rows;
  const auto status = readOne(text, Slot::arrayOf(rows, rowSlot));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_EQ(rows.size(), 3u);
  for (const Row& row : rows) {
    EXPECT_EQ(row.label, "person");
    EXPECT_LT(row.label.capacity(), 1024u);
  }
}

TEST(JsonReader, DeepNestingIsSafe) {
  constexpr int depth = 100000;
  const std::string open(depth, '['), close(depth, ']');
  std::string objects;
  for (int i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(depth, '}');

  // Under a key no field takes, any depth is skipped.
  for (const std::string& skipped : {open + close, objects}) {
    Record r;
    const auto status = readOne(R"({"other":)" + skipped + R"(,"count":7})", recordSlot(r));
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(r.count, 7);
  }

  // Unterminated, at the root and under a skipped key: an error, not a crash.
  for (const std::string& text : {open, R"({"other":)" + open, R"({"rows":[)" + open}) {
    Record r;
    EXPECT_FALSE(readOne(text, recordSlot(r)).has_value());
    EXPECT_FALSE(readFirst(text, recordSlot(r)).has_value());
  }
}

}  // namespace
}  // namespace base::json
