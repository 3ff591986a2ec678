// What a fuzz target does when the code under test breaks one of its
// properties: it names the property, shows the values involved with every
// byte outside printable ASCII as \xNN, and aborts, so that libFuzzer keeps
// the input as a crash artifact.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

inline std::string printable(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

// A value shown beside a broken property: its name and its text.
using Shown = std::pair<std::string_view, std::string_view>;

[[noreturn]] inline void violated(std::string_view property, std::initializer_list<Shown> shown) {
  std::fprintf(stderr, "\nproperty violated: %.*s\n", static_cast<int>(property.size()), property.data());
  for (const auto& [name, value] : shown) {
    const std::string text = printable(value);
    std::fprintf(stderr, "  %.*s: \"%s\"\n", static_cast<int>(name.size()), name.data(), text.c_str());
  }
  std::abort();
}

inline void require(bool holds, std::string_view property, std::initializer_list<Shown> shown = {}) {
  if (!holds) violated(property, shown);
}

// The next sizeof(T) bytes of `in` as a T, zeros where the input runs out;
// they are taken off `in`.
template <class T>
T take(std::string_view& in) {
  unsigned char raw[sizeof(T)] = {};
  const std::size_t n = std::min(in.size(), sizeof(T));
  std::memcpy(raw, in.data(), n);
  in.remove_prefix(n);
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
