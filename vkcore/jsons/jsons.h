// The framework's JSON file helpers: reading a record from a JSON file (Load), decoding a
// request body (ReaderToObject), and rendering any value as indented JSON for printing and
// logging (View, PrettyStr). Used by start-up, the schema loader, the Get command and rests.
// The settings below are process-wide; change them before other threads use these helpers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/text/print.h"

namespace vkcore::jsons {

using platform::Error;

// Written at the start of every new line of indented output, before the indentation.
extern std::string Prefix;
// Written once per nesting level after Prefix.
extern std::string Indent;
// How many bytes of a body that failed to decode are quoted in the error; -1 quotes it whole.
extern int MarshalErrorLength;

// Fills `object` from the first JSON value in the file; whatever follows it is ignored. An
// empty file is an error. The file is closed before returning.
template <class T>
Error Load(const std::string& filename, T& object) {
  auto text = platform::io::ReadFile(filename);
  if (!text.ok()) return text.error();
  auto value = platform::json::ParseFirst(text.value());
  if (!value.ok()) return value.error();
  return platform::json::Decode(value.value(), object);
}

// The indented form of the JSON text `b`, and the error for text that is not valid JSON (the
// text produced up to the fault is still returned).
std::pair<std::string, Error> PrettyStr(std::string_view b);

// The indented JSON text of `obj`; the text of the error instead when it cannot be rendered.
template <class T>
std::string View(const T& obj) {
  auto compact = platform::json::Encode(obj);
  if (!compact.ok()) return compact.error().message();
  std::string pretty;
  platform::json::IndentValid(pretty, compact.value(), Prefix, Indent);
  return pretty;
}

// The error for a body that did not decode: the decoding error and the quoted body.
Error parseError(const Error& err, std::string_view body);

// Fills `obj` from a whole request body, which must hold exactly one JSON value (white space
// may follow it). The error reads "Error parsing json:<decoding error>:<body>", the body cut to
// MarshalErrorLength bytes and "..." when it is that long or longer.
template <class T>
Error ReaderToObject(std::string_view body, T& obj) {
  auto value = platform::json::ParseWhole(body);
  Error err = value.ok() ? platform::json::Decode(value.value(), obj) : value.error();
  if (err) return parseError(err, body);
  return {};
}

// The same for a body whose reading stopped with `readErr`: that error is returned unchanged
// and nothing is decoded.
template <class T>
Error ReaderToObject(std::string_view body, const Error& readErr, T& obj) {
  if (readErr) return readErr;
  return ReaderToObject(body, obj);
}

}  // namespace vkcore::jsons
