/*
 * Reads, writes, classifies and trims UTF-8 text, and parses integers from it. The validity
 * checks, trimming and lower-casing of strings walk their input through decodeRune, which gives a
 * value and the number of bytes to advance, so malformed input still moves the walk forward. Code
 * point classes come from utf8proc, except white space, which is a fixed list. No function here
 * keeps state between calls, and those that return a view point into the caller's bytes, which
 * must outlive it.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <charconv>

namespace base::text {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

utf8proc_category_t category(char32_t r) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace

Rune decodeRune(std::string_view s, std::size_t at) {
  // Bytes are compared as unsigned, since a plain char may be signed and would make values from
  // 0x80 up negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const std::size_t left = s.size() - at;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune invalid{kReplacement, 1};
  // C0 and C1 could only encode values below 0x80, which already have a one-byte form.
  if (b0 < 0xC2 || b0 > 0xF4) return invalid;  // continuation, overlong lead or out of range
  if (b0 < 0xE0) {
    if (left < 2 || !isContinuation(byte(1))) return invalid;
    // C3 A9 gives 0x03 << 6 | 0x29, which is U+00E9.
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    if (left < 3) return invalid;
    const unsigned char b1 = byte(1);
    // E0 needs A0..BF (no overlongs); ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !isContinuation(byte(2))) return invalid;
    // E2 82 AC gives 0x2 << 12 | 0x02 << 6 | 0x2C, which is U+20AC.
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
  }
  if (left < 4) return invalid;
  const unsigned char b1 = byte(1);
  // F0 needs 90..BF (no overlongs); F4 needs 80..8F (nothing above U+10FFFF).
  const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
  if (b1 < lo || b1 > hi || !isContinuation(byte(2)) || !isContinuation(byte(3))) return invalid;
  return {
      static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
      4};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+FFFD takes this branch and becomes EF BF BD.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    // The size tells a bad byte from a U+FFFD really present in the text, which decodes with the
    // same value but takes three bytes.
    if (r.value == kReplacement && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  // Only a first estimate: each invalid byte grows to three bytes in the output.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.value == kReplacement && r.size == 1) {
      appendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isLetter(char32_t r) {
  switch (category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isDigit(char32_t r) { return category(r) == UTF8PROC_CATEGORY_ND; }

bool isPrint(char32_t r) {
  // The ASCII space has category Zs, which the switch below refuses, so it must be let through
  // first.
  if (r == U' ') return true;
  switch (category(r)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= U'A' && r <= U'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = decodeRune(s, begin);
    if (!isSpace(r.value)) break;
    begin += r.size;
  }
  // If the first loop consumed everything, begin equals end here and the result is empty.
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three
    // continuation bytes before a lead byte.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && isContinuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const Rune r = decodeRune(s, start);
    // The sequence found must end exactly at end. For a trailing U+3000 (E3 80 80), start moves
    // back two bytes, the size is 3 and all three are dropped.
    if (start + r.size != end) break;  // an invalid tail: not space
    if (!isSpace(r.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // The length can change: U+023A takes two bytes and its lower case U+2C65 three, so offsets
    // into s do not carry over to the result.
    appendRune(out, toLower(r.value));
    i += r.size;
  }
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string shortened(std::string_view s) { return shortened(s, kMaxQuoted); }

std::string shortened(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // s[cut] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. With maxBytes 4, "abc" followed by C3 A9 is cut at 3 and gives
  // "abc...". The dots come on top of maxBytes.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

std::string_view trimTrailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign, or a second one as in "+-5", is no number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // Parse the magnitude unsigned, so that the most negative value fits too.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars stops at the first non-digit, so "12x" is caught by the end check; a magnitude
  // beyond 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 is allowed
    // only with a minus. Subtracting from zero while unsigned wraps without signed overflow, and
    // the cast then gives INT64_MIN.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace base::text
