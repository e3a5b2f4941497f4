// A table of the store as the schema file describes it, the statements derived from it, and the
// two statement runners every table change goes through. Used by the schema load, the watchers,
// Get's resources and the InfluxDB source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "filter/dblock/dblock.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace filter::dal {

// One table of the store, as the schema file gives it and as CreateDDL and Load complete it. The
// same record describes a Get resource's table and the tables filled from InfluxDB.
struct Table {
  std::string Filename;  // the data file; Load puts the data directory in front
  std::string Create;    // derived by CreateDDL when Name is set
  std::string Insert;    // derived by CreateDDL when Name is set
  std::string Drop;      // derived by CreateDDL when Name is set
  platform::json::Slice<std::string> Columns;  // source columns to load; empty: all, in order
  std::string Name;
  std::string ColumnDefinitions;  // "name type[ constraints]" separated by ","
  platform::json::Slice<std::string> Fields;  // used when ColumnDefinitions is blank
  std::string InsertCommand;                  // "INSERT" when empty
};
BOOST_DESCRIBE_STRUCT(Table, (),
                      (Filename, Create, Insert, Drop, Columns, Name, ColumnDefinitions, Fields,
                       InsertCommand))

// The schema file's content.
struct DBSchema {
  platform::json::Slice<Table> Tables;
  // Name fragments that type a result column as a number in the table response.
  platform::json::Slice<std::string> NumberColumns;
};
BOOST_DESCRIBE_STRUCT(DBSchema, (), (Tables, NumberColumns))

// Derives Create, Insert and Drop (and the trimmed Fields, and InsertCommand "INSERT" when empty)
// from Name and the column definitions. Without Name the record is left as it is. A definition
// without a blank has no column name: "Fields must have the types, ex SiteID Text" is logged and
// returned, and the record is left unchanged.
[[nodiscard]] platform::Error CreateDDL(Table& t);

// Runs every statement of `schema`, in order, without arguments.
[[nodiscard]] platform::Error RunDDL(dblock::Guard& g, std::string_view schema);

// Drops each named table; failures are logged and skipped.
void DeleteTables(dblock::Guard& g, const std::vector<std::string>& names);

}  // namespace filter::dal
