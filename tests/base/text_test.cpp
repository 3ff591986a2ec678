#include "base/text.h"

#include <gtest/gtest.h>

namespace base::text {
namespace {

TEST(Text, DecodeRuneTakesInvalidBytesOneAtATime) {
  const struct {
    std::string in;
    char32_t value;
    std::size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'é', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kReplacement, 3},  // a literal U+FFFD is valid
      {"\xff", kReplacement, 1},
      {"\x80", kReplacement, 1},              // lone continuation byte
      {"\xc0\x80", kReplacement, 1},          // overlong NUL
      {"\xe0\x80\xaf", kReplacement, 1},      // overlong '/'
      {"\xed\xa0\x80", kReplacement, 1},      // encoded surrogate
      {"\xf4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
      {"\xe2\x82", kReplacement, 1},          // truncated
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Text, ToValidUTF8ReplacesEachInvalidByte) {
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("a\xed\xa0\x80"));
  EXPECT_EQ(toValidUtf8("a\xed\xa0\x80z"), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(toValidUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trim("\u00a0\u2003\u3000porch\u2028\u0085"), "porch");
  EXPECT_EQ(trim("\u200bporch"), "\u200bporch");  // zero width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim("x\xe2\x80"), "x\xe2\x80");  // an invalid tail is kept
}

TEST(Text, ToLowerUsesTheSimpleMapping) {
  EXPECT_EQ(toLower("Person CAR"), "person car");
  EXPECT_EQ(toLower("ÄÖÜ ΣΑΣ İ"), "äöü σασ i");
  EXPECT_EQ(toLower("Straße"), "straße");  // no multi-character mappings
  EXPECT_EQ(toLower("A\xffZ"), "a\xef\xbf\xbdz");
}

// Text quoted in an error keeps its start and stays valid UTF-8.
TEST(Text, ShortenedKeepsTheStartAndWholeCharacters) {
  const std::string e = "\u00e9";  // 2 bytes
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", kMaxQuoted, ""},
      {std::string(kMaxQuoted, 'a'), kMaxQuoted, std::string(kMaxQuoted, 'a')},
      {std::string(kMaxQuoted + 1, 'a'), kMaxQuoted, std::string(kMaxQuoted, 'a') + "..."},
      {std::string(65535, 'r'), kMaxQuoted, std::string(kMaxQuoted, 'r') + "..."},
      {std::string(kMaxQuoted - 1, 'a') + e + "z", kMaxQuoted, std::string(kMaxQuoted - 1, 'a') + "..."},
      {"ab" + e + e, 4, "ab" + e + "..."},
      {"ab" + e + e, 3, "ab..."},
      {"ab\xff\xfe\xfd", 3, "ab\xff..."},  // an invalid byte counts as one character
      {std::string(5000, 'x'), kMaxErrorText, std::string(kMaxErrorText, 'x') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortened(c.in, c.max), c.want) << c.in.size() << " bytes, at most " << c.max;
    if (c.max == kMaxQuoted) {
      EXPECT_EQ(shortened(c.in), c.want);
    }
  }
}

TEST(Text, Classes) {
  EXPECT_TRUE(isLetter(U'a'));
  EXPECT_TRUE(isLetter(U'漢'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_TRUE(isDigit(U'7'));
  EXPECT_TRUE(isDigit(U'٣'));   // Arabic-Indic digit three
  EXPECT_FALSE(isDigit(U'²'));  // superscript two is No, not Nd
  EXPECT_FALSE(isDigit(U'Ⅻ'));  // roman numeral is Nl
  EXPECT_TRUE(isPrint(U' '));
  EXPECT_TRUE(isPrint(U'€'));
  EXPECT_FALSE(isPrint(0xA0));
  EXPECT_FALSE(isPrint(0x7F));
  EXPECT_FALSE(isPrint(0x200B));  // format character
  EXPECT_FALSE(isPrint(0x0378));  // unassigned
}

}  // namespace
}  // namespace base::text
