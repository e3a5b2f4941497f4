/*
 * Backs the printing templates with number appenders and two formatters. SprintfArgs walks fmt
 * once and consumes one type-erased FormatArg per %v or %+v, printing it through its stored
 * function. SprintlnArgs prints every argument inside brackets. AppendFloat takes the shortest
 * round-trip digits in scientific form, then lays them out by the decimal exponent.
 */
#include "platform/text/print.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::text {

void AppendInt(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendPadded(std::string& out, long long v, int width) {
  unsigned long long u = static_cast<unsigned long long>(v);
  if (v < 0) {
    out += '-';
    // The magnitude is taken in unsigned arithmetic so LLONG_MIN does not overflow; width counts
    // digits only, so v -7 with width 3 gives "-007".
    u = 0 - u;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  for (auto n = r.ptr - buf; n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double v, int expAt) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out by the exponent rule.
  char buf[64];
  // For example, 1500000.0 gives "1.5e+06", from which digits become "15" and exp becomes 6.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  digits += s[0];
  // e > 1 means a point follows the first digit; a single digit such as "1e+21" has no point to
  // skip.
  if (e > 1) digits.append(s.substr(2, e - 2));  // skip the point
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (neg) out += '-';
  // The exponent keeps at least two digits, so 0.00001 prints "1e-05" while 1e100 prints "1e+100".
  if (exp < -4 || exp >= expAt) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    AppendInt(out, a);
    return;
  }
  // 0.0001 has digits "1" and exp -4, giving "0." plus three zeros plus "1".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // The integer part has exp + 1 digits: 1e20 under expAt 21 pads "1" with twenty zeros, and
  // 123456 fills exactly six.
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
}

void AppendPointer(std::string& out, const void* p) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<uintptr_t>(p), 16);
  out += "0x";
  out.append(buf, r.ptr);
}

std::string SprintfArgs(std::string_view fmt, const FormatArg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign at the very end is copied as itself.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char d = fmt[i + 1];
    bool plus = false;
    size_t verbAt = i + 1;
    // "%+" not followed by v falls through to the last branch, which copies the percent sign and
    // continues from the next character.
    if (d == '+' && i + 2 < fmt.size() && fmt[i + 2] == 'v') {
      plus = true;
      verbAt = i + 2;
    } else if (d == '%') {
      out += '%';
      ++i;
      continue;
    } else if (d != 'v') {
      // Only %v and %+v are used; anything else is copied as written.
      out += c;
      continue;
    }
    i = verbAt;
    if (next < n) {
      args[next].print(out, args[next].value, plus);
      ++next;
    } else {
      out += plus ? "%!+v(MISSING)" : "%!v(MISSING)";
    }
  }
  // Unused arguments are listed after the text with the plain form, so Sprintf("a", 1, "x") gives
  // "a%!(EXTRA 1, x)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      args[k].print(out, args[k].value, false);
    }
    out += ')';
  }
  return out;
}

std::string SprintlnArgs(const FormatArg* args, size_t n) {
  // Arguments are separated by single blanks with no other spacing, so a text's own trailing blank
  // shows next to the separator.
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    args[i].print(out, args[i].value, false);
  }
  out += ']';
  return out;
}

}  // namespace platform::text
