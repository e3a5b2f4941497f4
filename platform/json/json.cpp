// Parsing, indenting, escaping and number forms behind json.h. This is the one file of the
// library that compiles Boost.JSON itself.
#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <boost/core/demangle.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace platform::json {
namespace {

// The escape of one byte that cannot stand in a JSON string as it is: quote, backslash, and
// the bytes below 0x20 (\n, \r, \t by name), anything else as \u00xx. Both escapers share it.
void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// The bytes that AppendEscapedText must escape: one look-up per byte in the scan that finds the
// runs it copies whole (table answers run through it for every text value).
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

namespace bj = boost::json;

// Deep enough for any real document, shallow enough for the parser's own stack.
constexpr std::size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does (overlong forms,
// surrogates and code points above U+10FFFF are not valid).
std::size_t RuneLen(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = RuneLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = RuneLen(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at s[i], or -1 when s[i] starts no such escape.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Boost.JSON refuses a UTF-16 surrogate escape that is not half of a pair, while senders (and
// the lenient decoders they are used to) take it for U+FFFD. Such escapes are rewritten in a
// copy of `text` as \ufffd before parsing. The copy has the length of the text, so every other
// error is found at the same offset; an escape right after a high surrogate that is itself
// broken is left for the parser to report as before. Returns false, leaving `out` alone, when
// there is nothing to rewrite.
bool MendLoneSurrogates(std::string_view text, std::string& out) {
  if (text.find("\\u") == std::string_view::npos) return false;
  bool copied = false;
  auto mend = [&](std::size_t at) {
    if (!copied) {
      out.assign(text.data(), text.size());
      copied = true;
    }
    out.replace(at + 2, 4, "fffd");
  };
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c != '\\') {
      ++i;
    } else if (int unit = EscapedUnit(text, i); unit < 0) {
      i += 2;  // another escape, or a broken one that the parser reports
    } else if (IsLowSurrogate(unit)) {
      mend(i);
      i += 6;
    } else if (!IsHighSurrogate(unit)) {
      i += 6;
    } else if (IsLowSurrogate(EscapedUnit(text, i + 6))) {
      i += 12;  // a pair
    } else {
      std::size_t next = i + 6;
      bool brokenEscapeNext =
          next < text.size() && text[next] == '\\' && EscapedUnit(text, next) < 0 &&
          (next + 1 >= text.size() ||
           std::string_view("\"\\/bfnrt").find(text[next + 1]) == std::string_view::npos);
      if (!brokenEscapeNext) mend(i);
      i += 6;
    }
  }
  return copied;
}

// A byte as it is shown in syntax errors: 'x', '\n', '\x01'.
std::string QuoteChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + ch + "'";
  static const char hex[] = "0123456789abcdef";
  return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
}

Error SyntaxError(std::string_view text, std::size_t at, const bj::error_code& ec) {
  if (ec == bj::error::incomplete || at >= text.size()) {
    return Error("unexpected end of JSON input");
  }
  if (ec == bj::error::syntax) {
    return Error("invalid character " + QuoteChar(text[at]) + " in JSON at offset " +
                 std::to_string(at));
  }
  return Error("invalid JSON at offset " + std::to_string(at) + ": " + ec.message());
}

// Sizes are bounded by the input, which the caller has in memory already.
struct NoLimits {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
};

// Builds the document. Compared with Boost's own builder it reads doubles exactly, keeps a
// repeated key at the place of its last occurrence and mends invalid UTF-8.
class Builder : public NoLimits {
 public:

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    bj::array a;
    a.reserve(n);
    auto first = vals_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != vals_.end(); ++it) a.push_back(std::move(*it));
    vals_.erase(first, vals_.end());
    vals_.emplace_back(std::move(a));
    return true;
  }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    auto firstVal = vals_.end() - static_cast<std::ptrdiff_t>(n);
    auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(n);
    bool repeated = false;
    if (n > 16) {
      std::unordered_set<std::string_view> seen;
      for (std::size_t i = 0; i < n && !repeated; ++i) repeated = !seen.insert(firstKey[i]).second;
    } else {
      for (std::size_t i = 1; i < n && !repeated; ++i) {
        repeated = std::find(firstKey, firstKey + static_cast<std::ptrdiff_t>(i), firstKey[i]) !=
                   firstKey + static_cast<std::ptrdiff_t>(i);
      }
    }
    bj::object o;
    o.reserve(n);
    if (!repeated) {
      for (std::size_t i = 0; i < n; ++i) o.emplace(firstKey[i], std::move(firstVal[i]));
    } else {
      // A key given twice keeps its last value at the place where it last occurs, so that
      // walking the object in order meets members as reading the text in order would (a
      // later "port" still beats an earlier "Port").
      std::unordered_map<std::string_view, std::size_t> last;
      for (std::size_t i = 0; i < n; ++i) last[firstKey[i]] = i;
      for (std::size_t i = 0; i < n; ++i) {
        if (last[firstKey[i]] == i) o.emplace(firstKey[i], std::move(firstVal[i]));
      }
    }
    vals_.erase(firstVal, vals_.end());
    keys_.erase(firstKey, keys_.end());
    vals_.emplace_back(std::move(o));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    vals_.emplace_back(bj::string(Text(s)));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    keys_.emplace_back(Text(s));
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    part_.clear();
    vals_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    part_.clear();
    vals_.emplace_back(u);
    return true;
  }
  bool on_double(double approx, bj::string_view s, bj::error_code&) {
    // The parser's own conversion can be one unit in the last place off; read the text again.
    part_.append(s.data(), s.size());
    double d = ExactDouble(part_, approx);
    part_.clear();
    vals_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    vals_.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    vals_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bj::value Release() { return std::move(vals_.back()); }

 private:
  // The whole text of a string or key whose last part is `s`, with invalid UTF-8 mended.
  std::string Text(bj::string_view s) {
    part_.append(s.data(), s.size());
    std::string out = ValidUtf8(part_) ? std::move(part_) : ReplaceInvalidUtf8(part_);
    part_.clear();
    return out;
  }

  std::vector<bj::value> vals_;
  std::vector<std::string> keys_;
  std::string part_;
};

