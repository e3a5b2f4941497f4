/*
 * Tests for the JSON helpers. They cover Load on files with trailing text, empty or cut input and
 * type mismatches, its file error texts and that it releases its descriptor. They also cover
 * View's indentation, escaping, key order and settings, PrettyStr's partial output on bad input,
 * and ReaderToObject's one-value rule and cut error quotes. The fixture puts the process-wide
 * settings back after every test, because some tests change them.
 */
#include "vkcore/jsons/jsons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace jsonstest {

// Small records for decoding: Item is a list element of Doc and the target of ReaderToObject, and
// OneText holds one string for the escaping checks.
struct Item {
  std::string Name;
  int Port = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (Name, Port))

struct OneText {
  std::string A;
};
BOOST_DESCRIBE_STRUCT(OneText, (), (A))

struct Doc {
  std::string Title;
  std::vector<Item> Items;
  platform::json::Map<int> Counts;
};
BOOST_DESCRIBE_STRUCT(Doc, (), (Title, Items, Counts))

struct Unprintable {
  // A std::function has no JSON form, so encoding this record fails; that failure is what View
  // must print.
  std::function<void()> Handler = [] {};
};
BOOST_DESCRIBE_STRUCT(Unprintable, (), (Handler))

}  // namespace jsonstest

