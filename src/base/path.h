// Lexical path handling for '/'-separated paths; the file system is not asked.
#pragma once

#include <string>
#include <string_view>

namespace base::path {

// The shortest path naming the same file as `p` by lexical processing alone:
// repeated separators become one, "." elements go, ".." elements remove the
// element before them (at the root they go; at the start of a relative path
// they stay), and no trailing separator is left. The empty path gives ".".
std::string clean(std::string_view p);

// The elements joined with '/', empty ones ignored, and the result cleaned.
// All elements empty gives "".
std::string join(std::string_view a, std::string_view b);

// All but the last element of `p`, cleaned: "a/b/c" gives "a/b", "c" gives
// ".", "/c" gives "/".
std::string dir(std::string_view p);

}  // namespace base::path
