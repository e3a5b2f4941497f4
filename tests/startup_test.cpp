// Start-up of the real binary: the command line, the configuration file, the printed
// configuration, the fatal lines and the exit statuses.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "tests/support/process.h"

namespace {

using testsupport::Exit;
using testsupport::FilterBinary;
using testsupport::RunProcess;
using testsupport::TempDir;

// The exact version line the binary prints. The tests compare it in two places: as the whole
// standard output of the version flag, and as the Server.Version value inside the printed
// configuration.
const char* kVersion = "Version: 1.0.1-65 - 20210201.095012";

// A home with the given filter.json and an empty schema.
std::string makeHome(const TempDir& dir, const std::string& filterJson) {
  // Both files go under config/, which the binary reports as the home plus /config. The caller
  // gets back the home itself, not the config directory.
  dir.Write("config/filter.json", filterJson);
  dir.Write("config/schema.json", R"({"Tables": []})");
  return dir.path();
}

// Puts the program path first and the given arguments after it. The only change to the inherited
// environment is VARNOK_HOME, and RunProcess's default time limit applies.
Exit runWithHome(const std::string& home, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{FilterBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {{"VARNOK_HOME", home}});
}

TEST(CommandLine, VersionForms) {
  // Every one-dash and two-dash spelling, and the true values true, 1 and T, must print only the
  // version and exit 0. The home does not exist, so the flag has to be handled before any
  // configuration is read.
  for (std::string flag : {"-version", "--version", "-version=true", "-version=1", "--version=T"}) {
    SCOPED_TRACE(flag);
    Exit e = RunProcess({FilterBinary(), flag}, {{"VARNOK_HOME", "/nonexistent/home"}});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, std::string(kVersion) + "\n");
    EXPECT_EQ(e.err, "");
  }
}

TEST(CommandLine, VersionFalseStartsNormally) {
  // With the flag turned off, start-up goes on to read the configuration from a home that does not
  // exist, so it fails with status 1.
  Exit e = RunProcess({FilterBinary(), "-version=false"}, {{"VARNOK_HOME", "/nonexistent/home"}});
  EXPECT_EQ(e.status, 1);  // no configuration there
  EXPECT_NE(e.err.find("Unable to initialize vkcore : "), std::string::npos) << e.err;
}

// Every case here must exit with status 2 and leave standard output empty, with the usage text on
// standard error. The cases are an undefined flag, a bad boolean, three dashes and each help
// spelling.
TEST(CommandLine, BadOptionsGiveUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{FilterBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Exit e = RunProcess(argv, {{"VARNOK_HOME", "/nonexistent/home"}});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find("Usage of " + FilterBinary() + ":"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("-version"), std::string::npos);
    EXPECT_NE(e.err.find("Shows version"), std::string::npos);
    if (!c.complaint.empty()) {
      // rfind with position 0 returns 0 only when standard error begins with the complaint, so the
      // complaint must come before the usage text.
      EXPECT_EQ(e.err.rfind(c.complaint, 0), 0u) << e.err;
    } else {
      // A help request prints the usage with no complaint about an undefined flag.
      EXPECT_EQ(e.err.find("not defined"), std::string::npos);
    }
  }
}

