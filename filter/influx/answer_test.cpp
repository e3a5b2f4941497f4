/*
 * Tests ResponseDecoder on whole answers, number rounding, texts of any length with rows of mixed
 * widths, and faults. Every input is decoded twice: fed whole, and fed one byte at a time. Dump
 * flattens each Response into one line, so both runs and the expected text compare as strings.
 * Faults are checked by message, with the byte position checked only for the whole run.
 */
#include "filter/influx/answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace filter::influx {
namespace {

// Decodes `text` fed whole, and again one byte at a time (every split of a string, key or number
// the network can produce); both must give the same.
platform::Result<Response> Decode(std::string_view text, std::string* splitDump = nullptr);

// A Response in one line: results separated by " | ", each its error and series; a series as
// name{tags}[columns] rows; values as N:number, T:text, true, false, null.
std::string Dump(const Response& r) {
  // Each result starts with "|", so "" means no results and "|" means one empty result. A request
  // error comes first, with a trailing space.
  std::string out;
  if (r.error) out += "error=" + *r.error + " ";
  for (const auto& res : r.results) {
    out += "|";
    if (res.error) out += " error=" + *res.error;
    for (const auto& s : res.series) {
      out += " " + s.name + "{";
      for (const auto& [k, v] : s.tags) out += k + "=" + v + ",";
      out += "}[";
      for (const auto& c : s.columns) out += c + ",";
      out += "]";
      for (std::size_t i = 0; i < s.RowCount(); ++i) {
        out += " (";
        for (std::size_t k = 0; k < s.Row(i).size(); ++k) {
          const Value v = s.Row(i)[k];
          char buf[40];
          switch (v.kind()) {
            case Value::Kind::Null: out += "null,"; break;
            case Value::Kind::True: out += "true,"; break;
            case Value::Kind::False: out += "false,"; break;
            case Value::Kind::Number:
              // %.17g prints enough digits to tell any two doubles apart. So 1e+300 shows the
              // nearest double as 1.0000000000000001e+300.
              std::snprintf(buf, sizeof buf, "N:%.17g,", v.number());
              out += buf;
              break;
            case Value::Kind::Text: out += "T:" + std::string(s.Text(v)) + ","; break;
          }
        }
        out += ")";
      }
    }
  }
  return out;
}

// Both decoders are finished, but only the whole run's result is returned. The split run comes
// back as its dump or as "error: " plus its message, for the caller to compare.
platform::Result<Response> Decode(std::string_view text, std::string* splitDump) {
  ResponseDecoder whole;
  whole.Feed(text);
  ResponseDecoder split;
  // One-byte pieces split every string, key and number, so every part path of the handler is
  // exercised.
  for (char c : text) split.Feed(std::string_view(&c, 1));
  auto a = whole.Finish();
  auto b = split.Finish();
  if (splitDump) *splitDump = b.ok() ? Dump(b.value()) : "error: " + b.error().message();
  return a;
}

TEST(ResponseDecoder, Answers) {
  struct Case {
    const char* name;
    const char* text;
    const char* dump;
  } cases[] = {
      {"grouped by a tag",
       R"({"results":[{"statement_id":0,"series":[{"name":"m","tags":{"MemberID":"101"},"columns":["time","a","b"],"values":[["2025-12-15T12:00:00Z",8,10]]},{"name":"m","tags":{"MemberID":"102"},"columns":["time","a","b"],"values":[["2025-12-15T12:00:00Z",5,7],["2025-12-15T12:00:01Z",1e+300,7]]}]}]})"
       "\n",
       "| m{MemberID=101,}[time,a,b,] (T:2025-12-15T12:00:00Z,N:8,N:10,) "
       "m{MemberID=102,}[time,a,b,] (T:2025-12-15T12:00:00Z,N:5,N:7,) "
       "(T:2025-12-15T12:00:01Z,N:1.0000000000000001e+300,N:7,)"},
      {"every kind of value",
       R"({"results":[{"series":[{"name":"k","columns":["a","b","c","d","e"],"values":[[true,false,null,"q\"\u00e9\\",-0.5],[]]}]}]})",
       "| k{}[a,b,c,d,e,] (true,false,null,T:q\"\xC3\xA9\\,N:-0.5,) ()"},
      {"no series", R"({"results":[{"statement_id":0}]})", "|"},
      {"no result at all", "{}", ""},
      {"several statements", R"({"results":[{"statement_id":0},{"statement_id":1,"series":[{"name":"x","columns":["v"],"values":[[1]]}]}]})",
       "|| x{}[v,] (N:1,)"},
      {"error of the request", R"({"error":"error parsing query: found d, expected ; at line 1, char 43"})",
       "error=error parsing query: found d, expected ; at line 1, char 43 "},
      {"error of a statement", R"({"results":[{"statement_id":0,"error":"database not found: nope"}]})",
       "| error=database not found: nope"},
      {"unknown members skipped, however deep",
       R"({"x":{"results":[1]},"results":[{"messages":[{"level":"warning","text":"t"}],"series":[{"partial":true,"name":"p","more":{"columns":[5]},"columns":["v"],"values":[[2]]}]}],"error":null})",
       "| p{}[v,] (N:2,)"},
  };
  // In the skipping case, the "results" inside "x" and the "columns" inside "more" sit under Skip
  // states. The root's "error":null is not a text, so it reports nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string split;
    auto r = Decode(c.text, &split);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Dump(r.value()), c.dump);
    EXPECT_EQ(split, c.dump);
  }
}

