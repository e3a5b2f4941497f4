// JSON text pieces shared by the table response and the search response of the table store.
#pragma once

#include <string>
#include <string_view>

namespace filter::dal {

// Appends `s` escaped for the inside of a JSON string: quote, backslash and the bytes below 0x20
// get a backslash escape (\n, \r, \t by name, the others as \u00xx); all other bytes, UTF-8
// sequences included, stay as they are.
void appendEscaped(std::string& out, std::string_view s);

// Whether `s` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s);

}  // namespace filter::dal