// Checks syntax only, for Indent.
struct Validator : NoLimits {
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options Options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Bytes that are not UTF-8 are accepted in strings and mended by the builder.
  opt.allow_invalid_utf8 = true;
  return opt;
}

Result<bj::value> Parse(std::string_view text, bool whole) {
  bj::basic_parser<Builder> p(Options());
  bj::error_code ec;
  std::string mended;
  std::string_view input = MendLoneSurrogates(text, mended) ? std::string_view(mended) : text;
  std::size_t n = p.write_some(false, input.data(), input.size(), ec);
  if (ec) return SyntaxError(text, n, ec);
  if (whole) {
    for (std::size_t i = n; i < text.size(); ++i) {
      if (!IsSpace(text[i])) {
        return Error("invalid character " + QuoteChar(text[i]) + " after top-level value");
      }
    }
  }
  return p.handler().Release();
}

void Newline(std::string& dst, std::string_view prefix, std::string_view indent, int depth) {
  dst += '\n';
  dst += prefix;
  for (int i = 0; i < depth; ++i) dst += indent;
}

// Indents `src`, known to be valid JSON or a valid beginning of it.
void Reformat(std::string& dst, std::string_view src, std::string_view prefix,
              std::string_view indent) {
  bool inString = false, escaped = false, needIndent = false, started = false;
  int depth = 0;    // indentation level
  int nesting = 0;  // open brackets, to tell white space after the value from leading space
  dst.reserve(dst.size() + src.size() + src.size() / 2);
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (inString) {
      if (escaped) {
        dst += c;
        escaped = false;
        continue;
      }
      // The run up to the next quote or backslash goes in one append.
      std::size_t end = src.find_first_of("\"\\", i);
      if (end == std::string_view::npos) end = src.size();
      dst.append(src.substr(i, end - i));
      if (end == src.size()) break;
      dst += src[end];
      if (src[end] == '\\') {
        escaped = true;
      } else {
        inString = false;
      }
      i = end;
      continue;
    }
    if (IsSpace(c)) {
      if (started && nesting == 0) dst += c;  // after the top-level value: kept
      continue;
    }
    started = true;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      Newline(dst, prefix, indent, ++depth);
    }
    switch (c) {
      case '"':
        inString = true;
        dst += c;
        break;
      case '{':
      case '[':
        // The newline waits for the first element so that {} and [] stay as they are.
        needIndent = true;
        ++nesting;
        dst += c;
        break;
      case ',':
        dst += c;
        Newline(dst, prefix, indent, depth);
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        --nesting;
        if (needIndent) {
          needIndent = false;
        } else {
          Newline(dst, prefix, indent, --depth);
        }
        dst += c;
        break;
      default:
        dst += c;
    }
  }
}

const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    default: return "number";
  }
}

template <class F>
Error AppendFloatImpl(std::string& out, F v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  if (std::isinf(v)) return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  F a = std::fabs(v);
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // Two-digit negative exponents lose their leading zero: 1e-07 is written 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return {};
}

// Splits a demangled name into its last namespace and its own name.
std::pair<std::string, std::string> SplitTypeName(const char* mangled) {
  std::string full = boost::core::demangle(mangled);
  const std::string anon = "(anonymous namespace)::";
  for (std::size_t p; (p = full.find(anon)) != std::string::npos;) full.erase(p, anon.size());
  // Only the scope before any template arguments counts.
  std::size_t end = full.find('<');
  std::size_t sep = full.rfind("::", end == std::string::npos ? std::string::npos : end);
  if (sep == std::string::npos) return {"", full};
  std::size_t start = full.rfind("::", sep == 0 ? 0 : sep - 1);
  start = start == std::string::npos || start >= sep ? 0 : start + 2;
  return {full.substr(start, sep - start), full.substr(sep + 2)};
}

}  // namespace

double ExactDouble(std::string_view text, double approx) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    d = std::fabs(approx) >= 1 ? HUGE_VAL : 0.0;
    if (!text.empty() && text[0] == '-') d = -d;
  } else if (r.ec != std::errc()) {
    d = approx;
  }
  return d;
}

