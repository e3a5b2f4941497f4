// Decoding of the server's answer with Boost.JSON's event parser: values go straight into the
// flat series store, so no document tree of the whole answer is ever built.
#include "filter/influx/answer.h"

#include <boost/json/basic_parser_impl.hpp>

#include "platform/json/json.h"

namespace filter::influx {

namespace bj = boost::json;

// Each text goes into texts_ as a length prefix followed by its bytes. The prefix holds seven bits
// per byte, low bits first, with the high bit set on every byte but the last. bits_ keeps where
// the prefix starts. For a 300-byte text the prefix is 0xAC then 0x02, since 44 + 2·128 = 300.
void Series::AppendText(std::string_view s) {
  kinds_.push_back(Value::Kind::Text);
  bits_.push_back(texts_.size());
  std::size_t n = s.size();
  // The do-while writes at least one byte, so an empty text still gets a single zero byte that
  // Text can read as its whole prefix.
  do {
    texts_ += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    n >>= 7;
  } while (n > 0);
  texts_.append(s);
}

// Starts at the offset the value's bits hold and adds seven bits per prefix byte until a byte
// without the high bit. It then returns that many bytes after the prefix. `v` must be a Text value
// of this series. The view points into texts_, so any later change to the series can leave it
// dangling.
std::string_view Series::Text(const Value& v) const {
  std::size_t at = v.bits_, n = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(texts_[at++]);
    n |= std::size_t(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return std::string_view(texts_).substr(at, n);
}

// All rows share one flat store. While every row has the same width, row i starts at i·width_ and
// no index per row is kept. The first row of another width switches to rowEnds_, back-filled with
// the ends of all earlier rows. With widths 2,1,3,2: row 0 sets width_ to 2. Row 1 spans 2..3, so
// rowEnds_ becomes {2} and then {2,3}. Rows 2 and 3 add 6 and 8.
void Series::EndRow() {
  std::size_t end = kinds_.size();
  // begin is where this row's values started: 0 for the first row, the last kept end once rowEnds_
  // is in use, else rows_·width_.
  std::size_t begin = rows_ == 0 ? 0 : rowEnds_.empty() ? rows_ * width_ : rowEnds_.back();
  // The first row fixes the width, so it can never trigger the switch, even when it is empty and
  // the width is 0.
  if (rows_ == 0) width_ = end;
  if (rowEnds_.empty() && end - begin != width_) {
    // The first row of another width: from now on every row's end is kept.
    rowEnds_.reserve(rows_ + 1);
    for (std::size_t r = 1; r <= rows_; ++r) rowEnds_.push_back(r * width_);
  }
  if (!rowEnds_.empty()) rowEnds_.push_back(end);
  ++rows_;
}

// `i` must be below RowCount. With ends {2,3,6,8}, Row(1) starts at rowEnds_[0] = 2 and holds 3 −
// 2 = 1 value.
Series::RowView Series::Row(std::size_t i) const {
  if (rowEnds_.empty()) return RowView(this, i * width_, width_);
  std::size_t begin = i == 0 ? 0 : rowEnds_[i - 1];
  return RowView(this, begin, rowEnds_[i] - begin);
}

// Called when a series' closing brace arrives. It hands back the spare capacity that push_back
// growth left in the flat store.
void Series::Shrink() {
  kinds_.shrink_to_fit();
  bits_.shrink_to_fit();
  texts_.shrink_to_fit();
  rowEnds_.shrink_to_fit();
}

namespace {

// Where the decoder stands: the container whose members or elements arrive now.
enum class At : std::uint8_t {
  // Skip stands for any container the answer model does not read. Open maps a Skip parent to Skip
  // and Scalar ignores it, so everything nested inside one is dropped.
  Root, Results, Result, SeriesList, Series, Tags, Columns, Values, Row, Skip
};
// The member of an object whose value arrives next.
enum class Key : std::uint8_t { Other, Results, Error, Series, Name, Tags, Columns, Values };

// basic_parser calls this handler for each JSON event. The stack of At states mirrors the open
// containers; together with the last key, it decides where each value lands in resp. Every
// callback returns true, so shape faults never stop the parse. They are only noted in layout, and
// just the first one is kept.
struct Handler {
  // An answer is bounded by what the server sends; the caller's time limit bounds that.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Response resp;
  std::vector<At> stack;  // back(): the open container
  Key key = Key::Other;
  std::string tagKey;
  std::string part;    // the pieces so far of a string, key or number split across Feed calls
  std::string layout;  // the first shape fault

  // An empty stack reads as Skip, so a key or container before the root object matches nothing.
  At top() const { return stack.empty() ? At::Skip : stack.back(); }
  // Valid only inside a series, because Open adds each result and series to resp as its object
  // opens.
  Series& series() { return resp.results.back().series.back(); }
  void Fault(std::string_view what) {
    if (layout.empty()) layout = std::string(what);
  }
  // The whole text whose last piece is `s`.
  std::string_view Whole(bj::string_view s) {
    if (part.empty()) return std::string_view(s.data(), s.size());
    part.append(s.data(), s.size());
    return part;
  }

  // A value that is not a container: a row cell, or a member the answer model keeps.
  template <class MakeCell>
  void Scalar(std::optional<std::string_view> text, MakeCell cell) {
    // An empty stack here means the whole document is a single scalar.
    if (stack.empty()) {
      Fault("not a JSON object");
      return;
    }
    // The key picks the member only in object states. In Row, Tags and Columns every value is
    // taken.
    switch (top()) {
      case At::Row:
        if (text) {
          series().AppendText(*text);
        } else {
          // cell runs only here, so on_string can pass a lambda that is never called.
          series().Append(cell());
        }
        break;
      // An error that is not a text (null, say) reports nothing.
      case At::Root:
        if (key == Key::Error && text) resp.error = std::string(*text);
        break;
      case At::Result:
        if (key == Key::Error && text) resp.results.back().error = std::string(*text);
        break;
      case At::Series:
        if (key == Key::Name && text) series().name = std::string(*text);
        break;
      case At::Tags:
        if (text) {
          series().tags.emplace_back(tagKey, std::string(*text));
        } else {
          Fault("a non-text tag value");
        }
        break;
      case At::Columns:
        if (text) {
          series().columns.emplace_back(*text);
        } else {
          Fault("a non-text column name");
        }
        break;
      default:
        break;
    }
  }
  // The new container's state comes from its parent's state, whether it is an object or an array,
  // and, inside an object, the key it belongs to. Any other combination pushes Skip. Results and
  // series are added to resp as their objects open, so an empty result still counts.
  void Open(bool object) {
    At at = At::Skip;
    if (stack.empty()) {
      if (object) {
        at = At::Root;
      } else {
        Fault("not a JSON object");
      }
    } else {
      switch (top()) {
        case At::Root:
          if (!object && key == Key::Results) at = At::Results;
          break;
        case At::Results:
          if (object) {
            resp.results.emplace_back();
            at = At::Result;
          }
          break;
        case At::Result:
          if (!object && key == Key::Series) at = At::SeriesList;
          break;
        case At::SeriesList:
          if (object) {
            resp.results.back().series.emplace_back();
            at = At::Series;
          }
          break;
        case At::Series:
          if (object && key == Key::Tags) at = At::Tags;
          if (!object && key == Key::Columns) at = At::Columns;
          if (!object && key == Key::Values) at = At::Values;
          break;
        case At::Values:
          if (!object) at = At::Row;
          break;
        case At::Row:
          Fault("a value row that holds an array or an object");
          break;
        default:
          break;
      }
    }
    stack.push_back(at);
    key = Key::Other;
  }
  // A closing row becomes one row of its series, and a finished series is shrunk, before its state
  // is popped.
  void Close() {
    if (top() == At::Row) series().EndRow();
    if (top() == At::Series) series().Shrink();
    stack.pop_back();
  }
  // Like a string, a number's text can be split across Feed calls. ExactDouble gets the joined
  // text and the parser's own value. All three number callbacks end here, so every number is
  // stored as a double.
  void Number(bj::string_view last, double approx) {
    double d = platform::json::ExactDouble(Whole(last), approx);
    part.clear();
    Scalar(std::nullopt, [&] { return Value::Number(d); });
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    Open(true);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    Close();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    Open(false);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    Close();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    Scalar(Whole(s), [] { return Value::Null(); });
    part.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  // Keys are matched only where the model reads them. In Tags every key becomes the name of the
  // tag value that follows. part is cleared only after tagKey is copied, because k may point into
  // it.
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view k = Whole(s);
    key = Key::Other;
    switch (top()) {
      case At::Root:
        if (k == "results") key = Key::Results;
        if (k == "error") key = Key::Error;
        break;
      case At::Result:
        if (k == "series") key = Key::Series;
        if (k == "error") key = Key::Error;
        break;
      case At::Series:
        if (k == "name") key = Key::Name;
        if (k == "tags") key = Key::Tags;
        if (k == "columns") key = Key::Columns;
        if (k == "values") key = Key::Values;
        break;
      case At::Tags:
        tagKey = std::string(k);
        break;
      default:
        break;
    }
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    Number(s, static_cast<double>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
    Number(s, static_cast<double>(u));
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    Number(s, d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    Scalar(std::nullopt, [&] { return Value::Bool(b); });
    return true;
  }
  bool on_null(bj::error_code&) {
    Scalar(std::nullopt, [] { return Value::Null(); });
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// JSON's four whitespace characters, the only ones allowed after the value.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Kept behind st_, so answer.h names no Boost.JSON type.
struct ResponseDecoder::State {
  bj::basic_parser<Handler> parser{bj::parse_options{}};
  // offset plus the position inside the current piece gives the byte numbers in messages.
  std::size_t offset = 0;  // bytes fed so far
  // The first fault. Once it is set, Feed ignores pieces and Finish returns it.
  platform::Error fault;
};

ResponseDecoder::ResponseDecoder() : st_(std::make_unique<State>()) {}
ResponseDecoder::~ResponseDecoder() = default;

// write_some gets more = true, so a value cut off at the end of the piece waits for the next
// piece. It returns how many bytes it used. Any byte past those must be whitespace. Once the
// parser is done, later pieces skip parsing and are checked whole. For "{} {}" this check reaches
// the second brace at byte 3.
void ResponseDecoder::Feed(std::string_view piece) {
  State& st = *st_;
  if (st.fault) return;
  std::size_t used = 0;
  if (!st.parser.done()) {
    bj::error_code ec;
    used = st.parser.write_some(true, piece.data(), piece.size(), ec);
    if (ec) {
      st.fault = platform::Error("is not JSON: " + ec.message() + " at byte " +
                                 std::to_string(st.offset + used));
      return;
    }
  }
  for (std::size_t i = used; i < piece.size(); ++i) {
    if (!IsSpace(piece[i])) {
      st.fault = platform::Error("is not JSON: text after the value at byte " +
                                 std::to_string(st.offset + i));
      return;
    }
  }
  st.offset += piece.size();
}

// A write with more = false and no bytes ends the text, which completes a trailing number or fails
// an open container. With no bytes fed at all, the message says "no text". A JSON fault is
// reported before a layout fault. The Response is moved out of the handler.
platform::Result<Response> ResponseDecoder::Finish() {
  State& st = *st_;
  if (!st.fault && !st.parser.done()) {
    bj::error_code ec;
    st.parser.write_some(false, nullptr, 0, ec);
    if (ec || !st.parser.done()) {
      st.fault = platform::Error("is not JSON: " +
                                 (st.offset == 0 ? std::string("no text") : ec.message()) +
                                 " at byte " + std::to_string(st.offset));
    }
  }
  if (st.fault) return st.fault;
  Handler& h = st.parser.handler();
  if (!h.layout.empty()) return platform::Error("has an unexpected layout: " + h.layout);
  return std::move(h.resp);
}

}  // namespace filter::influx
