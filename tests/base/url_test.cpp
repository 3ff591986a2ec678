#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct ParseCase {
  const char* input;
  const char* text;  // written back
  const char* host;
  const char* port;  // "" for none
  const char* path;
  const char* query;  // "" for none
};

TEST(UrlParse, ReadsThePartsAndWritesTheSameURLBack) {
  const ParseCase cases[] = {
      {"http://example.com", "http://example.com/", "example.com", "", "/", ""},
      {"http://127.0.0.1:8080/nvr/", "http://127.0.0.1:8080/nvr/", "127.0.0.1", "8080", "/nvr/", ""},
      {"https://[::1]:8443/a/b?x=1&y=2", "https://[::1]:8443/a/b?x=1&y=2", "[::1]", "8443", "/a/b",
       "x=1&y=2"},
      // Escaped parts stay escaped: the encoded "/" is not a separator.
      {"http://h/a%2Fb/c%20d?q=a%26b", "http://h/a%2Fb/c%20d?q=a%26b", "h", "", "/a%2Fb/c%20d", "q=a%26b"},
      {"http://h?site=1", "http://h/?site=1", "h", "", "/", "site=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme().value_or(""), std::string(c.input).substr(0, std::string(c.input).find(':')));
    EXPECT_EQ(url->host().value_or(""), c.host);
    EXPECT_EQ(url->port().value_or(""), c.port);
    EXPECT_EQ(url->path().value_or(""), c.path);
    EXPECT_EQ(url->query().value_or(""), c.query);
    EXPECT_FALSE(url->fragment().has_value());
  }
}

TEST(UrlParse, ReadsUserInformationAndFragment) {
  auto url = Url::parse("https://alice:s%3Acret@nvr.local/x#part");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->user(), "alice");
  EXPECT_EQ(url->password(), "s%3Acret");
  EXPECT_EQ(url->fragment(), "part");
  EXPECT_EQ(url->redacted(), "https://alice:***@nvr.local/x#part");
  EXPECT_EQ(url->text(), "https://alice:s%3Acret@nvr.local/x#part");
}

TEST(UrlParse, FailureNamesTheInputWithoutItsPasswordOrQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "parse \"\": "},
      {"no scheme here", "parse \"no scheme here\": "},
      {"http://[::1/x", "parse \"http://[::1/x\": "},
      {"http://host:99999/", "parse \"http://host:99999/\": "},
      {"http://bob:secret@[::1/x", "parse \"http://bob:***@[::1/x\": "},
      {"http://[::1/x?key=secret#frag", "parse \"http://[::1/x?***#frag\": "},
      {"http://bob:secret@[::1?secret", "parse \"http://bob:***@[::1?***\": "},
      {"http://host:99999/?", "parse \"http://host:99999/?\": "},
  };
  for (const auto& [input, prefix] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message().rfind(prefix, 0), 0u) << url.error().message();
    EXPECT_GT(url.error().message().size(), std::string_view(prefix).size());
    EXPECT_EQ(url.error().message().find("secret"), std::string::npos);
  }
}