Result<boost::json::value> ParseFirst(std::string_view text) { return Parse(text, false); }
Result<boost::json::value> ParseWhole(std::string_view text) { return Parse(text, true); }

Error Indent(std::string& dst, std::string_view src, std::string_view prefix,
             std::string_view indent) {
  bj::basic_parser<Validator> p(Options());
  bj::error_code ec;
  // Validated with lone surrogates mended, indented as written.
  std::string mended;
  std::string_view input = MendLoneSurrogates(src, mended) ? std::string_view(mended) : src;
  std::size_t n = p.write_some(false, input.data(), input.size(), ec);
  std::size_t good = src.size();
  Error err;
  if (ec) {
    good = std::min(n, src.size());
    err = SyntaxError(src, n, ec);
  } else {
    for (std::size_t i = n; i < src.size(); ++i) {
      if (!IsSpace(src[i])) {
        good = i;
        err = Error("invalid character " + QuoteChar(src[i]) + " after top-level value");
        break;
      }
    }
  }
  Reformat(dst, src.substr(0, good), prefix, indent);
  return err;
}

void IndentValid(std::string& dst, std::string_view src, std::string_view prefix,
                 std::string_view indent) {
  Reformat(dst, src, prefix, indent);
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Characters that are safe in JSON and in HTML are copied in runs.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      appendEscape(out, c);
      start = ++i;
      continue;
    }
    std::size_t n = RuneLen(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

Error AppendFloat(std::string& out, double v) { return AppendFloatImpl(out, v); }
Error AppendFloat(std::string& out, float v) { return AppendFloatImpl(out, v); }

namespace detail {

std::string CppTypeName(const char* mangled) {
  auto [ns, name] = SplitTypeName(mangled);
  return ns.empty() ? name : ns + "." + name;
}

std::string BareTypeName(const char* mangled) { return SplitTypeName(mangled).second; }

Error DecodeState::TypeError(const boost::json::value& v, bool withNumber,
                             const std::string& type) const {
  std::string what = KindName(v);
  if (withNumber) {
    what += ' ';
    if (v.is_int64()) {
      text::AppendInt(what, v.get_int64());
    } else if (v.is_uint64()) {
      text::AppendUint(what, v.get_uint64());
    } else if (std::isfinite(v.get_double())) {
      (void)AppendFloat(what, v.get_double());
    } else {
      what += "out of range";
    }
  }
  std::string msg = "json: cannot unmarshal " + what + " into ";
  if (path.empty()) {
    msg += "value";
  } else {
    msg += record != nullptr ? "struct field " + *record + "." : std::string("field ");
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) msg += '.';
      msg += path[i];
    }
  }
  msg += " of type " + type;
  return Error(std::move(msg));
}

Error DecodeAny(DecodeState& st, const boost::json::value& v, boost::json::value& out) {
  switch (v.kind()) {
    case bj::kind::int64:
      out = static_cast<double>(v.get_int64());
      break;
    case bj::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      break;
    case bj::kind::double_:
      if (std::isfinite(v.get_double())) {
        out = v.get_double();
      } else {
        st.Mismatch<double>(v, true);
      }
      break;
    case bj::kind::array: {
      bj::array a;
      a.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        bj::value x;
        if (Error err = DecodeAny(st, e, x)) return err;
        a.push_back(std::move(x));
      }
      out = std::move(a);
      break;
    }
    case bj::kind::object: {
      bj::object o;
      o.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) {
        bj::value x;
        st.path.push_back(kv.key());
        Error err = DecodeAny(st, kv.value(), x);
        st.path.pop_back();
        if (err) return err;
        o.emplace(kv.key(), std::move(x));
      }
      out = std::move(o);
      break;
    }
    default:  // null, bool, string
      out = v;
  }
  return {};
}

Error EncodeAny(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: text::AppendInt(out, v.get_int64()); break;
    case bj::kind::uint64: text::AppendUint(out, v.get_uint64()); break;
    case bj::kind::double_: return AppendFloat(out, v.get_double());
    case bj::kind::string: AppendString(out, v.get_string()); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (Error err = EncodeAny(out, e)) return err;
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      // An object is a map: its keys are written in ascending order.
      std::vector<const bj::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, kv->key());
        out += ':';
        if (Error err = EncodeAny(out, kv->value())) return err;
      }
      out += '}';
      break;
    }
  }
  return {};
}

bool EqualFold(std::string_view key, std::string_view name) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char k = static_cast<unsigned char>(key[i]);
    unsigned char n = static_cast<unsigned char>(name[j]);
    if (lower(k) == lower(n)) {
      ++i, ++j;
    } else if (lower(n) == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // Kelvin sign
      i += 3, ++j;
    } else if (lower(n) == 's' && key.substr(i, 2) == "\xC5\xBF") {  // long s
      i += 2, ++j;
    } else {
      return false;
    }
  }
  return i == key.size() && j == name.size();
}

}  // namespace detail

void AppendEscapedText(std::string& out, std::string_view s) {
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    appendEscape(out, c);
  }
  out.append(s.data() + plain, s.size() - plain);
}

}  // namespace platform::json
