/*
 * Start values of the process-wide formatting settings, the indenting of JSON text, and the error
 * text for request bodies that fail to decode.
 */
#include "vkcore/jsons/jsons.h"

#include <utility>

namespace vkcore::jsons {

std::string Prefix;
std::string Indent = "  ";
int MarshalErrorLength = -1;

std::pair<std::string, Error> PrettyStr(std::string_view b) {
  std::string out;
  Error err = platform::json::Indent(out, b, Prefix, Indent);
  return {std::move(out), err};
}

Error parseError(const Error& err, std::string_view body) {
  std::string quoted;
  // With MarshalErrorLength 10, a 9-byte body is quoted whole, while a 10- or 11-byte body is cut
  // to 10 bytes plus "...". A limit of 0 leaves only "...".
  if (MarshalErrorLength < 0 || body.size() < static_cast<std::size_t>(MarshalErrorLength)) {
    quoted = body;
  } else {
    quoted = std::string(body.substr(0, static_cast<std::size_t>(MarshalErrorLength))) + "...";
  }
  return Error(platform::text::Sprintf("Error parsing json:%v:%v", err, quoted));
}

}  // namespace vkcore::jsons
