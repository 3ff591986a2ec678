#include "base/url.h"

#include <curl/curl.h>

#include <algorithm>

namespace base {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The high half comes first: 0x2F gives "%2F". The byte must be unsigned, since a negative char
// would index outside kHex.
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Compares ASCII ranges directly, so the answer does not vary with the locale, and bytes of 0x80
// and above are always escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// -1 marks a character that is no digit; queryUnescape tests both halves for it before combining
// them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component; nullopt when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so it
      // fails; in "a%41" index 3 is still inside.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" this is 4 << 4 | 1 = 0x41, the letter "A".
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skips the two digits; the loop's own step then passes the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The URL text with the password of its user information, if it has one,
// and its whole query, if it has one, replaced by "***". Works on text that
// may not parse, so error messages about such text leak no password or key
// either.
std::string redactText(std::string_view text) {
  std::string out(text);
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return out;
  const auto authStart = schemeEnd + 3;
  auto authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = text.size();
  const auto at = text.substr(0, authEnd).rfind('@');
  if (at != std::string_view::npos && at >= authStart) {
    if (const auto colon = text.substr(0, at).find(':', authStart); colon != std::string_view::npos) {
      out = std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
    }
  }
  if (const auto question = out.find('?'); question != std::string::npos) {
    const auto hash = out.find('#', question);
    const auto end = hash == std::string::npos ? out.size() : hash;
    if (end > question + 1) out.replace(question + 1, end - question - 1, "***");
  }
  return out;
}

// Whether parseQuery keeps `pair`: it has no ";" and its name and value
// decode.
bool pairDecodes(std::string_view pair) {
  if (pair.find(';') != std::string_view::npos) return false;
  const auto eq = pair.find('=');
  return queryUnescape(pair.substr(0, eq)).has_value() &&
         (eq == std::string_view::npos || queryUnescape(pair.substr(eq + 1)).has_value());
}

// `pair` with its value shown as "***" when its name is in `hidden`, and
// "***" whole when it does not decode: such a pair travels in the URL as it
// was written, and what it holds is not known.
std::string redactPair(std::string_view pair, const std::vector<std::string>& hidden) {
  if (pair.empty()) return {};
  if (!pairDecodes(pair)) return "***";
  const auto eq = pair.find('=');
  if (std::ranges::find(hidden, *queryUnescape(pair.substr(0, eq))) == hidden.end()) return std::string(pair);
  if (eq == std::string_view::npos) return "***";
  return std::string(pair.substr(0, eq + 1)) + "***";
}

std::string redactQuery(std::string_view query, const std::vector<std::string>& hidden) {
  std::string out;
  out.reserve(query.size());
  for (bool first = true;; first = false) {
    const auto amp = query.find('&');
    if (!first) out.push_back('&');
    out.append(redactPair(query.substr(0, amp), hidden));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

void Url::Deleter::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

Result<Url> Url::parse(std::string_view text) {
  Handle h(curl_url());
  if (!h) return fail("parse: out of memory");
  // libcurl wants a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    std::string message = "parse \"";
    message.append(redactText(text)).append("\": ").append(curl_url_strerror(rc));
    return fail(std::move(message));
  }
  return Url(std::move(h));
}

// Duplicates the handle, so that an edit of the copy does not reach the original; setEscapedPart
// and redacted rely on this.
Url::Url(const Url& other) : h_(curl_url_dup(other.h_.get())) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) h_.reset(curl_url_dup(other.h_.get()));
  return *this;
}

