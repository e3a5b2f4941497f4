/*
 * Turns a table record's column definitions into its CREATE, INSERT and DROP texts. It also runs
 * schema text and table drops through a guard that holds the database lock.
 */
#include "filter/dal/table.h"

#include <cctype>

#include "platform/text/print.h"
#include "platform/text/trim.h"
#include "vkcore/log.h"

namespace filter::dal {

using platform::Error;
using platform::text::Sprintf;

namespace {

std::string_view trimSpace(std::string_view s) { return platform::text::Trim(s, platform::text::kASCIISpace); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

Error CreateDDL(Table& t) {
  if (t.Name.empty()) return {};
  std::vector<std::string> defs;
  // Definitions are split at every comma, so "Decimal(10,2)" breaks apart here, while each Fields
  // entry is kept whole.
  if (!trimSpace(t.ColumnDefinitions).empty()) {
    std::string_view rest = t.ColumnDefinitions;
    for (;;) {
      size_t comma = rest.find(',');
      defs.emplace_back(trimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    for (const std::string& f : t.Fields) defs.emplace_back(trimSpace(f));
  }
  std::vector<std::string> names, marks;
  for (const std::string& d : defs) {
    size_t blank = d.find(' ');
    // Only an ASCII space separates name from type: "Name\tText" fails, as does an empty piece
    // from ",,".
    if (blank == std::string::npos) {
      vkcore::LogInfo("Fields must have the types, ex SiteID Text");
      // Returning before any assignment below leaves the record unchanged on this error.
      return Error("Fields must have the types, ex SiteID Text");
    }
    names.push_back(d.substr(0, blank));
    marks.push_back("?");
  }
  if (t.InsertCommand.empty()) t.InsertCommand = "INSERT";
  t.Create = Sprintf("CREATE TABLE IF NOT EXISTS %v (%v);", t.Name, join(defs, ", "));
  t.Insert = t.InsertCommand +
             Sprintf(" INTO %v (%v) values (%v);", t.Name, join(names, ", "), join(marks, ", "));
  t.Drop = Sprintf("DROP TABLE IF EXISTS %v;", t.Name);
  if (defs.empty()) {
    t.Fields.set_nil();
  } else {
    t.Fields = std::move(defs);
  }
  return {};
}

Error RunDDL(dblock::Guard& g, std::string_view schema) { return g.db().Exec(schema); }

void DeleteTables(dblock::Guard& g, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string statement = "DROP TABLE IF EXISTS " + name;
    // A failure is logged as "query:<statement>" and "<error>" on two lines, and the remaining
    // names are still dropped.
    if (Error err = g.db().Exec(statement)) vkcore::LogInfof("query:%v\n%v\n", statement, err);
  }
}

}  // namespace filter::dal