namespace vkcore::jsons {
namespace {

using namespace jsonstest;

// Each test gets its own directory and the settings as the process starts with them.
class JsonsTest : public ::testing::Test {
 protected:
  // Prefix, Indent and MarshalErrorLength are globals, so a value set by one test would otherwise
  // carry over into the next.
  void TearDown() override {
    Prefix = "";
    Indent = "  ";
    MarshalErrorLength = -1;
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testsupport::TempDir tmp_;
  // This initializer runs after tmp_ because of declaration order, so tmp_ must stay declared
  // first.
  const std::string dir_ = tmp_.path();
};

TEST_F(JsonsTest, LoadReadsTheFirstValueOfAFile) {
  // Member names match without regard to case ("title" and "TITLE" both fill Title). Text after
  // the first value is ignored. White space alone fails like an empty file. A mismatch error names
  // the record, the field and the types.
  struct Case {
    const char* content;
    const char* error;  // "" for success
    const char* name;   // Title after a successful load
  } cases[] = {
      {R"({"Title":"one","Items":[{"Name":"a","Port":1}]} {"Title":"two"})", "", "one"},
      {"{\"title\":\"lower\"}\n", "", "lower"},
      {R"({"TITLE":"upper"} this is not JSON)", "", "upper"},
      {"", "unexpected end of JSON input", ""},
      {" \n\t", "unexpected end of JSON input", ""},
      {R"({"Title":"cut)", "unexpected end of JSON input", ""},
      {R"({"Title":5})", "json: cannot unmarshal number into struct field Doc.Title of type string", ""},
      {R"({"Items":[{"Port":"80"}]})",
       "json: cannot unmarshal string into struct field Item.Items.Port of type int", ""},
      {"[]", "json: cannot unmarshal array into value of type jsonstest.Doc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Doc doc;
    Error err = Load(Write("doc.json", c.content), doc);
    EXPECT_EQ(err.message(), c.error);
    // Title is compared only when the load succeeded; after an error the record's content is not
    // checked.
    if (!err) {
      EXPECT_EQ(doc.Title, c.name);
    }
  }
}

TEST_F(JsonsTest, LoadFileErrorsNameTheFile) {
  Doc doc;
  std::string missing = dir_ + "/missing.json";
  EXPECT_EQ(Load(missing, doc).message(), "open " + missing + ": no such file or directory");
  // A directory opens but fails at the read step, so that error starts with "read" rather than
  // "open".
  EXPECT_EQ(Load(dir_, doc).message(), "read " + dir_ + ": is a directory");
}

TEST_F(JsonsTest, LoadClosesTheFile) {
  std::string path = Write("doc.json", R"({"Title":"t"})");
  // The next descriptor the process gets is the lowest free one; after Load it must be free again.
  int before = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(before, 0);
  ::close(before);
  Doc doc;
  ASSERT_FALSE(Load(path, doc));
  // A failed open must not leave a descriptor behind either.
  ASSERT_FALSE(Load(dir_ + "/missing.json", doc).message().empty());
  int after = ::open("/dev/null", O_RDONLY);
  // Equal numbers mean both loads released every descriptor they took.
  EXPECT_EQ(after, before);
  ::close(after);
}

TEST_F(JsonsTest, ViewIndentsRecords) {
  EXPECT_EQ(View(OneText{"x"}), "{\n  \"A\": \"x\"\n}");
  EXPECT_EQ(View(OneText{"a<b"}), "{\n  \"A\": \"a\\u003cb\"\n}");
  // Brackets, commas and colons inside a string, after escaped quotes and backslashes, stay put.
  EXPECT_EQ(View(OneText{"q\"b\\{,:}\\"}), "{\n  \"A\": \"q\\\"b\\\\{,:}\\\\\"\n}");

  Doc doc;
  doc.Title = "t";
  doc.Counts["zz"] = 1;
  doc.Counts["aa"] = 2;
  doc.Counts["mm"] = 3;
  // The map's keys come out sorted ("aa", "mm", "zz") whatever their insertion order, and an empty
  // vector is printed as [].
  EXPECT_EQ(View(doc),
            "{\n  \"Title\": \"t\",\n  \"Items\": [],\n  \"Counts\": {\n    \"aa\": 2,\n"
            "    \"mm\": 3,\n    \"zz\": 1\n  }\n}");

  Prefix = "# ";
  Indent = "\t";
  // Prefix comes before the indentation on every new line but not the first. A default map prints
  // as null here, unlike the empty vector.
  EXPECT_EQ(View(Doc{}), "{\n# \t\"Title\": \"\",\n# \t\"Items\": [],\n# \t\"Counts\": null\n# }");
}

TEST_F(JsonsTest, ViewOfWhatJsonCannotHoldIsTheErrorText) {
  // NaN has no JSON form, so View returns the error text instead of a rendering.
  EXPECT_EQ(View(std::nan("")), "json: unsupported value: NaN");
  EXPECT_EQ(View(Unprintable{}).rfind("json: unsupported type: ", 0), 0u);
}

TEST_F(JsonsTest, PrettyStr) {
  auto [good, goodErr] = PrettyStr(R"( {"a":[1,2],"b":{}} )");
  EXPECT_FALSE(goodErr);
  // The leading space of the input is dropped and the trailing one kept.
  EXPECT_EQ(good, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n} ");

  auto [bad, badErr] = PrettyStr(R"({"a":[1,2)");
  EXPECT_EQ(badErr.message(), "unexpected end of JSON input");
  // Output stops where the text was cut, and the open bracket is left unclosed.
  EXPECT_EQ(bad, "{\n  \"a\": [\n    1,\n    2");

  auto [worse, worseErr] = PrettyStr(R"({"a" 1})");
  EXPECT_TRUE(worseErr);
  EXPECT_EQ(worse, "{\n  \"a\"");
}

// A second value after the first is refused, while trailing white space is accepted. A fraction
// cannot fill an int. The last four cases trace the quote limit against bodies of 9, 10 and 11
// bytes and against a limit of 0.
TEST_F(JsonsTest, ReaderToObjectTakesExactlyOneValue) {
  struct Case {
    std::string body;
    int limit;
    const char* error;  // "" for success
  } cases[] = {
      {R"({"Name":"n","Port":2})", -1, ""},
      {"{\"name\":\"n\",\"port\":2}\r\n\t ", -1, ""},
      {R"({"Name":"n"}{"Name":"m"})", -1,
       R"(Error parsing json:invalid character '{' after top-level value:{"Name":"n"}{"Name":"m"})"},
      {"", -1, "Error parsing json:unexpected end of JSON input:"},
      {R"({"Port":3.5})", -1,
       R"(Error parsing json:json: cannot unmarshal number 3.5 into struct field Item.Port of type int:{"Port":3.5})"},
      // A body shorter than the limit is quoted whole; from the limit on it is cut.
      {"{\"Port\":x", 10, "Error parsing json:invalid character 'x' in JSON at offset 8:{\"Port\":x"},
      {"{\"Port\":xy", 10, "Error parsing json:invalid character 'x' in JSON at offset 8:{\"Port\":xy..."},
      {"{\"Port\":xyz", 10, "Error parsing json:invalid character 'x' in JSON at offset 8:{\"Port\":xy..."},
      {"{\"Port\":x", 0, "Error parsing json:invalid character 'x' in JSON at offset 8:..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    MarshalErrorLength = c.limit;
    Item item;
    EXPECT_EQ(ReaderToObject(c.body, item).message(), c.error);
    // An empty expected message marks a success case; only those have their fields checked.
    if (c.error[0] == '\0') {
      EXPECT_EQ(item.Name, "n");
      EXPECT_EQ(item.Port, 2);
    }
  }
}

}  // namespace
}  // namespace vkcore::jsons
