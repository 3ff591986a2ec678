// Unicode text helpers on UTF-8 strings. A byte that does not start a valid
// UTF-8 sequence (overlong forms and encoded surrogates included) reads as
// U+FFFD and is one byte long, so every input can be walked to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;    // kReplacement for an invalid byte
  std::size_t size;  // bytes taken: 1 to 4; 1 for an invalid byte
};

// The character starting at `at`; `at` must be inside `s`.
Rune decodeRune(std::string_view s, std::size_t at);
// Appends the UTF-8 form of `r` (a valid scalar value) to `out`.
void appendRune(std::string& out, char32_t r);

bool isValidUtf8(std::string_view s);
// `s` with every invalid byte replaced by U+FFFD, one replacement per byte.
std::string toValidUtf8(std::string_view s);

// Unicode White_Space.
bool isSpace(char32_t r);
// General category L* (letters).
bool isLetter(char32_t r);
// General category Nd (decimal digits).
bool isDigit(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);
// Simple (one-to-one) lower-case mapping.
char32_t toLower(char32_t r);

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);
// `s` with each character lower-cased by the simple mapping; invalid bytes
// become U+FFFD.
std::string toLower(std::string_view s);

// Input quoted in an error stays readable in one line: `s` when it has at
// most kMaxQuoted bytes, else its first bytes (never half a UTF-8 sequence)
// and "...".
inline constexpr std::size_t kMaxQuoted = 64;
std::string shortened(std::string_view s);
// The same with another bound: `s` when it has at most `maxBytes` bytes, else
// its first bytes (never half a UTF-8 sequence) and "...".
std::string shortened(std::string_view s, std::size_t maxBytes);

// The most of a whole error text, or of any other value, that one log line or
// one heartbeat carries. Texts a peer sends are cut far shorter where they
// enter an error (kMaxQuoted); this bound holds for whatever path was missed,
// so that no peer makes a line per poll of megabytes. It is far above any
// error of the sidecar's own.
inline constexpr std::size_t kMaxErrorText = 1024;

// `s` without every `c` at its end.
std::string_view trimTrailing(std::string_view s, char c);

// The value of `s` when it is an optional "+" or "-" followed by ASCII
// decimal digits only, within the range of a signed 64-bit integer.
std::optional<std::int64_t> parseInt64(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case (HTTP header names and the like).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace base::text
