/*
 * Exercises the platform::json layer through small records that BOOST_DESCRIBE_STRUCT makes
 * visible to Decode and Encode, base members included. ParseWhole and ParseFirst turn text into
 * boost::json values, Decode copies those values into records, maps, lists and hook types, Encode
 * writes values back as compact text, and Indent reformats raw text without decoding it. JsonKey
 * overloads and JsonDecode/JsonEncode free functions are the hooks the layer finds for a type to
 * rename or skip members or to read and write the type itself. MustParse and MustEncode wrap the
 * fallible calls so a failed step is reported by gtest and the test goes on with an empty result.
 * Error texts are compared verbatim, so any change in their wording breaks these tests.
 */
#include "platform/json/json.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/text/print.h"

namespace jsontest {

using platform::json::Map;
using platform::json::Slice;

// Innermost record, reached through Server.Connectors; the int Port is where the integer range and
// fraction checks show up, and error texts name this type first and then the member path from the
// decoded root.
struct Connector {
  std::string Type;
  std::string BindHost;
  int Port = 0;
};
// Encode writes members in the order listed here, as the expected outputs below show.
BOOST_DESCRIBE_STRUCT(Connector, (), (Type, BindHost, Port))

struct Server {
  std::string ContextPath;
  // A std::vector has no nil state: it encodes as [] when empty, and JSON null decodes to an empty
  // vector.
  std::vector<Connector> Connectors;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(Server, (), (ContextPath, Connectors, Version))

struct Service {
  std::string Address;
  long long Timeout = 0;        // computed, never in JSON
  std::string TimeoutText;
};
BOOST_DESCRIBE_STRUCT(Service, (), (Address, Timeout, TimeoutText))
std::string_view JsonKey(const Service*, std::string_view member) {
  // Returning kSkip drops Timeout from both decoding and encoding, while the empty view keeps
  // Address and TimeoutText under their own names, as RenamedAndSkippedMembers shows.
  return member == "Timeout" ? platform::json::kSkip : "";
}

struct Configuration {
  jsontest::Server Server;  // named like its type, as configuration records are
  // Map rather than std::map, so an App that never touched Services encodes it as null; see the
  // App{} case in RecordsMapsAndContainers.
  Map<Service> Services;
  bool Enabled = false;
};
BOOST_DESCRIBE_STRUCT(Configuration, (), (Server, Services, Enabled))

// Members of the base come first, as the fields of an embedded record do.
struct App : Configuration {
  std::string DataDir;
};
BOOST_DESCRIBE_STRUCT(App, (Configuration), (DataDir))

// A text kept as "<...>" in JSON, standing for types that read and write themselves.
struct Angle {
  std::string inner;
};
// Decode hook: null leaves out untouched, and any non-string, string shorter than two characters
// or string not led by '<' gives an error that Decode returns as it is and that stops decoding.
platform::Error JsonDecode(const boost::json::value& v, Angle& out) {
  if (v.is_null()) return {};
  if (!v.is_string() || v.get_string().size() < 2 || v.get_string().front() != '<') {
    return platform::Error("not an angle");
  }
  // subview(1, size - 2) keeps what lies between the first and last characters: for "<z>", size 3,
  // one character from position 1, giving "z".
  out.inner = std::string(v.get_string().subview(1, v.get_string().size() - 2));
  return {};
}
platform::Error JsonEncode(std::string& out, const Angle& a) {
  platform::json::AppendString(out, "<" + a.inner + ">");
  return {};
}

// One member of each kind Decode and Encode handle, each starting with a non-default value so a
// test can tell whether null or partial input replaced, cleared or kept it.
struct Kinds {
  std::string Text = "t";
  long long Int = 7;
  double Real = 1.5;
  bool Flag = true;
  Connector Record{"http", "h", 1};
  std::vector<int> List{1};
  std::map<std::string, int> Table{{"a", 1}};
  // Slice and Map tell nil apart from empty: a nil one encodes as null, an empty one as [] or {}.
  Slice<int> NilList{1};
  Map<int> NilTable{{"a", 1}};
  std::optional<int> Opt = 3;
  std::unique_ptr<Connector> Ptr = std::make_unique<Connector>();
  Angle Custom{"c"};
  // Holds any JSON; decoding into it reads every number as a double.
  boost::json::value Any = 1;
};
BOOST_DESCRIBE_STRUCT(Kinds, (),
                      (Text, Int, Real, Flag, Record, List, Table, NilList, NilTable, Opt, Ptr,
                       Custom, Any))

// Two members that differ only in letter case.
struct Cased {
  // Declared before Name, so a key that matches both members only when case is ignored goes here.
  std::string name;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Cased, (), (name, Name))

struct Renamed {
  long long PanelID = 0;
  std::string RefID;
  std::string Plain;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (PanelID, RefID, Plain))
std::string_view JsonKey(const Renamed*, std::string_view member) {
  // KeyFrom pairs each member with the key it uses; with all three renamed here, the declared
  // names no longer act as keys for Decode or Encode.
  return platform::json::KeyFrom(member, {{"PanelID", "panelId"}, {"RefID", "refId"}, {"Plain", "body"}});
}

// One member per numeric width; the type names in the error texts, such as int64, uint8 or
// float32, follow each member's C++ type.
struct Ints {
  long long I64 = 0;
  int I32 = 0;
  unsigned char U8 = 0;
  unsigned long long U64 = 0;
  double F64 = 0;
  float F32 = 0;
};
BOOST_DESCRIBE_STRUCT(Ints, (), (I64, I32, U8, U64, F64, F32))

struct WithFunction {
  std::string Name;
  // No JSON form: Encode fails only when a WithFunction is actually written, so a Routes with no
  // Defs still encodes.
  std::function<void()> Handler;
};
BOOST_DESCRIBE_STRUCT(WithFunction, (), (Name, Handler))

struct Routes {
  std::vector<WithFunction> Defs;
};
BOOST_DESCRIBE_STRUCT(Routes, (), (Defs))

}  // namespace jsontest

namespace platform::json {
namespace {

using namespace jsontest;

// On a parse failure the expectation records the text and the message, and the caller goes on with
// a null value.
boost::json::value MustParse(std::string_view text) {
  auto r = ParseWhole(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return r.ok() ? r.value() : boost::json::value();
}

template <class T>
std::string MustEncode(const T& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : "";
}

// ---- Decoding ----

TEST(DecodeTest, KeysMatchWithoutRegardToCase) {
  // The same document in several spellings of key case; each must fill App identically, base
  // members and nested records alike.
  const char* texts[] = {
      R"({"Server":{"ContextPath":"/x","Connectors":[{"Type":"http","Port":8080}]},"DataDir":"d"})",
      R"({"server":{"contextpath":"/x","connectors":[{"type":"http","port":8080}]},"datadir":"d"})",
      R"({"SERVER":{"CONTEXTPATH":"/x","CONNECTORS":[{"TYPE":"http","PORT":8080}]},"DATADIR":"d"})",
      // The long s folds to s, as Unicode case folding has it.
      "{\"\xC5\xBF" "erver\":{\"ContextPath\":\"/x\","
      "\"Connector\xC5\xBF\":[{\"Type\":\"http\",\"Port\":8080}]},\"DataDir\":\"d\"}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    App app;
    // Decode returns an Error that converts to false when there was no fault.
    ASSERT_FALSE(Decode(MustParse(text), app));
    EXPECT_EQ(app.Server.ContextPath, "/x");
    ASSERT_EQ(app.Server.Connectors.size(), 1u);
    EXPECT_EQ(app.Server.Connectors[0].Type, "http");
    EXPECT_EQ(app.Server.Connectors[0].Port, 8080);
    EXPECT_EQ(app.DataDir, "d");
  }
}

// An exact key match wins over a folded one whatever the member order; with no exact match the
// first declared member, name, takes the key. In the last case nAme folds to name while Name
// matches Name exactly, so each member gets its own value.
TEST(DecodeTest, ExactMatchBeatsEarlierFoldedMatch) {
  struct Case {
    const char* text;
    const char* lower;  // member `name`
    const char* upper;  // member `Name`
  } cases[] = {
      {R"({"Name":"x"})", "", "x"},    // exact, though `name` is declared first
      {R"({"name":"x"})", "x", ""},
      {R"({"NAME":"x"})", "x", ""},    // no exact match: the first member in order
      {R"({"nAme":"x","Name":"y"})", "x", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cased v;
    ASSERT_FALSE(Decode(MustParse(c.text), v));
    EXPECT_EQ(v.name, c.lower);
    EXPECT_EQ(v.Name, c.upper);
  }
}

// Every key except Unknown and Portx folds to Port, so whichever comes last sets it; keys that
// match no member, nested values and near misses like Portx included, are skipped without error.
TEST(DecodeTest, LaterKeyWinsAndUnknownKeysAreIgnored) {
  struct Case {
    const char* text;
    int port;
  } cases[] = {
      {R"({"Port":1,"Port":2})", 2},
      {R"({"port":1,"Port":2})", 2},
      {R"({"Port":1,"port":2})", 2},
      // The repeated "port" is the last word on the member, not the "Port" between.
      {R"({"port":1,"Port":2,"port":3})", 3},
      {R"({"Port":1,"Unknown":{"deep":[1,2]},"Portx":5})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Connector v;
    ASSERT_FALSE(Decode(MustParse(c.text), v));
    EXPECT_EQ(v.Port, c.port);
  }
}

// Null keeps scalars, records and hook types, but empties std containers, makes Slice and Map nil,
// resets optional and unique_ptr, and makes Any null.
TEST(DecodeTest, NullKeepsScalarsAndRecordsAndEmptiesContainers) {
  Kinds v;
  ASSERT_FALSE(Decode(MustParse(R"({"Text":null,"Int":null,"Real":null,"Flag":null,
      "Record":null,"List":null,"Table":null,"NilList":null,"NilTable":null,"Opt":null,
      "Ptr":null,"Custom":null,"Any":null})"), v));
  EXPECT_EQ(v.Text, "t");
  EXPECT_EQ(v.Int, 7);
  EXPECT_EQ(v.Real, 1.5);
  EXPECT_TRUE(v.Flag);
  EXPECT_EQ(v.Record.Type, "http");
  EXPECT_EQ(v.Custom.inner, "c");
  EXPECT_TRUE(v.List.empty());
  EXPECT_TRUE(v.Table.empty());
  EXPECT_TRUE(v.NilList.is_nil());
  EXPECT_TRUE(v.NilTable.is_nil());
  EXPECT_FALSE(v.Opt.has_value());
  EXPECT_EQ(v.Ptr, nullptr);
  EXPECT_TRUE(v.Any.is_null());
  // The encoding checks all of it at once: a nil Slice or Map writes null, while the cleared List
  // and Table write [] and {}.
  EXPECT_EQ(MustEncode(v),
            R"({"Text":"t","Int":7,"Real":1.5,"Flag":true,"Record":{"Type":"http","BindHost":"h","Port":1},)"
            R"("List":[],"Table":{},"NilList":null,"NilTable":null,"Opt":null,"Ptr":null,"Custom":"\u003cc\u003e","Any":null})");
}

TEST(DecodeTest, ValuesOfEachKind) {
  // Ptr is reset first, so decoding an object into it must make a fresh Connector.
  Kinds v;
  v.Ptr.reset();
  ASSERT_FALSE(Decode(MustParse(R"({"Text":"a\u00e9\n\"\\","Int":-3,"Real":2,"Flag":false,
      "Record":{"Port":9},"List":[4,5],"Table":{"b":2},"NilList":[],"NilTable":{},"Opt":4,
      "Ptr":{"Type":"https"},"Custom":"<z>","Any":{"n":5,"l":[1,"s",true,null]}})"), v));
  EXPECT_EQ(v.Text, "a\xC3\xA9\n\"\\");
  EXPECT_EQ(v.Int, -3);
  // A floating member takes the integer 2; only integer members reject fractions and exponents.
  EXPECT_EQ(v.Real, 2.0);
  EXPECT_FALSE(v.Flag);
  // A record given in part keeps the members it was not given.
  EXPECT_EQ(v.Record.Type, "http");
  EXPECT_EQ(v.Record.Port, 9);
  // Lists are replaced wholesale: [4,5] drops the starting 1.
  EXPECT_EQ(v.List, (std::vector<int>{4, 5}));
  // Maps gain keys; the keys they had stay.
  EXPECT_EQ(v.Table, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  // An empty array makes NilList empty but no longer nil, replacing its starting {1}.
  EXPECT_TRUE(v.NilList.empty());
  EXPECT_FALSE(v.NilList.is_nil());
  EXPECT_EQ(v.NilTable.size(), 1u);  // {"a":1} kept
  EXPECT_EQ(v.Opt, 4);
  ASSERT_NE(v.Ptr, nullptr);
  EXPECT_EQ(v.Ptr->Type, "https");
  EXPECT_EQ(v.Custom.inner, "z");
  // Any JSON: numbers are read as double.
  ASSERT_TRUE(v.Any.is_object());
  EXPECT_TRUE(v.Any.at("n").is_double());
  EXPECT_EQ(v.Any.at("n").get_double(), 5.0);
  EXPECT_EQ(MustEncode(v.Any.at("l")), R"([1,"s",true,null])");
  // Array elements follow the same double rule, yet a whole double such as 1.0 still encodes as 1.
  EXPECT_TRUE(v.Any.at("l").at(0).is_double());
}

// Each error names the JSON kind found, the innermost record type, the member path from the root
// in declared case (bindhost reports BindHost), and the target type as int, string, []T or
// map[string]T with namespace-qualified names. Map keys such as db join the path, and rejected
// numbers are printed in short form, so 1e3 reads 1000.
TEST(DecodeTest, WrongTypesNameThePathAndTheType) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"Server":{"Connectors":[{"Port":"8080"}]}})",
       "json: cannot unmarshal string into struct field Connector.Server.Connectors.Port of type int"},
      {R"({"server":{"connectors":[{"bindhost":5}]}})",
       "json: cannot unmarshal number into struct field Connector.Server.Connectors.BindHost of type string"},
      {R"({"Server":{"Connectors":{"Port":1}}})",
       "json: cannot unmarshal object into struct field Server.Server.Connectors of type []jsontest.Connector"},
      {R"({"Server":{"Connectors":[{"Port":8080.5}]}})",
       "json: cannot unmarshal number 8080.5 into struct field Connector.Server.Connectors.Port of type int"},
      {R"({"Server":{"Connectors":[{"Port":1e3}]}})",
       "json: cannot unmarshal number 1000 into struct field Connector.Server.Connectors.Port of type int"},
      {R"({"Services":{"db":{"Address":true}}})",
       "json: cannot unmarshal bool into struct field Service.Services.db.Address of type string"},
      {R"({"Services":[]})",
       "json: cannot unmarshal array into struct field App.Services of type map[string]jsontest.Service"},
      {R"({"Enabled":"yes"})", "json: cannot unmarshal string into struct field App.Enabled of type bool"},
      {R"({"Server":"x"})", "json: cannot unmarshal string into struct field App.Server of type jsontest.Server"},
      {R"([1])", "json: cannot unmarshal array into value of type jsontest.App"},
      {R"("x")", "json: cannot unmarshal string into value of type jsontest.App"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    App app;
    // message() is empty when there is no fault; every case here fails.
    EXPECT_EQ(Decode(MustParse(c.text), app).message(), c.error);
  }
}

TEST(DecodeTest, WrongTypeLeavesTheMemberAndDecodingGoesOn) {
  App app;
  app.Server.ContextPath = "old";
  // Two faults, ContextPath and Enabled both given numbers; Version and DataDir must still be
  // read, and the wrong-typed ContextPath is not assigned, so it keeps "old".
  Error err = Decode(MustParse(R"({"Server":{"ContextPath":1,"Version":"v"},"Enabled":2,"DataDir":"d"})"), app);
  // The first fault is the one reported; everything else was still read.
  EXPECT_EQ(err.message(),
            "json: cannot unmarshal number into struct field Server.Server.ContextPath of type string");
  EXPECT_EQ(app.Server.ContextPath, "old");
  EXPECT_EQ(app.Server.Version, "v");
  EXPECT_EQ(app.DataDir, "d");
}

// The largest value each width holds passes and one past it fails. -9223372036854775809 fits
// neither int64 nor uint64, so it parses as a double and is printed rounded; 1.0 is still rejected
// for int64; 1e400 parses to infinity, so its text says out of range; 3.5e38 fits a double but not
// a float32.
TEST(DecodeTest, NumbersMustFitTheirMember) {
  struct Case {
    const char* text;
    const char* error;  // "" when accepted
  } cases[] = {
      {R"({"I64":9223372036854775807})", ""},
      {R"({"I64":-9223372036854775808})", ""},
      {R"({"I64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into struct field Ints.I64 of type int64"},
      {R"({"I64":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775808 into struct field Ints.I64 of type int64"},
      {R"({"I64":-0})", ""},
      {R"({"I64":1.0})", "json: cannot unmarshal number 1 into struct field Ints.I64 of type int64"},
      {R"({"I32":2147483647})", ""},
      {R"({"I32":2147483648})",
       "json: cannot unmarshal number 2147483648 into struct field Ints.I32 of type int"},
      {R"({"U8":255})", ""},
      {R"({"U8":256})", "json: cannot unmarshal number 256 into struct field Ints.U8 of type uint8"},
      {R"({"U8":-1})", "json: cannot unmarshal number -1 into struct field Ints.U8 of type uint8"},
      {R"({"U64":18446744073709551615})", ""},
      {R"({"F64":1e308})", ""},
      {R"({"F64":-5})", ""},
      {R"({"F64":1e400})", "json: cannot unmarshal number out of range into struct field Ints.F64 of type float64"},
      {R"({"F32":3.4e38})", ""},
      {R"({"F32":3.5e38})", "json: cannot unmarshal number 3.5e+38 into struct field Ints.F32 of type float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Ints v;
    EXPECT_EQ(Decode(MustParse(c.text), v).message(), c.error);
  }
  // Both extremes at once, checked by value rather than by error text.
  Ints v;
  ASSERT_FALSE(Decode(MustParse(R"({"I64":-9223372036854775808,"U64":18446744073709551615})"), v));
  EXPECT_EQ(v.I64, INT64_MIN);
  EXPECT_EQ(v.U64, UINT64_MAX);
}

TEST(DecodeTest, HookErrorsStopDecodingAsTheyAre) {
  // Custom comes before Text, so Text stays "t": a hook error ends decoding at once and comes back
  // without the path prefix that type errors get.
  Kinds v;
  Error err = Decode(MustParse(R"({"Custom":"plain","Text":"later"})"), v);
  EXPECT_EQ(err.message(), "not an angle");
  EXPECT_EQ(v.Text, "t");
}

TEST(DecodeTest, RenamedAndSkippedMembers) {
  Renamed r;
  // PANELID and REFID reach the new names by folding; Plain is now only a declared name and is
  // ignored, while BODY fills Plain.
  ASSERT_FALSE(Decode(MustParse(R"({"PANELID":4,"REFID":"A","Plain":"no","BODY":"p"})"), r));
  // Keys match the new names, in any letter case; the old name is no key any more.
  EXPECT_EQ(r.PanelID, 4);
  EXPECT_EQ(r.RefID, "A");
  EXPECT_EQ(r.Plain, "p");
  EXPECT_EQ(MustEncode(r), R"({"panelId":4,"refId":"A","body":"p"})");

  Service s;
  s.Timeout = 5;
  // Timeout is skipped both ways: 99 is ignored so the preset 5 stays, and the encoding has no
  // Timeout key.
  ASSERT_FALSE(Decode(MustParse(R"({"Timeout":99,"TimeoutText":"1s"})"), s));
  EXPECT_EQ(s.Timeout, 5);
  EXPECT_EQ(s.TimeoutText, "1s");
  EXPECT_EQ(MustEncode(s), R"({"Address":"","TimeoutText":"1s"})");
}

// ---- Parsing ----

TEST(ParseTest, FirstValueOnlyOrWholeText) {
  // ParseFirst stops after the first value and ignores what follows; ParseWhole allows only
  // whitespace after it. Offsets count bytes from zero, so in {"a" 1} the 1 is at offset 5, and a
  // comment fails at offset 0.
  struct Case {
    const char* text;
    const char* first;  // serialized result, or the error
    const char* whole;
  } cases[] = {
      {R"({"a":1} {"a":2})", R"({"a":1})", "invalid character '{' after top-level value"},
      {"{\"a\":1} \n\t", R"({"a":1})", R"({"a":1})"},
      {"  [1,2]x", "[1,2]", "invalid character 'x' after top-level value"},
      {"123 x", "123", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character '1' in JSON at offset 5", "invalid character '1' in JSON at offset 5"},
      {"\"a\x01\"", "invalid character '\\x01' in JSON at offset 2", "invalid character '\\x01' in JSON at offset 2"},
      {"[1,]", "invalid character ']' in JSON at offset 3", "invalid character ']' in JSON at offset 3"},
      {"// c\n1", "invalid character '/' in JSON at offset 0", "invalid character '/' in JSON at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto first = ParseFirst(c.text);
    // Successful results are compared in encoded form, so both outcomes reduce to one string.
    EXPECT_EQ(first.ok() ? MustEncode(first.value()) : first.error().message(), c.first);
    auto whole = ParseWhole(c.text);
    EXPECT_EQ(whole.ok() ? MustEncode(whole.value()) : whole.error().message(), c.whole);
  }
}

// Integers that fit int64 stay int64, those that fit only uint64 become uint64, and larger ones
// become double; -0 stays an int64.
TEST(ParseTest, NumbersKeepTheirKindAndExactValue) {
  auto v = MustParse("[9223372036854775807,9223372036854775808,18446744073709551616,-0]");
  EXPECT_TRUE(v.at(0).is_int64());
  EXPECT_TRUE(v.at(1).is_uint64());
  EXPECT_TRUE(v.at(2).is_double());
  EXPECT_TRUE(v.at(3).is_int64());
  // Texts that a fast but inexact conversion gets wrong in the last place.
  for (const char* text : {"1.3927926388013963e-143", "5.409760742964738e+124", "0.1",
                           "2.2250738585072011e-308", "4.9e-324", "1.7976931348623157e308",
                           "-6.689921856898562e-217"}) {
    SCOPED_TRACE(text);
    // from_chars is the reference, and the parsed double must match it bit for bit, not just
    // compare equal.
    double want = 0;
    std::from_chars(text, text + std::strlen(text), want);
    auto got = MustParse(text);
    ASSERT_TRUE(got.is_double());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.get_double()), std::bit_cast<std::uint64_t>(want));
  }
  // Beyond the range: zero (keeping its sign) below, infinity above.
  EXPECT_EQ(MustParse("1e-400").get_double(), 0.0);
  // signbit is needed because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(MustParse("-1e-400").get_double()));
  EXPECT_EQ(MustParse("1e400").get_double(), HUGE_VAL);
  EXPECT_EQ(MustParse("-1e400").get_double(), -HUGE_VAL);
}

TEST(ParseTest, InvalidUtf8BecomesReplacementCharacters) {
  // The key ends in a byte that starts no sequence; the value yields one replacement character for
  // the lone lead byte before '(' and three for the three bytes after it.
  auto v = MustParse("{\"k\xFF\":\"a\xC3\x28\xED\xA0\x80z\"}");
  ASSERT_TRUE(v.is_object());
  const auto& o = v.get_object();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::string(o.begin()->key()), "k\xEF\xBF\xBD");
  // Each byte that starts no valid sequence is replaced on its own.
  EXPECT_EQ(std::string(o.begin()->value().get_string()),
            "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(ParseTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* text;  // a JSON string
    std::string want;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\udc00")", fffd},
      {R"("\uDBFF\u0041")", fffd + "A"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Alone, and inside a longer text: the parser reads escapes near the end another way.
    auto bare = ParseWhole(c.text);
    ASSERT_TRUE(bare.ok()) << bare.error().message();
    EXPECT_EQ(std::string(bare.value().get_string()), c.want);
    // The same escape used as a key, as an array element, and followed by a 16-character string,
    // so it is no longer near the end of the input.
    auto inside = ParseWhole(std::string("{") + c.text + R"(: [)" + c.text + R"(, "0123456789abcdef"]})");
    ASSERT_TRUE(inside.ok()) << inside.error().message();
    const auto& o = inside.value().get_object();
    EXPECT_EQ(std::string(o.begin()->key()), c.want);
    EXPECT_EQ(std::string(o.begin()->value().at(0).get_string()), c.want);
    // Indenting takes them as they are written.
    std::string out;
    EXPECT_FALSE(Indent(out, c.text, "", "  "));
    EXPECT_EQ(out, c.text);
  }
}

TEST(ParseTest, OtherEscapeErrorsNearSurrogatesKeepTheirTextAndOffset) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("\ud800\uzzzz")", "invalid JSON at offset 9: expected hex digit"},
      {R"("\ud800\u12")", "invalid JSON at offset 11: expected hex digit"},
      {R"("\ud800\uDC0z")", "invalid JSON at offset 12: expected hex digit"},
      {R"("\ud80")", "invalid JSON at offset 6: expected hex digit"},
      {R"("\ud800\x")", "invalid character 'x' in JSON at offset 8"},
      {R"("\ud800\)", "unexpected end of JSON input"},
      {R"("\ud800)", "unexpected end of JSON input"},
      {R"(["\ud800\uzzzz","0123456789"])", "invalid JSON at offset 10: expected hex digit"},
      {R"(["\ud800\u12zz","0123456789"])", "invalid JSON at offset 12: expected hex digit"},
      {R"(["\ud800\uDC0z","0123456789"])", "invalid JSON at offset 13: expected hex digit"},
      {R"(["\ud800\x","0123456789"])", "invalid character 'x' in JSON at offset 9"},
      // Past a mended surrogate the parser goes on to the next fault.
      {R"(["\ud800", x])", "invalid character 'x' in JSON at offset 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseWhole(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    std::string out;
    EXPECT_EQ(Indent(out, c.text, "", "  ").message(), c.error);
  }
}

// The escape near the start and the long runs after it make the parser cross its internal buffers;
// the full text must come back with \n turned into a newline.
TEST(ParseTest, LongStringsWithEscapesSurviveWhole) {
  std::string text(9000, 'x');
  text += "\xC3\xA9";  // a two-byte character across the parser's internal buffers
  text += std::string(9000, 'y');
  auto v = MustParse("\"" + std::string(5000, 'a') + "\\n" + text + "\"");
  EXPECT_EQ(std::string(v.get_string()), std::string(5000, 'a') + "\n" + text);
}

// 5000 levels parse; 20000 exceed the nesting limit and must fail.
TEST(ParseTest, DeepNestingWithinLimit) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(ParseWhole(deep).ok());
  std::string tooDeep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(ParseWhole(tooDeep).ok());
}

// ---- Encoding ----

TEST(EncodeTest, RecordsMapsAndContainers) {
  // Map keys are written in byte order, so "Beta" precedes "alpha"; Timeout is never written even
  // when set.
  App app;
  app.DataDir = "/data";
  app.Server.ContextPath = "/filter";
  app.Server.Connectors.push_back({"http", "", 8080});
  app.Services["zeta"].Address = "z";
  app.Services["alpha"].Address = "a";
  app.Services["Beta"].Timeout = 3;
  EXPECT_EQ(MustEncode(app),
            R"({"Server":{"ContextPath":"/filter","Connectors":[{"Type":"http","BindHost":"","Port":8080}],"Version":""},)"
            R"("Services":{"Beta":{"Address":"","TimeoutText":""},"alpha":{"Address":"a","TimeoutText":""},)"
            R"("zeta":{"Address":"z","TimeoutText":""}},"Enabled":false,"DataDir":"/data"})");
  // A default App writes null for its untouched Services Map but [] for its std::vector
  // Connectors.
  EXPECT_EQ(MustEncode(App{}),
            R"({"Server":{"ContextPath":"","Connectors":[],"Version":""},"Services":null,"Enabled":false,"DataDir":""})");
}

// Slice and Map start nil and stay non-nil once written to, even after clear; set_nil brings null
// back. A Slice built from a std::vector, even an empty one, is non-nil, and plain std containers
// write [] or {}.
TEST(EncodeTest, NilAndEmptyContainers) {
  Slice<int> nilList;
  EXPECT_EQ(MustEncode(nilList), "null");
  Slice<int> grown;
  grown.push_back(1);
  grown.clear();
  EXPECT_EQ(MustEncode(grown), "[]");
  Slice<int> fromVector = std::vector<int>{};
  EXPECT_EQ(MustEncode(fromVector), "[]");
  Slice<int> listed{1, 2};
  EXPECT_EQ(MustEncode(listed), "[1,2]");
  listed.set_nil();
  EXPECT_EQ(MustEncode(listed), "null");

  Map<int> nilMap;
  EXPECT_EQ(MustEncode(nilMap), "null");
  Map<int> touched;
  touched["b"] = 2;
  touched["a"] = 1;
  EXPECT_EQ(MustEncode(touched), R"({"a":1,"b":2})");
  touched.clear();
  EXPECT_EQ(MustEncode(touched), "{}");

  EXPECT_EQ(MustEncode(std::vector<int>{}), "[]");
  EXPECT_EQ(MustEncode(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(MustEncode(std::optional<int>{}), "null");
  EXPECT_EQ(MustEncode(std::vector<bool>{true, false}), "[true,false]");

  // Decoded containers remember which they were.
  Slice<int> s{7};
  ASSERT_FALSE(Decode(MustParse("[]"), s));
  EXPECT_EQ(MustEncode(s), "[]");
  // Decoding null makes s nil again.
  ASSERT_FALSE(Decode(MustParse("null"), s));
  EXPECT_EQ(MustEncode(s), "null");
}

// The text printer shows a Slice as space-separated items and a Map as map[k:v] in sorted key
// order; the empty Slice<int>{} prints as [].
TEST(EncodeTest, ContainersStillPrintAsListsAndMaps) {
  Slice<int> s{1, 2};
  Map<int> m;
  m["b"] = 2;
  m["a"] = 1;
  EXPECT_EQ(platform::text::ToString(s), "[1 2]");
  EXPECT_EQ(platform::text::ToString(m), "map[a:1 b:2]");
  EXPECT_EQ(platform::text::ToString(Slice<int>{}), "[]");
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\u0008\u000c")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // nor is an overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(MustEncode(c.in), c.out);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(MustEncode(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// Shortest text that reads back to the same value: plain decimals for 1e-6 up to 1e20, e-notation
// with a signed exponent beyond, as 1e21 and 1e-7 show. Floats use their own shortest form, so
// 0.1f prints 0.1.
TEST(EncodeTest, FloatsInShortestForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {100, "100"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(MustEncode(c.in), c.out);
  }
  EXPECT_EQ(MustEncode(0.1f), "0.1");
  EXPECT_EQ(MustEncode(1e-7f), "1e-7");
  // NaN and the infinities fail with unsupported value; one inside a vector fails the whole
  // Encode.
  EXPECT_EQ(Encode(std::nan("")).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(Encode(HUGE_VAL).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(Encode(std::vector<double>{1, -HUGE_VAL}).error().message(),
            "json: unsupported value: -Inf");
}

TEST(EncodeTest, ValuesWithoutJsonFormFailOnlyWhenWritten) {
  Routes empty;
  EXPECT_EQ(MustEncode(empty), R"({"Defs":[]})");
  Routes one;
  one.Defs.push_back({"r", [] {}});
  auto r = Encode(one);
  ASSERT_FALSE(r.ok());
  // Only the prefix and the word function are checked, not the full type name.
  EXPECT_EQ(r.error().message().rfind("json: unsupported type: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("function"), std::string::npos) << r.error().message();

  int n = 5;
  int* p = &n;
  // A raw pointer writes its target, or null when it is null.
  EXPECT_EQ(MustEncode(p), "5");
  p = nullptr;
  EXPECT_EQ(MustEncode(p), "null");
}

TEST(EncodeTest, AnyJsonWritesObjectKeysInOrder) {
  // The uint64 maximum stays exact through parse and encode, and object keys are written sorted at
  // every level, not in parsed order.
  auto v = MustParse(R"({"b":[1,2.5,"x",null,true],"a":{"d":1,"c":18446744073709551615}})");
  EXPECT_EQ(MustEncode(v), R"({"a":{"c":18446744073709551615,"d":1},"b":[1,2.5,"x",null,true]})");
}

TEST(EncodeTest, DecodingWhatWasEncodedGivesTheRecordBack) {
  // Encode, parse, decode into a fresh App and encode again must give the same text; the non-ASCII
  // bytes and < in DataDir survive the escaping.
  App app;
  app.DataDir = "d\xC3\xA9<";
  app.Enabled = true;
  app.Server.Connectors = {{"https", "0.0.0.0", 443}, {"http", "", 80}};
  app.Services["s"] = Service{"addr", 0, "2s"};
  App back;
  ASSERT_FALSE(Decode(MustParse(MustEncode(app)), back));
  EXPECT_EQ(MustEncode(back), MustEncode(app));
  EXPECT_EQ(back.Server.Connectors[0].Port, 443);
  EXPECT_EQ(back.DataDir, app.DataDir);
}

// ---- Indenting ----

TEST(IndentTest, Layout) {
  // Each member or element goes on its own line, led by prefix and one indent per depth; no prefix
  // comes before the first line. Empty {} and [] stay on one line, whitespace inside is dropped,
  // whitespace after the top-level value is copied, and string contents are untouched.
  struct Case {
    const char* in;
    const char* prefix;
    const char* indent;
    const char* out;
  } cases[] = {
      {R"({"A":"x"})", "", "  ", "{\n  \"A\": \"x\"\n}"},
      {R"({"a":[1,{"b":{}},[]],"c":{}})", "", "  ",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    },\n    []\n  ],\n  \"c\": {}\n}"},
      {R"({"a":[1,2]})", ">", "\t", "{\n>\t\"a\": [\n>\t\t1,\n>\t\t2\n>\t]\n>}"},
      {"  \n {  \"a\" :\t1 , \"b\":[ ] }  \n", "", " ", "{\n \"a\": 1,\n \"b\": []\n}  \n"},
      {R"("s{,:}[\"]")", "", "  ", R"("s{,:}[\"]")"},
      {R"({"k\\":"v,"})", "", "  ", "{\n  \"k\\\\\": \"v,\"\n}"},
      {"[ ]", "", "  ", "[]"},
      {"7", "", "  ", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_FALSE(Indent(out, c.in, c.prefix, c.indent));
    EXPECT_EQ(out, c.out);
  }
}

// On a fault Indent returns the error and keeps what it already wrote; in "{} x" the space after
// {} was copied before x was met.
TEST(IndentTest, InvalidTextKeepsWhatWasProduced) {
  struct Case {
    const char* in;
    const char* out;
    const char* error;
  } cases[] = {
      {"[1,2 x]", "[\n  1,\n  2", "invalid character 'x' in JSON at offset 5"},
      {"[1", "[\n  1", "unexpected end of JSON input"},
      {"{} x", "{} ", "invalid character 'x' after top-level value"},
      {"", "", "unexpected end of JSON input"},
      {"{\"a\":tru}", "{\n  \"a\": ", "invalid character 't' in JSON at offset 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // out is filled first to show Indent appends to it rather than replacing it.
    std::string out = "pre:";
    EXPECT_EQ(Indent(out, c.in, "", "  ").message(), c.error);
    EXPECT_EQ(out, std::string("pre:") + c.out);
  }
}

}  // namespace
}  // namespace platform::json