TEST(Configuration, BadFilesEndStartUpWithTheTwoLines) {
  struct Case {
    const char* name;
    const char* json;  // nullptr: no file at all
    const char* cause;
  } cases[] = {
      {"missing", nullptr, "filter.json"},
      {"empty", "", "unexpected end of JSON input"},
      {"malformed", "{\"Server\": ", ""},
      {"port as text", R"({"Server": {"Connectors": [{"Type": "http", "Port": "8080"}]}})", "Port"},
      {"fraction port", R"({"Server": {"Connectors": [{"Port": 8080.5}]}})", "Port"},
      {"number host", R"({"Server": {"Connectors": [{"BindHost": 5}]}})", "BindHost"},
      {"object connectors", R"({"Server": {"Connectors": {}}})", "Connectors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A schema file is always present, so only filter.json decides how start-up fails.
    dir.Write("config/schema.json", "{}");
    if (c.json) dir.Write("config/filter.json", c.json);
    Exit e = runWithHome(dir.path());
    EXPECT_EQ(e.status, 1);
    // Both ends are anchored, so standard error must hold exactly two lines. The first is the
    // ERROR line with its cause and the second is the FATAL Exit line. Each carries a date, a time
    // to microseconds and a lowercase file:line.
    std::regex want(
        R"(^ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [a-z_.]+:\d+: Unable to initialize vkcore : [^\n]+\n)"
        R"(FATAL: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [a-z_.]+:\d+: \[Exit <------------------------------\]\n$)");
    EXPECT_TRUE(std::regex_search(e.err, want)) << e.err;
    EXPECT_NE(e.err.find(c.cause), std::string::npos) << e.err;
    // No '{' on standard output shows that the configuration was not printed after the error.
    EXPECT_EQ(e.out.find("{"), std::string::npos) << "configuration printed despite the error";
  }
}

TEST(Configuration, ValidFileIsPrintedWholeThenExit) {
  TempDir dir;
  // Keys in other letter cases, an unknown key, a duplicate (later wins), a second object after
  // the first, a text that needs escaping, and route lists, which the file cannot set.
  std::string home = makeHome(dir, R"({
    "server": {"CONTEXTPATH": "/", "Unknown": 1, "routesDefs": [{"Method": "GET", "Pattern": "/x"}],
               "ROUTES": [{}]},
    "Services": {"zeta": {"Server": "z:1", "HandshakeTimeout": "1m30s"}, "alpha": {"commonname": "a"}},
    "DataDir": "first",
    "datadir": "data<&>"
  } {"DataDir": "second"})");
  Exit e = runWithHome(home);
  EXPECT_EQ(e.status, 0) << e.err;
  const std::string want = std::string(R"({
  "Server": {
    "ContextPath": "/",
    "Connectors": null,
    "RoutesDefs": null,
    "Routes": null,
    "Version": ")") + kVersion + R"("
  },
  "Services": {
    "alpha": {
      "Server": "",
      "CommonName": "a",
      "KeyPath": "",
      "CertPath": "",
      "CaPath": "",
      "DisableKeepAlives": false,
      "InsecureSkipVerify": false,
      "ResponseHeaderTimeout": "",
      "HandshakeTimeout": ""
    },
    "zeta": {
      "Server": "z:1",
      "CommonName": "",
      "KeyPath": "",
      "CertPath": "",
      "CaPath": "",
      "DisableKeepAlives": false,
      "InsecureSkipVerify": false,
      "ResponseHeaderTimeout": "",
      "HandshakeTimeout": "1m30s"
    }
  },
  "Logging": {
    "SyslogEnabled": false
  },
  "Profiling": {
    "Enabled": false,
    "Host": "",
    "Port": 0
  },
  "DataDir": "data\u003c\u0026\u003e"
}
)";
  // The configuration starts at the first '{' followed by a newline. Only want.size() characters
  // are compared from there, so the log lines that follow it do not upset the match.
  size_t at = e.out.find("{\n");
  ASSERT_NE(at, std::string::npos) << e.out;
  EXPECT_EQ(e.out.substr(at, want.size()), want);
  // Before it the two directory lines; after it the Exit line.
  std::string before = e.out.substr(0, at);
  EXPECT_NE(before.find("[Application Home Directory: " + home + "]\n"), std::string::npos) << before;
  EXPECT_NE(before.find("[Application Config Directory: " + home + "/config]\n"), std::string::npos);
  // With $ anchoring the end, the INFO Exit line must be the last line of standard output.
  std::regex exitLine(R"( INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [a-z_.]+:\d+: \[Exit\]\n$)");
  EXPECT_TRUE(std::regex_search(e.out, exitLine)) << e.out;
}

TEST(Configuration, HomeDirectoryForms) {
  TempDir dir;
  std::string home = makeHome(dir, "{}");
  // A trailing slash gives one slash before config.
  Exit e = runWithHome(home + "/");
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_NE(e.out.find("[Application Config Directory: " + home + "/config]"), std::string::npos) << e.out;
  // Unset or empty: the working directory.
  for (const char* value : {"\x01", ""}) {
    Exit w = RunProcess({FilterBinary()}, {{"VARNOK_HOME", value}}, home);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.out.find("[Application Home Directory: " + home + "]"), std::string::npos) << w.out;
  }
}

