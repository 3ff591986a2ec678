// URLs: a parsed URL whose parts can be read and replaced (libcurl's URL
// parser underneath), and the query and path escaping used to build request
// URLs for the recorder.
//
// Parts are read and written in their escaped form, exactly as they stand in
// the URL text: a path prefix such as "/a%2Fb" stays one segment when it is
// edited and written back.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct Curl_URL;  // libcurl's CURLU

namespace base {

class Url {
 public:
  // Parses an absolute URL of a scheme libcurl knows (http, https, ...). A
  // failure names the input, with any password and any query in it shown as
  // "***".
  static Result<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url() = default;

  // Each part as it stands in the URL, or nullopt when the URL has none. The
  // path is at least "/"; the query comes without its "?", the fragment
  // without its "#", the host of an IPv6 address with its brackets.
  std::optional<std::string> scheme() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  std::optional<std::string> host() const;
  std::optional<std::string> port() const;
  std::optional<std::string> path() const;
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;

  // Each setter takes the part in escaped form; nullopt removes the part.
  Status setScheme(std::optional<std::string_view> v);
  Status setUser(std::optional<std::string_view> v);
  Status setPassword(std::optional<std::string_view> v);
  Status setHost(std::optional<std::string_view> v);
  Status setPort(std::optional<std::string_view> v);
  Status setPath(std::optional<std::string_view> v);
  Status setQuery(std::optional<std::string_view> v);
  Status setFragment(std::optional<std::string_view> v);

  // The whole URL as text.
  std::string text() const;
  // The text before the path: scheme, user information, host and port, as
  // the setters of the path, query and fragment start the URL they write
  // ("https://u:p@nvr.test:8443"). Appending a path, query and fragment in
  // escaped form to it gives a URL that parses as those setters would leave
  // it.
  Result<std::string> origin() const;
  // The text with the password, when there is one, shown as "***", and the
  // value of each query parameter named in `hiddenQueryNames` (a name as
  // parseQuery decodes it) as "***" after its "=", a pair that parseQuery
  // would drop as "***" whole: the form for error messages and logs. With no
  // names, the query is shown as it is.
  std::string redacted(const std::vector<std::string>& hiddenQueryNames = {}) const;

 private:
  struct Deleter {
    void operator()(Curl_URL* handle) const;
  };
  using Handle = std::unique_ptr<Curl_URL, Deleter>;
  explicit Url(Handle h) : h_(std::move(h)) {}

  std::optional<std::string> get(int part) const;
  Status set(int part, std::optional<std::string_view> v);
  Status setEscapedPart(int part, std::optional<std::string_view> v);

  Handle h_;
};

// Query parameters by name, names in ascending byte order, each name's values
// in the order they were given.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The parameters of a query string (without its "?"). "+" reads as a space and
// "%XX" as the byte XX. A pair that does not decode (a "%" not followed by two
// hexadecimal digits, or a ";" that some servers take as a separator) is
// dropped; so are empty pairs between "&"s.
QueryValues parseQuery(std::string_view query);

// The query string for `values`: names in ascending byte order, each value
// its own name=value pair, pairs joined by "&", names and values escaped by
// `queryEscape`.
std::string encodeQuery(const QueryValues& values);

// `s` escaped for a query component: ASCII letters, digits, "-", "_", ".",
// "~" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// `s` escaped to stand as one path segment: besides the unreserved characters
// only ":", "@", "&", "=", "+" and "$" stay; "/", "?", "%", ";", "," and every
// other byte become "%XX" (upper-case hex). The dot segments "." and ".."
// become "%2E" and "%2E%2E", so that they stay a segment of their own.
std::string pathEscape(std::string_view s);

}  // namespace base
