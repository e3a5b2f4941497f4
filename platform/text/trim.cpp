/*
 * Trim removes characters from both ends of a view without copying. For a byte set it uses
 * find_first_not_of and find_last_not_of. For the Unicode set it repeatedly strips a white-space
 * sequence from the front and then from the back.
 */
#include "platform/text/trim.h"

namespace platform::text {

namespace {

// Length of the Unicode white-space character at the start of s (ASCII and the UTF-8 encoded
// spaces), or 0.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Space and the control bytes from tab through carriage return, 9 to 13, are one byte each.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view wide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : wide) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

size_t spaceBefore(std::string_view s) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    // Tries suffixes of one, two and three bytes and accepts one only when a white-space sequence
    // fills it exactly, so a truncated multi-byte sequence at the end stays in place.
    if (s.size() >= n && spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view Trim(std::string_view s, TrimSet set) {
  if (set.unicode_) {
    while (size_t n = spaceAt(s)) s.remove_prefix(n);
    while (size_t n = spaceBefore(s)) s.remove_suffix(n);
    return s;
  }
  size_t from = s.find_first_not_of(set.bytes_);
  // A text made only of set bytes, or an empty text, trims to empty.
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(set.bytes_) - from + 1);
}

}  // namespace platform::text
