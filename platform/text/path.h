// Lexical slash-separated path handling (no file-system access): cleaning and joining, used for
// configuration and data file names and for request paths.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// The shortest equivalent path: repeated slashes collapsed, "." elements dropped, ".." removing
// the element before it (or dropped at the root), no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace platform::text
