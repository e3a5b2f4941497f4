// The dashboard's SQL: a query answered as a table response, a search answered as text/value
// pairs, the pattern-list rewriting of statements that start with "!", and the text helpers the
// reports share. Query and Search take the database lock themselves.
#pragma once

#include <string>
#include <string_view>

#include "filter/dal/store.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace filter::dal {

// Runs one dashboard statement under the lock (rewriting its pattern lists when it starts with
// "!") and writes the table response.
[[nodiscard]] platform::Error Query(Store& store, std::string_view p, platform::http::ResponseWriter& w);

// Runs a dashboard search statement under the lock and writes the search response: one item per
// row with a non-empty first column, the second column (or the first) as its value.
[[nodiscard]] platform::Error Search(Store& store, std::string_view p, platform::http::ResponseWriter& w);

// The first step of Query's rewriting: a brace list /{a,b}/ becomes the regex form ('a|b') that
// UnQuoteRegEx then splits. Visible for the fuzz harness.
std::string rewriteBraceList(std::string_view p);

// Rewrites the regex lists /(a|b)/ of a statement that starts with "!" into SQL lists ('a','b').
std::string UnQuoteRegEx(std::string_view nsql);

// The inside of an SQL IN list from a list argument: (a|b) gives 'a','b', i:(1|2) gives 1,2,
// x gives 'x', i:7 gives 7. Members are not escaped.
std::string Inlist(std::string_view list);

// `line` shortened for the log: longer than `size` bytes, its first `first` bytes, "..." and its
// last 147 bytes.
std::string Squash(std::string_view line, size_t first, size_t size);

}  // namespace filter::dal
