// The answer of the InfluxDB server as the InfluxDB source keeps it, and the decoder that builds
// it from the JSON text while the text arrives (the text is never held whole). Used by the
// source's exchange and its tests.
#pragma once

#include <bit>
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

// One JSON value of a value row, as Series::Row hands it out. A text's bytes stay in its series
// (Series::Text).
class Value {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, Text };
  static Value Null() { return Value(Kind::Null, 0); }
  static Value Bool(bool b) { return Value(b ? Kind::True : Kind::False, 0); }
  static Value Number(double d) { return Value(Kind::Number, std::bit_cast<std::uint64_t>(d)); }
  Kind kind() const { return kind_; }
  double number() const { return std::bit_cast<double>(bits_); }

 private:
  friend class Series;
  Value(Kind k, std::uint64_t bits) : bits_(bits), kind_(k) {}
  std::uint64_t bits_;  // a number's bits, or where a text starts in its series' text store
  Kind kind_;
};

// One series of a statement's result. Its value rows are stored column-free and flat, nine bytes
// a value plus the bytes of texts, so that a large answer stays near the size of its JSON text:
// rows of one width (the usual case) need no index of their own.
class Series {
 public:
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;  // in the answer's order
  std::vector<std::string> columns;

  // The values of one row, by position.
  class RowView {
   public:
    std::size_t size() const { return size_; }
    Value operator[](std::size_t i) const {
      return Value(s_->kinds_[begin_ + i], s_->bits_[begin_ + i]);
    }

   private:
    friend class Series;
    RowView(const Series* s, std::size_t begin, std::size_t size)
        : s_(s), begin_(begin), size_(size) {}
    const Series* s_;
    std::size_t begin_, size_;
  };

  std::size_t RowCount() const { return rows_; }
  RowView Row(std::size_t i) const;
  std::string_view Text(const Value& v) const;

  // Building, value by value: Append or AppendText each value of a row, then EndRow; Shrink
  // once the series is complete.
  void Append(Value v) {
    kinds_.push_back(v.kind_);
    bits_.push_back(v.bits_);
  }
  void AppendText(std::string_view s);
  void EndRow();
  void Shrink();

 private:
  std::vector<Value::Kind> kinds_;
  std::vector<std::uint64_t> bits_;
  std::string texts_;  // each text as its length (7 bits a byte, low first) and its bytes
  std::size_t rows_ = 0;
  std::size_t width_ = 0;             // of every row, while rowEnds_ is empty
  std::vector<std::size_t> rowEnds_;  // once rows differ in width: where each row ends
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

// ---- the answers of one report call ----

// One InfluxQL query and what the server answered to it, or why it did not.
struct Fetched {
  std::string query;
  platform::Result<Response> answer;
};

class Answers;
// Asks the queries (exchange.h).
Answers Fetch(std::vector<std::string> queries);

// The answers to the queries of one report call, in the order of the queries, every exchange
// ended. Only Fetch makes one, so whoever holds Answers has finished talking to InfluxDB; it
// holds one of the MaxReports places (influx.h) until it is destroyed. Move-only.
class Answers {
 public:
  Answers(Answers&&) = default;
  Answers& operator=(Answers&&) = default;

  std::size_t size() const { return all_.size(); }
  // Moves the answer to query `i` out; a position without a query (or taken already) answers
  // an error.
  Fetched Take(std::size_t i);

 private:
  friend Answers Fetch(std::vector<std::string> queries);
  Answers(std::shared_ptr<void> place, std::vector<Fetched> all) : place_(std::move(place)), all_(std::move(all)) {}
  std::shared_ptr<void> place_;  // releases the place when the last owner goes
  std::vector<Fetched> all_;
  std::vector<bool> taken_ = std::vector<bool>(all_.size());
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
  [[nodiscard]] platform::Result<Response> Finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace filter::influx