TEST(Configuration, ServiceTimeoutsThatDoNotParseAreFatal) {
  struct Case {
    const char* json;
    const char* subject;
  } cases[] = {
      {R"({"Services": {"s": {"HandshakeTimeout": "30"}}})", "HandshakeTimeout"},
      {R"({"Services": {"s": {"ResponseHeaderTimeout": "1 s"}}})", "ResponseHeaderTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    TempDir dir;
    Exit e = runWithHome(makeHome(dir, c.json));
    EXPECT_EQ(e.status, 1);
    // The fatal text is bracketed and names the field, then lists the accepted units. The value
    // "30" lacks a unit and "1 s" has a space, so both must fail.
    std::string want = std::string("[") + c.subject +
                       " is a duration and should have the units \"ns\", \"us\" (or \"\xC2\xB5s\"), "
                       "\"ms\", \"s\", \"m\", \"h\"]\n";
    EXPECT_NE(e.err.find("FATAL: "), std::string::npos) << e.err;
    EXPECT_NE(e.err.find(want), std::string::npos) << e.err;
  }
}

TEST(Configuration, InfluxSourceAndGetLimitFromTheEnvironmentAreLoggedAfterTheConfiguration) {
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    const char* line;  // on standard output, or the fatal text on standard error
  } cases[] = {
      {{}, 0,
       "InfluxDB source http://localhost:8086, database revuziduz, time limit 30s, answers up to 256MiB, 4 report "
       "calls at once\n"},
      {{{"VARNOK_INFLUX_URL", "http://10.1.2.3:9086"},
        {"VARNOK_INFLUX_TIMEOUT", "1m30s"},
        {"VARNOK_INFLUX_MAX_ANSWER", "1GiB"},
        {"VARNOK_INFLUX_MAX_REPORTS", "2"}},
       0,
       "InfluxDB source http://10.1.2.3:9086, database revuziduz, time limit 1m30s, answers up to 1GiB, 2 report "
       "calls at once\n"},
      {{{"VARNOK_INFLUX_TIMEOUT", "0"}, {"VARNOK_INFLUX_MAX_ANSWER", "0"}}, 0,
       "InfluxDB source http://localhost:8086, database revuziduz, time limit none, answers up to any size, 4 report "
       "calls at once\n"},
      {{{"VARNOK_INFLUX_TIMEOUT", "30"}}, 1,
       "VARNOK_INFLUX_TIMEOUT: time: missing unit in duration \"30\"\n"},
      {{{"VARNOK_INFLUX_URL", "https://influx:8086"}}, 1,
       "VARNOK_INFLUX_URL: http client: bad server address \"https://influx:8086\": only http:// is "
       "supported\n"},
      {{{"VARNOK_INFLUX_MAX_ANSWER", "1.5GB"}}, 1,
       "VARNOK_INFLUX_MAX_ANSWER: not a size: \"1.5GB\" (a whole number, then B, KiB, MiB, GiB or TiB)\n"},
      {{{"VARNOK_INFLUX_MAX_REPORTS", "0"}}, 1,
       "VARNOK_INFLUX_MAX_REPORTS: not a whole number of 1 or more: \"0\"\n"},
      {{}, 0, "Get programs' time limit 10m0s\n"},
      {{{"VARNOK_GET_TIMEOUT", "0"}}, 0, "Get programs' time limit none\n"},
      {{{"VARNOK_GET_TIMEOUT", "90s"}}, 0, "Get programs' time limit 1m30s\n"},
      {{{"VARNOK_GET_TIMEOUT", "ten minutes"}}, 1, "VARNOK_GET_TIMEOUT: time: invalid duration \"ten minutes\"\n"},
      {{{"VARNOK_GET_TIMEOUT", "-1s"}}, 1, "VARNOK_GET_TIMEOUT: negative duration \"-1s\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    auto env = c.env;
    // Each case gets a fresh home with an empty configuration, and VARNOK_HOME is added to the
    // case's own variables. The rest of the environment is inherited, so VARNOK_INFLUX_* or
    // VARNOK_GET_TIMEOUT set outside the test would change the defaults expected here.
    env["VARNOK_HOME"] = makeHome(dir, "{}");
    Exit e = RunProcess({FilterBinary()}, env);
    EXPECT_EQ(e.status, c.status) << e.err;
    // A successful case looks for its line on standard output, and a failing case looks on
    // standard error.
    const std::string& stream = c.status == 0 ? e.out : e.err;
    size_t at = stream.find(c.line);
    ASSERT_NE(at, std::string::npos) << stream;
    if (c.status == 0) {
      // This searches backward from the match for the configuration's closing brace. If none is
      // found, rfind gives npos, which is not less than at, so the check fails unless the line
      // comes after the configuration.
      EXPECT_LT(e.out.rfind("\n}\n", at), at);  // after the printed configuration
      // Some INFO-prefixed line must start at or before the match, so the text is among the logged
      // lines.
      EXPECT_NE(e.out.rfind(" INFO: ", at), std::string::npos);
    }
  }
}

TEST(Logging, SyslogSwitchKeepsEarlyLinesOnStandardStreams) {
  TempDir dir;
  // The file sets only the syslog switch, so everything else keeps its default.
  Exit e = runWithHome(makeHome(dir, R"({"Logging": {"SyslogEnabled": true}})"));
  EXPECT_EQ(e.status, 0) << e.err;
  // Lines before the switch are on standard output with their prefix; the configuration is
  // printed to standard output whatever the loggers do.
  EXPECT_NE(e.out.find(" INFO: "), std::string::npos);
  EXPECT_NE(e.out.find("[Application Home Directory: "), std::string::npos);
  // The printed configuration shows the switch as true, which proves the file was read.
  EXPECT_NE(e.out.find("\"SyslogEnabled\": true"), std::string::npos) << e.out;
}

}  // namespace