std::optional<std::string> Url::get(int part) const {
  char* value = nullptr;
  if (curl_url_get(h_.get(), static_cast<CURLUPart>(part), &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  // libcurl allocated the text, so it must be released with curl_free once copied.
  curl_free(value);
  return out;
}

Status Url::set(int part, std::optional<std::string_view> v) {
  std::optional<std::string> copy;
  // Stays empty for nullopt; the null pointer then passed makes libcurl clear the part.
  if (v) copy.emplace(*v);
  const CURLUcode rc =
      curl_url_set(h_.get(), static_cast<CURLUPart>(part), copy ? copy->c_str() : nullptr, 0);
  if (rc != CURLUE_OK) return fail(std::string("set url part: ") + curl_url_strerror(rc));
  return {};
}

std::optional<std::string> Url::scheme() const { return get(CURLUPART_SCHEME); }
std::optional<std::string> Url::user() const { return get(CURLUPART_USER); }
std::optional<std::string> Url::password() const { return get(CURLUPART_PASSWORD); }
std::optional<std::string> Url::host() const { return get(CURLUPART_HOST); }
std::optional<std::string> Url::port() const { return get(CURLUPART_PORT); }
std::optional<std::string> Url::path() const { return get(CURLUPART_PATH); }
std::optional<std::string> Url::query() const { return get(CURLUPART_QUERY); }
std::optional<std::string> Url::fragment() const { return get(CURLUPART_FRAGMENT); }

Status Url::setScheme(std::optional<std::string_view> v) { return set(CURLUPART_SCHEME, v); }
Status Url::setUser(std::optional<std::string_view> v) { return set(CURLUPART_USER, v); }
Status Url::setPassword(std::optional<std::string_view> v) { return set(CURLUPART_PASSWORD, v); }
Status Url::setHost(std::optional<std::string_view> v) { return set(CURLUPART_HOST, v); }
Status Url::setPort(std::optional<std::string_view> v) { return set(CURLUPART_PORT, v); }
Status Url::setPath(std::optional<std::string_view> v) { return setEscapedPart(CURLUPART_PATH, v); }
Status Url::setQuery(std::optional<std::string_view> v) { return setEscapedPart(CURLUPART_QUERY, v); }
Status Url::setFragment(std::optional<std::string_view> v) { return setEscapedPart(CURLUPART_FRAGMENT, v); }

// libcurl lower-cases the hexadecimal digits of the escapes in a path, query
// or fragment set on its own ("%2F" becomes "%2f"), but keeps a whole URL as
// written. So these parts are replaced by writing the URL out with the new
// part and parsing it again.
Status Url::setEscapedPart(int part, std::optional<std::string_view> v) {
  std::optional<std::string> path = this->path();
  std::optional<std::string> query = this->query();
  std::optional<std::string> fragment = this->fragment();
  std::optional<std::string>& target = part == CURLUPART_PATH    ? path
                                       : part == CURLUPART_QUERY ? query
                                                                 : fragment;
  target = v ? std::optional<std::string>(*v) : std::nullopt;

  HAM_ASSIGN_OR_RETURN(std::string text, origin());
  if (!path || !path->starts_with('/')) text.push_back('/');
  if (path) text.append(*path);
  if (query) text.append("?").append(*query);
  if (fragment) text.append("#").append(*fragment);

  auto parsed = parse(text);
  if (!parsed) return fail("set url part: " + parsed.error().message());
  h_ = std::move(parsed->h_);
  return {};
}

Result<std::string> Url::origin() const {
  // "/" as the path, no query, no fragment. None of these holds an escape,
  // so setting them through libcurl is safe.
  Url bare(*this);
  HAM_RETURN_IF_ERROR(bare.set(CURLUPART_PATH, "/"));
  HAM_RETURN_IF_ERROR(bare.set(CURLUPART_QUERY, std::nullopt));
  HAM_RETURN_IF_ERROR(bare.set(CURLUPART_FRAGMENT, std::nullopt));
  std::string text = bare.text();
  if (text.ends_with('/')) text.pop_back();
  return text;
}

std::string Url::text() const { return get(CURLUPART_URL).value_or(std::string()); }

std::string Url::redacted(const std::vector<std::string>& hiddenQueryNames) const {
  const bool hasPassword = password().has_value();
  const std::optional<std::string> q = hiddenQueryNames.empty() ? std::nullopt : query();
  if (!hasPassword && !q) return text();
  Url copy(*this);
  if (hasPassword && !copy.setPassword("***")) return redactText(text());
  if (q && !copy.setQuery(redactQuery(*q, hiddenQueryNames))) return redactText(text());
  return copy.text();
}

QueryValues parseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, which would keep the query whole and
    // loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" gives "a" the value "b=c", and a bare "a" gets an empty
    // value.
    const auto eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    values[std::move(*name)].push_back(std::move(*value));
  }
  return values;
}

// A name with an empty list adds nothing, so it does not come back from parseQuery.
std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string escapedName = queryEscape(name);
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out.append(escapedName).push_back('=');
      out.append(queryEscape(value));
    }
  }
  return out;
}

// A literal "+" becomes "%2B", which keeps it apart from a space: "a+b c" gives "a%2Bb+c", and
// parseQuery restores it.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Takes raw text, not escaped text: "a/b" gives "a%2Fb", but "a%2Fb" would give "a%252Fb".
std::string pathEscape(std::string_view s) {
  // As they stand these two are dot segments, which every URL parser (libcurl
  // included) resolves away, so the segment would vanish or climb a level.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace base
