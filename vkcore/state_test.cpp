/*
 * Tests ConfigFile and InitState against files in a temporary configuration directory. They check
 * the exact text SaveConfigFile writes and what LoadConfigFile gives back, the file mode and inode
 * on save, and the exact error texts of saving and loading. They also check each getter's values
 * and faults, and how InitState merges, logs and sets the cloud flag. The fixture points
 * configHome at the directory and empties the global state and flag before and after each test, so
 * no test sees another's state.
 */
#include "vkcore/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tests/support/tempdir.h"
#include "vkcore/log.h"
#include "vkcore/log_testing.h"
#include "vkcore/vkcore.h"

namespace vkcore {
namespace {

// Each test works in its own configuration directory.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so TearDown can restore the directory for the rest of the test program.
    savedConfigHome_ = configHome;
    configHome = dir_.path();
    state.clear();
    isCloud = false;
  }
  void TearDown() override {
    configHome = savedConfigHome_;
    state.clear();
    isCloud = false;
  }
  // The tests expect a file saved or loaded by name to appear at this path; the error texts below
  // are compared against it.
  std::string Path(const std::string& name) { return configHome + "/" + name; }
  void Write(const std::string& name, const std::string& content) {
    // Binary mode writes the content byte for byte, with no line-end conversion.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed load records a test failure but returns an empty table, so the calling test can
  // continue.
  ConfigFile MustLoad(const std::string& content) {
    Write("doc.json", content);
    auto r = LoadConfigFile("doc.json");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : ConfigFile();
  }

  testsupport::TempDir dir_;
  std::string savedConfigHome_;
};

TEST_F(StateTest, SaveWritesCompactSortedJsonAndLoadReadsItBack) {
  ConfigFile c;
  c["zeta"] = "z<";
  c["alpha"] = 5;
  c["mid"] = boost::json::array{1.5, "x", true, nullptr};
  c["Upper"] = boost::json::object{{"y", 1}, {"b", false}};
  // 2^53+1 is not representable as a double, so after reloading it reads back as 2^53,
  // 9007199254740992.
  c["big"] = 9007199254740993LL;  // 2^53 + 1
  c["none"] = nullptr;
  // An empty error converts to false, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(c.SaveConfigFile("saved.conf"));
  EXPECT_EQ(Read("saved.conf"),
            R"({"Upper":{"b":false,"y":1},"alpha":5,"big":9007199254740993,"mid":[1.5,"x",true,null],)"
            R"("none":null,"zeta":"z\u003c"})");

  auto back = LoadConfigFile("saved.conf");
  ASSERT_TRUE(back.ok()) << back.error().message();
  const ConfigFile& b = back.value();
  EXPECT_EQ(b.size(), c.size());
  EXPECT_EQ(b.GetString("zeta").value(), "z<");
  // Every number comes back as a double; beyond 2^53 precision is lost.
  ASSERT_TRUE(b.at("alpha").is_double());
  // A loaded 5 is the double 5.0 and is saved again as 5, which is why the texts below match
  // except for "big".
  EXPECT_EQ(b.at("alpha").get_double(), 5.0);
  EXPECT_EQ(b.at("big").get_double(), 9007199254740992.0);
  EXPECT_TRUE(b.at("mid").at(0).is_double());
  EXPECT_TRUE(b.at("Upper").at("y").is_double());
  EXPECT_TRUE(b.at("none").is_null());

  // Saving what was loaded gives the same text, but for the numbers now being doubles.
  ASSERT_FALSE(b.SaveConfigFile("again.conf"));
  EXPECT_EQ(Read("again.conf"),
            R"({"Upper":{"b":false,"y":1},"alpha":5,"big":9007199254740992,"mid":[1.5,"x",true,null],)"
            R"("none":null,"zeta":"z\u003c"})");
}

TEST_F(StateTest, SaveCreatesWithMode0644AndReplacesInPlace) {
  // Umask 022 makes the created file's mode exactly 0644; the old mask is restored at the end.
  mode_t saved = ::umask(022);
  ConfigFile c;
  // A long first value, so the shorter second write shows that the file is truncated and not just
  // overwritten in part.
  c["a"] = "a long value that makes the first file longer";
  ASSERT_FALSE(c.SaveConfigFile("new.conf"));
  struct stat st {};
  ASSERT_EQ(::stat(Path("new.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An existing file keeps its inode and its mode; only its content changes.
  ASSERT_EQ(::chmod(Path("new.conf").c_str(), 0600), 0);
  // The mode is first changed to 0600 to show that a later save keeps it instead of resetting it.
  ino_t inode = st.st_ino;
  ConfigFile shorter;
  shorter["b"] = true;
  ASSERT_FALSE(shorter.SaveConfigFile("new.conf"));
  ASSERT_EQ(::stat(Path("new.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read("new.conf"), R"({"b":true})");

  // An empty table is an empty object.
  ASSERT_FALSE(ConfigFile().SaveConfigFile("empty.conf"));
  EXPECT_EQ(Read("empty.conf"), "{}");
  ::umask(saved);
}

TEST_F(StateTest, SaveErrors) {
  ConfigFile c;
  // NaN has no JSON form, so encoding fails before any file is opened.
  c["x"] = std::nan("");
  EXPECT_EQ(c.SaveConfigFile("nan.conf").message(), "json: unsupported value: NaN");
  ConfigFile ok;
  // The directory does not exist, so the open error is returned with the full path.
  EXPECT_EQ(ok.SaveConfigFile("no/such/dir.conf").message(),
            "open " + Path("no/such/dir.conf") + ": no such file or directory");
}

TEST_F(StateTest, LoadErrors) {
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"a":1} {"b":2})", "invalid character '{' after top-level value"},
      {"[1]", "json: cannot unmarshal array into value of type vkcore.ConfigFile"},
      {"null", "json: cannot unmarshal null into value of type vkcore.ConfigFile"},
      {R"({"a":1e400})", "json: cannot unmarshal number out of range into field a of type float64"},
  };
  // Cases: empty input, a second value after the first, an array and a null at top level, and a
  // number too large for a double.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Write("bad.conf", c.content);
    auto r = LoadConfigFile("bad.conf");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto missing = LoadConfigFile("missing.conf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + Path("missing.conf") + ": no such file or directory");
}

TEST_F(StateTest, Getters) {
  // All numbers load as doubles: 3.9 and -3.9 test truncation, "ns" is numeric text, and huge and
  // tiny lie beyond the 64-bit range and clamp.
  ConfigFile c = MustLoad(R"({"s":"x","n":3.9,"neg":-3.9,"ns":"3","nul":null,"arr":["a","b"],
      "empty":[],"mixed":["a",1],"withnull":["a",null],"obj":{"k":1},"huge":1e300,"tiny":-1e300})");

  struct Case {
    const char* op;
    const char* key;
    const char* want;  // the value as text, or the error
  } cases[] = {
      {"GetString", "s", "x"},
      {"GetString", "absent", "Does not exist"},
      {"GetString", "nul", "Does not exist"},
      {"GetString", "n", "Not a string value"},
      {"GetString", "arr", "Not a string value"},
      {"GetStringArray", "arr", "[a b]"},
      {"GetStringArray", "empty", "[]"},
      {"GetStringArray", "absent", "Does not exist"},
      {"GetStringArray", "nul", "Does not exist"},
      {"GetStringArray", "s", "Not a string array"},
      {"GetStringArray", "mixed", "Array contained a non-string value"},
      {"GetStringArray", "withnull", "Array contained a non-string value"},
      {"GetInt", "n", "3"},
      {"GetInt", "neg", "-3"},
      {"GetInt", "ns", "Not a number value"},
      {"GetInt", "absent", "Does not exist"},
      {"GetInt", "nul", "Does not exist"},
      {"GetInt", "huge", "9223372036854775807"},
      {"GetInt", "tiny", "-9223372036854775808"},
      {"GetInt64", "n", "3"},
      {"GetInt64", "neg", "-3"},
      {"GetInt64", "ns", "Not a number value"},
      {"GetInt64", "absent", "Does not exist"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.op) + " " + k.key);
    std::string op = k.op;
    std::string got;
    // Values are turned into text with ToString and errors with their message, so an array reads
    // as "[a b]".
    auto show = [&](const auto& r) {
      got = r.ok() ? platform::text::ToString(r.value()) : r.error().message();
    };
    // The op names are distinct, so exactly one getter runs for each case.
    if (op == "GetString") show(c.GetString(k.key));
    if (op == "GetStringArray") show(c.GetStringArray(k.key));
    if (op == "GetInt") show(c.GetInt(k.key));
    if (op == "GetInt64") show(c.GetInt64(k.key));
    EXPECT_EQ(got, k.want);
  }

  EXPECT_TRUE(c.ContainsKey("s"));
  // An empty array is present and not null, so it counts as contained.
  EXPECT_TRUE(c.ContainsKey("empty"));
  EXPECT_FALSE(c.ContainsKey("nul"));
  EXPECT_FALSE(c.ContainsKey("absent"));

  // GetMap: no table and no error for an absent key, but a present null is an error.
  auto absent = c.GetMap("absent");
  // Unlike the other getters, GetMap treats a present null as an error rather than as absent.
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());
  EXPECT_EQ(c.GetMap("nul").error().message(), "Failed to convert to map value");
  EXPECT_EQ(c.GetMap("arr").error().message(), "Failed to convert to map value");
  auto obj = c.GetMap("obj");
  ASSERT_TRUE(obj.ok());
  ASSERT_TRUE(obj.value().has_value());
  // Nested numbers are doubles too; GetInt on the nested table turns 1.0 into 1.
  EXPECT_EQ(obj.value()->GetInt("k").value(), 1);
}

TEST_F(StateTest, InitStateMergesTheFileAndReadsTheEnvironment) {
  testing::LevelCapture info(Level::Info);
  testing::LevelCapture error(Level::Error);
  bool savedInitLogging = EnableInitLogging;
  // Init logging is on, so each InitState call logs its two info lines before it loads.
  EnableInitLogging = true;

  // A missing file is logged and changes nothing, the cloud flag included.
  ::setenv("CLOUD_HXD", "yes", 1);
  // The variable is already set, but the failed load returns before it is read, so isCloud stays
  // false and "keep" is the only key.
  state["keep"] = true;
  InitState();
  EXPECT_FALSE(isCloud);
  EXPECT_EQ(state.size(), 1u);
  ASSERT_EQ(error.lines().size(), 1u);
  EXPECT_NE(error.lines()[0].find("Failed to load state configuration: open " + Path("state.conf") +
                                 ": no such file or directory\n"),
            std::string::npos)
      << error.lines()[0];

  Write("state.conf", R"({"keep":"new","added":2})");
  // "other" is not in the file and survives the merge, while "keep" takes the file's value.
  state["other"] = 1;
  InitState();
  EXPECT_TRUE(isCloud);
  EXPECT_EQ(state.GetString("keep").value(), "new");
  EXPECT_EQ(state.GetInt("added").value(), 2);
  EXPECT_EQ(state.GetInt("other").value(), 1);
  // Two info lines per call, logged before the load, so four: the first pair comes from the failed
  // call.
  ASSERT_EQ(info.lines().size(), 4u);
  EXPECT_NE(info.lines()[0].find("[Loading global state]"), std::string::npos) << info.lines()[0];
  EXPECT_NE(info.lines()[1].find("[Using state configuration file: " + Path("state.conf") + "]"),
            std::string::npos)
      << info.lines()[1];

  // An empty variable is not the cloud.
  isCloud = false;
  ::setenv("CLOUD_HXD", "", 1);
  // isCloud was reset first, so this check sees only this call's result for the empty value.
  InitState();
  EXPECT_FALSE(isCloud);

  ::unsetenv("CLOUD_HXD");
  // The variable is removed and the logging switch restored, so later tests see the process as it
  // was.
  EnableInitLogging = savedInitLogging;
}

}  // namespace
}  // namespace vkcore
