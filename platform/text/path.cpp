/*
 * Cleans slash-separated paths by splitting them into elements, dropping empty and "." elements
 * and letting ".." pop the element before it. JoinPath only concatenates with a slash and cleans
 * the result.
 */
#include "platform/text/path.h"

#include <vector>

namespace platform::text {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path that cannot be removed
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // parts.size() > dotdots means a real element is available to pop; otherwise a relative path
      // keeps the "..", and a rooted path drops it, so "rel/../../up" gives "../up" and "/.."
      // gives "/".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A path that cancels out entirely, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  // A leading slash on b only doubles the separator, which cleaning collapses, so "/cfg" joined
  // with "/filter.json" stays under "/cfg".
  s += '/';
  s += b;
  return CleanPath(s);
}

}  // namespace platform::text