// The query parameters named as hidden show "***" for their values, as the
// password does; a pair that does not decode, whose name cannot be matched,
// is hidden whole; the others stay as they are written.
TEST(UrlRedacted, HidesThePasswordAndTheNamedQueryValues) {
  const std::vector<std::string> none;
  const std::vector<std::string> key = {"key"};
  const std::vector<std::string> two = {"key", "a b"};
  const struct {
    const char* url;
    const std::vector<std::string>& hidden;
    const char* want;
  } cases[] = {
      {"http://h/x?key=s3cret", none, "http://h/x?key=s3cret"},
      {"http://h/x?key=s3cret", key, "http://h/x?key=***"},
      {"http://u:pw@h/x?after_id=7&key=s3cret&limit=100", key,
       "http://u:***@h/x?after_id=7&key=***&limit=100"},
      {"http://h/x?key=1&key=2&keys=3", key, "http://h/x?key=***&key=***&keys=3"},
      {"http://h/x?k%65y=s3cret&a+b=c&a%20b=d", two, "http://h/x?k%65y=***&a+b=***&a%20b=***"},
      {"http://h/x?key", key, "http://h/x?***"},
      {"http://h/x?key=", key, "http://h/x?key=***"},
      {"http://h/x?from=1&bad=%zz&semi=a;b&&end", key, "http://h/x?from=1&***&***&&end"},
      {"http://h/x?from=1#key=frag", key, "http://h/x?from=1#key=frag"},
      {"http://h/x", key, "http://h/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->redacted(c.hidden), c.want);
  }
}

TEST(UrlEdit, SettersReplaceOrRemoveOnePartAndCopiesStayApart) {
  auto parsed = Url::parse("http://u:p@h:1/old?q=1#f");
  ASSERT_TRUE(parsed.has_value());
  Url url = *parsed;
  ASSERT_TRUE(url.setScheme("https"));
  ASSERT_TRUE(url.setHost("example.org"));
  ASSERT_TRUE(url.setPort("8443"));
  ASSERT_TRUE(url.setPath("/nvr/api/plugin/heartbeat"));
  ASSERT_TRUE(url.setQuery("a=1&b=%20"));
  ASSERT_TRUE(url.setFragment(std::nullopt));
  ASSERT_TRUE(url.setPassword(std::nullopt));
  ASSERT_TRUE(url.setUser("x"));
  EXPECT_EQ(url.text(), "https://x@example.org:8443/nvr/api/plugin/heartbeat?a=1&b=%20");
  ASSERT_TRUE(url.setQuery(std::nullopt));
  ASSERT_TRUE(url.setUser(std::nullopt));
  EXPECT_EQ(url.text(), "https://example.org:8443/nvr/api/plugin/heartbeat");
  // Escapes keep their upper-case hexadecimal digits.
  ASSERT_TRUE(url.setPath("/a%2Fb/c%3Fd"));
  ASSERT_TRUE(url.setQuery("k=%2F%C3%A9"));
  ASSERT_TRUE(url.setFragment("x%2Fy"));
  EXPECT_EQ(url.text(), "https://example.org:8443/a%2Fb/c%3Fd?k=%2F%C3%A9#x%2Fy");
  EXPECT_EQ(url.path(), "/a%2Fb/c%3Fd");
  EXPECT_FALSE(url.setPort("not a port").has_value());
  // The copy was taken before the edits.
  EXPECT_EQ(parsed->text(), "http://u:p@h:1/old?q=1#f");
  Url assigned = *parsed;
  assigned = url;
  EXPECT_EQ(assigned.text(), url.text());
}

TEST(ParseQuery, KeepsValuesInOrderAndDropsPairsThatDoNotDecode) {
  const std::pair<const char*, QueryValues> cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a+b=c+d&k=%41%2b%2F", {{"a b", {"c d"}}, {"k", {"A+/"}}}},
      {"flag&=v&x=", {{"flag", {""}}, {"", {"v"}}, {"x", {""}}}},
      {"&&site=1&", {{"site", {"1"}}}},
      {"bad=%zz&short=%4&end=%&name%=1&ok=1", {{"ok", {"1"}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
      {"u=%C3%BC&raw=\xff", {{"u", {"\xc3\xbc"}}, {"raw", {"\xff"}}}},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(parseQuery(query), want);
  }
}

TEST(EncodeQuery, SortsNamesByBytesAndEscapesEachComponent) {
  const QueryValues values = {
      {"source", {"front door"}}, {"order", {"asc"}},          {"after_id", {"42"}},
      {"Z", {"2", "1"}},          {"\xc3\xa9", {"a/b?c&d=e"}}, {"empty", {}},
  };
  EXPECT_EQ(encodeQuery(values), "Z=2&Z=1&after_id=42&order=asc&source=front+door&%C3%A9=a%2Fb%3Fc%26d%3De");
  EXPECT_EQ(encodeQuery({}), "");
  // What the parser reads, the writer writes back in order.
  EXPECT_EQ(encodeQuery(parseQuery("site=2&limit=100&cursor=ingest&site=1")),
            "cursor=ingest&limit=100&site=2&site=1");
}

TEST(Escape, QueryAndPathComponents) {
  struct Case {
    const char* in;
    const char* query;
    const char* path;
  };
  const Case cases[] = {
      {"driveway-1_cam.2~", "driveway-1_cam.2~", "driveway-1_cam.2~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"%#;,", "%25%23%3B%2C", "%25%23%3B%2C"},
      {"x:y@z&w=v+$", "x%3Ay%40z%26w%3Dv%2B%24", "x:y@z&w=v+$"},
      {"\xc3\xbc\x01\xff", "%C3%BC%01%FF", "%C3%BC%01%FF"},
      {"", "", ""},
      {".", ".", "%2E"},
      {"..", "..", "%2E%2E"},
      {"...", "...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.query);
    EXPECT_EQ(pathEscape(c.in), c.path);
  }
}

}  // namespace
}  // namespace base
