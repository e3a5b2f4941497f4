// Removing characters from both ends of a text, with the set of characters each caller names:
// blanks only, ASCII white space, or Unicode white space (UTF-8 encoded) where a text may come
// from anywhere. Used by the router, the listeners, the table store and the call grammar.
#pragma once

#include <string_view>

namespace platform::text {

// The characters Trim removes: a set of bytes, or the Unicode white-space characters.
class TrimSet {
 public:
  constexpr TrimSet(std::string_view bytes) : bytes_(bytes), unicode_(false) {}
  constexpr TrimSet(const char* bytes) : TrimSet(std::string_view(bytes)) {}
  static constexpr TrimSet UnicodeSpace() { return TrimSet(); }

 private:
  friend std::string_view Trim(std::string_view s, TrimSet set);
  constexpr TrimSet() : unicode_(true) {}
  std::string_view bytes_;
  bool unicode_;
};

inline constexpr std::string_view kBlanks = " ";
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// `s` without the characters of `set` at its start and end.
std::string_view Trim(std::string_view s, TrimSet set);

}  // namespace platform::text
