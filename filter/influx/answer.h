// The answer of the InfluxDB server as the InfluxDB source keeps it, and the decoder that builds
// it from the JSON text while the text arrives (the text is never held whole). Used by the
// source's exchange and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace filter::influx {

// ---- the answer ----

// One JSON value of a value row. A text's bytes are kept by its series (Series::Text).
class Value {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, Text };
  static Value Null() { return Value(Kind::Null); }
  static Value Bool(bool b) { return Value(b ? Kind::True : Kind::False); }
  static Value Number(double d) {
    Value v(Kind::Number);
    v.number_ = d;
    return v;
  }
  Kind kind() const { return kind_; }
  double number() const { return number_; }

 private:
  friend class Series;
  explicit Value(Kind k) : kind_(k) {}
  union {
    double number_ = 0;
    std::uint64_t offset_;  // of a text, in its series' text store
  };
  std::uint32_t length_ = 0;
  Kind kind_;
};

// One series of a statement's result, with its value rows stored flat (a result of a hundred
// thousand rows stays near the size of its JSON text).
class Series {
 public:
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;  // in the answer's order
  std::vector<std::string> columns;

  std::size_t RowCount() const { return rowEnds_.size(); }
  std::span<const Value> Row(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : rowEnds_[i - 1];
    return std::span<const Value>(cells_).subspan(begin, rowEnds_[i] - begin);
  }
  std::string_view Text(const Value& v) const {
    return std::string_view(texts_).substr(v.offset_, v.length_);
  }

  // Building, value by value: Append each value of a row, then EndRow.
  void Append(Value v) { cells_.push_back(v); }
  void AppendText(std::string_view s);
  void EndRow() { rowEnds_.push_back(cells_.size()); }

 private:
  std::vector<Value> cells_;
  std::vector<std::size_t> rowEnds_;
  std::string texts_;
};

// The result of one statement of the query.
struct StatementResult {
  std::vector<Series> series;
  std::optional<std::string> error;
};

// The whole answer: one result per statement, or an error of the whole request.
struct Response {
  std::vector<StatementResult> results;
  std::optional<std::string> error;
};

// Builds a Response from the JSON text of an answer, fed in pieces of any size. Keys it does not
// know are skipped. Not JSON, or JSON of another shape than an answer (a value row holding an
// array, a column name that is not a text...), fails Finish.
class ResponseDecoder {
 public:
  ResponseDecoder();
  ~ResponseDecoder();
  ResponseDecoder(const ResponseDecoder&) = delete;
  ResponseDecoder& operator=(const ResponseDecoder&) = delete;

  // Takes the next piece of the text. After the first fault, further pieces are ignored.
  void Feed(std::string_view piece);
  // Ends the text and answers what it held, or why it could not be read ("is not JSON: ..."
  // or "has an unexpected layout: ..."; the caller says whose text it was).
  platform::Result<Response> Finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace filter::influx
