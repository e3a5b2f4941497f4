/*
 * Header lists, request targets and answer helpers for the server. Header names are compared with
 * ASCII case folding, and the order of fields is kept. SetTarget splits a request target into
 * host, decoded path, raw path and raw query; NewRequest and the connection loop both go through
 * it. StatusText, WriteError, NotFound and Redirect build answers through a ResponseWriter,
 * changing headers before WriteHeader. The escaping helpers share one percent-encoder that differs
 * only in the bytes it keeps.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "platform/text/path.h"

namespace platform::http {
namespace {

// Only A–Z are folded, so bytes above 0x7f and punctuation must match exactly; strings of
// different lengths are unequal without scanning.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// -1 marks a byte that is not a hex digit, which Unescape takes as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that may stand unescaped in a path as sent. A path made only of these (and valid
// escapes) is kept exactly as the client wrote it, so "/a%41" stays "/a%41" in logs and answers.
bool ValidInSentPath(unsigned char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:@[]%/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Decodes every %XX, including %2F into '/', and leaves '+' as it is. For example "/a%41" becomes
// "/aA", and "a%4" fails, quoting "%4".
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: with '%' at s.size()-2 or later, the escape is short and is refused.
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = s.substr(i, 3);
      return Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// Returns the first matching field's value; an absent field and an empty value both give "", so
// Has is what tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// For example, with fields ("A","1"), ("x","2"), ("a","3"), Set("a","9") leaves ("A","9"),
// ("x","2"). The first field keeps its spelling and place, and later duplicates go.
void Headers::Set(std::string_view name, std::string_view value) {
  // The field keeps its place when it exists, so a replaced header is sent where it first was.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second = std::string(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// Appends without looking for an existing field, so repeated headers are kept in the order they
// were added.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// The fields are cleared first, so a target that fails to parse leaves an empty path rather than
// the previous request's. r.host is changed only by the absolute form.
Error SetTarget(Request& r, std::string_view target) {
  r.target = std::string(target);
  r.rawPath.clear();
  r.path.clear();
  r.query.clear();
  if (target == "*") {
    r.rawPath = r.path = "*";
    return {};
  }
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // Absolute form, which proxies send: the authority replaces the Host header.
    size_t scheme = rest.find("://");
    // A target with no "://", or one starting with it, has no scheme and is refused; the caller
    // answers 400.
    if (scheme == std::string_view::npos || scheme == 0) {
      return Error("invalid URI for request");
    }
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  size_t q = rest.find('?');
  std::string_view sentPath = rest.substr(0, q);
  // The query is stored as sent, without decoding.
  if (q != std::string_view::npos) r.query = std::string(rest.substr(q + 1));
  auto decoded = Unescape(sentPath);
  if (!decoded.ok()) return decoded.error();
  r.path = std::move(decoded).value();
  // Since '%' is in the allowed set, valid escapes survive in rawPath. "/a b" fails the check, so
  // rawPath is re-escaped from the decoded path as "/a%20b".
  bool valid = std::all_of(sentPath.begin(), sentPath.end(),
                           [](char c) { return ValidInSentPath(static_cast<unsigned char>(c)); });
  r.rawPath = valid ? std::string(sentPath) : EscapePath(r.path);
  return {};
}

// A bad target throws invalid_argument here instead of returning the error. The remote address is
// fixed.
Request NewRequest(std::string_view method, std::string_view target, std::string_view body) {
  Request r;
  r.method = std::string(method);
  if (Error err = SetTarget(r, target)) {
    throw std::invalid_argument("NewRequest: " + err.message());
  }
  r.body = std::string(body);
  r.remoteAddr = "192.0.2.1:1234";
  return r;
}

// A linear search of the table; a code not listed gives an empty view, so Refuse would send "599 "
// with no text.
std::string_view StatusText(int code) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return {};
}

// The headers are changed before WriteHeader so that the answer carries them. The body gets a
// trailing newline: NotFound sends "404 page not found\n".
void WriteError(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  // A length set for the answer the handler meant to give would not fit this one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);  // a client that went away is not this answer's concern
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

// A url with a scheme or starting with "//" is sent as given; any other url is made absolute and
// cleaned.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  bool hasScheme = target.find("://") != std::string::npos;
  if (!hasScheme && !target.starts_with("//")) {
    if (target.empty() || target.front() != '/') {
      std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
      // A relative url joins the directory of the request path: path "/a/b" and url "c?x=1" give
      // "/a/c?x=1".
      target = std::string(old.substr(0, old.rfind('/') + 1)) + target;
    }
    std::string query;
    // The query is split off so that CleanPath does not touch it, then put back after cleaning.
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = text::CleanPath(target);
    // A trailing slash that the url had is restored when cleaning removed it.
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }
  // Location must stay ASCII; bytes above 0x7f are sent escaped.
  std::string location;
  for (unsigned char c : target) {
    // Each byte from 0x80 up becomes three characters in uppercase hex, so 0xC3 is written as
    // "%C3".
    if (c >= 0x80) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 15];
    } else {
      location += static_cast<char>(c);
    }
  }
  Headers& h = w.Header();
  // This is checked before Location is set: a Content-Type the handler chose suppresses both the
  // default type and the link body.
  bool hadContentType = h.Has("Content-Type");
  h.Set("Location", location);
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // Old user agents may not follow a redirect without a body; HEAD and POST get none.
  if (!hadContentType && r.method == "GET") {
    (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) +
            "</a>.\n\n");
  }
}

namespace {

// Percent-encodes every byte of `s` outside letters, digits and `keep`; a blank becomes "+"
// when `plusForSpace` (the form encoding of query strings).
std::string Escape(std::string_view s, std::string_view keep, bool plusForSpace) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// '/' is kept so that path separators survive, while '?', '%' and blanks are escaped: "/a b?"
// becomes "/a%20b%3F".
std::string EscapePath(std::string_view path) { return Escape(path, "-_.~$&+,/:;=@", false); }

// A blank becomes '+': "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) { return Escape(s, "-_.~", true); }

// Pairs keep the given order, joined by '&'; an empty list gives "".
std::string EncodeQuery(
    std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

// Both kinds of quote are escaped, so the result can stand inside an attribute value, as in
// Redirect's href.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace platform::http
