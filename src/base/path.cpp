/*
 * Splits a path into views of the input, drops or cancels elements on a stack, and joins what
 * remains; join and dir only glue or cut text and leave the normalising to clean.
 */
#include "base/path.h"

#include <vector>

namespace base::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." of a relative path, which stay
  for (std::size_t i = 0; i < p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name above the kept ".." entries may be popped: "a/../../b" pops "a", then
      // keeps the second "..", giving "../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string both(a);
  both.push_back('/');
  both.append(b);
  return clean(both);
}

std::string dir(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  // The slash stays in the cut, so "/c" yields "/" and not an empty view, which would become ".".
  return clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

}  // namespace base::path