// The 302-byte text needs a two-byte length prefix, while each empty text takes one zero byte. Row
// widths 2,1,3,2 make the series switch from one width to kept row ends at the second row.
TEST(ResponseDecoder, TextsOfAnyLengthAndRowsOfMixedWidths) {
  std::string longText(300, 'x');
  longText += "\xC3\xA9";
  std::string text = R"({"results":[{"series":[{"columns":["a","b"],"values":[["s",")" + longText +
                     R"("],[""],[1,"",null],["z",2]]}]}]})";
  auto r = Decode(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Series& s = r.value().results.at(0).series.at(0);
  ASSERT_EQ(s.RowCount(), 4u);
  std::vector<std::size_t> widths;
  for (std::size_t i = 0; i < s.RowCount(); ++i) widths.push_back(s.Row(i).size());
  EXPECT_EQ(widths, (std::vector<std::size_t>{2, 1, 3, 2}));
  EXPECT_EQ(s.Text(s.Row(0)[1]), longText);
  EXPECT_EQ(s.Text(s.Row(1)[0]), "");
  EXPECT_EQ(s.Text(s.Row(3)[0]), "z");
  EXPECT_EQ(s.Row(2)[2].kind(), Value::Kind::Null);
}

// 9007199254740993 is 2^53+1, exactly halfway between two doubles, so it rounds to the even one.
// 18446744073709551617 exceeds 64-bit integers, so the parser reports it as a double. Values past
// the double range give infinity, and values below it give zero.
TEST(ResponseDecoder, NumbersAreCorrectlyRoundedDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"5", 5.0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"18446744073709551617", 18446744073709551616.0},  // beyond 64-bit integers
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", inf},  // past the largest double's rounding range
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = std::string(R"({"results":[{"series":[{"columns":["v"],"values":[[)") +
                       c.text + "]]}]}]}";
    std::string split;
    auto r = Decode(text, &split);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Series& s = r.value().results.at(0).series.at(0);
    ASSERT_EQ(s.RowCount(), 1u);
    ASSERT_EQ(s.Row(0)[0].kind(), Value::Kind::Number);
    EXPECT_EQ(s.Row(0)[0].number(), c.want);
    // The split run must give the same dump, so a number cut into one-byte pieces decodes to the
    // same double.
    EXPECT_EQ(Dump(r.value()), split);
  }
}

// Byte numbers count from the start of the text. The unfinished answer is 22 bytes long, so its
// fault is at byte 22. In "{} {}" the second brace is byte 3.
TEST(ResponseDecoder, Faults) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "is not JSON: no text at byte 0"},
      {"<html>bad gateway</html>", "is not JSON: syntax error at byte 0"},
      {R"({"results":[{"series":)", "is not JSON: incomplete JSON at byte 22"},
      {"{} {}", "is not JSON: text after the value at byte 3"},
      {"[]", "has an unexpected layout: not a JSON object"},
      {R"({"results":[{"series":[{"columns":["v"],"values":[[[1]]]}]}]})",
       "has an unexpected layout: a value row that holds an array or an object"},
      {R"({"results":[{"series":[{"columns":[7]}]}]})",
       "has an unexpected layout: a non-text column name"},
      {R"({"results":[{"series":[{"tags":{"MemberID":101}}]}]})",
       "has an unexpected layout: a non-text tag value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string split;
    auto r = Decode(c.text, &split);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // Only 30 characters are compared for the split run. That leaves out the byte position, and
    // for layout faults the end of the message.
    EXPECT_EQ(split.substr(0, 30), ("error: " + std::string(c.error)).substr(0, 30));
  }
}

}  // namespace
}  // namespace filter::influx
