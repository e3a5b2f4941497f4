// The Debian package and the system service, made from this build: the .deb that CPack packs
// (its files and control fields), the unit as systemd-analyze reads it in the staged tree, and
// the packaged binary started from a staging install on the packaged configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/readme.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Exit;
using testsupport::Process;
using testsupport::RunProcess;
using testsupport::TempDir;

constexpr auto kToolTime = std::chrono::minutes(5);

// The version the built binary prints ("1.0.1-65"), which the package must carry.
std::string programVersion() {
  Exit e = RunProcess({testsupport::FilterBinary(), "-version"});
  std::smatch m;
  static const std::regex version(R"(^Version: (\S+) - )");
  return std::regex_search(e.out, m, version) ? m[1].str() : "unreadable: " + e.out + e.err;
}

std::string architecture() {
  std::string arch = RunProcess({"dpkg", "--print-architecture"}).out;
  while (arch.ends_with("\n")) arch.pop_back();
  return arch;
}

// The package's tree as `cmake --install --component deb` lays it out under DESTDIR: the same
// rules that CPack packs, without building a package.
class Staged {
 public:
  Staged() {
    Exit e = RunProcess({CMAKE_COMMAND, "--install", BUILD_DIR, "--component", "deb", "--prefix", "/"},
                        {{"DESTDIR", dir_.path()}}, "", kToolTime);
    if (e.status != 0) ADD_FAILURE() << "staging install failed: " << e.out << e.err;
  }
  const std::string& root() const { return dir_.path(); }
  std::string operator/(std::string_view rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
};

// A plain `cmake --install` (no component) installs the program and the example configuration,
// and nothing of the package's layout, the tests, benchmarks or the libraries they use.
TEST(PlainInstall, ProgramAndExampleConfigurationOnly) {
  TempDir dest;
  Exit e = RunProcess({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", "/usr/local"}, {{"DESTDIR", dest.path()}},
                      "", kToolTime);
  ASSERT_EQ(e.status, 0) << e.out << e.err;
  std::vector<std::string> files;
  for (const auto& f : fs::recursive_directory_iterator(dest.path())) {
    if (!f.is_directory()) files.push_back(fs::relative(f.path(), dest.path()).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"usr/local/bin/filter",
                                             "usr/local/share/metrics-filter/config/filter.json",
                                             "usr/local/share/metrics-filter/config/schema.json"}));
  EXPECT_EQ(fs::status(dest / "usr/local/bin/filter").permissions() & fs::perms::others_exec, fs::perms::others_exec);
}

TEST(DebianPackage, HoldsTheBinaryTheUnitTheHomeAndTheDocumentation) {
  TempDir out;
  Exit made = RunProcess({CPACK_COMMAND, "-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", out.path()},
                         {}, out.path(), kToolTime);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::vector<std::string> debs;
  for (const auto& e : fs::directory_iterator(out.path())) {
    if (e.path().extension() == ".deb") debs.push_back(e.path().string());
  }
  ASSERT_EQ(debs.size(), 1u) << made.out;
  const std::string deb = debs[0];
  EXPECT_EQ(fs::path(deb).filename().string(), "metrics-filter_" + programVersion() + "_" + architecture() + ".deb");

  // Every entry with its mode; links with their target. Everything belongs to root: the
  // postinst hands the home to the service's user.
  Exit contents = RunProcess({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(contents.status, 0) << contents.err;
  std::map<std::string, std::string> entries;
  static const std::regex line(R"(^(\S+) (\S+) +\d+ \S+ \S+ (.+)$)");
  std::istringstream lines(contents.out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[2].str(), "root/root") << l;
    entries[m[3].str()] = m[1].str();
  }
  const std::string dir = "drwxr-xr-x", file = "-rw-r--r--";
  const std::map<std::string, std::string> want = {
      {"./etc/", dir},
      {"./etc/metrics-filter/", dir},
      {"./etc/metrics-filter/filter.json", file},
      {"./etc/metrics-filter/schema.json", file},
      {"./lib/", dir},
      {"./lib/systemd/", dir},
      {"./lib/systemd/system/", dir},
      {"./lib/systemd/system/metrics-filter.service", file},
      {"./usr/", dir},
      {"./usr/bin/", dir},
      {"./usr/bin/metrics-filter", "-rwxr-xr-x"},
      {"./usr/share/", dir},
      {"./usr/share/doc/", dir},
      {"./usr/share/doc/metrics-filter/", dir},
      {"./usr/share/doc/metrics-filter/README.md", file},
      {"./var/", dir},
      {"./var/lib/", dir},
      {"./var/lib/metrics-filter/", dir},
      {"./var/lib/metrics-filter/config -> /etc/metrics-filter", "lrwxrwxrwx"},
      {"./var/lib/metrics-filter/data/", dir},
  };
  EXPECT_EQ(entries, want);

  struct Field {
    const char* name;
    std::string want;  // a regular expression over the whole value
  } fields[] = {
      {"Package", "metrics-filter"},
      {"Version", std::regex_replace(programVersion(), std::regex(R"([.+])"), R"(\$&)")},
      {"Architecture", architecture()},
      // dpkg-shlibdeps' findings for the binary beside the postinst's useradd.
      {"Depends", R"(.*\blibc6 \(>= [^)]+\).*)"},
      {"Depends", R"(.*\blibsqlite3-0 \(>= [^)]+\).*)"},
      {"Depends", R"(.*\blibssl3 \(>= [^)]+\).*)"},
      {"Depends", R"((.*, )?passwd(, .*)?)"},
      {"Recommends", "influxdb"},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    Exit value = RunProcess({"dpkg-deb", "-f", deb, f.name});
    ASSERT_EQ(value.status, 0) << value.err;
    EXPECT_TRUE(std::regex_match(value.out, std::regex(f.want + "\n"))) << value.out;
  }

  // An upgrade keeps an operator's edits of the configuration.
  Exit conffiles = RunProcess({"dpkg-deb", "-I", deb, "conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/metrics-filter/filter.json\n/etc/metrics-filter/schema.json\n") << conffiles.err;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    Exit e = RunProcess({"dpkg-deb", "-I", deb, script});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out.rfind("#!/bin/sh\n", 0), 0u) << e.out;
  }

  // What is packed is the example configuration and a binary that still runs after stripping.
  TempDir unpacked;
  Exit x = RunProcess({"dpkg-deb", "-x", deb, unpacked.path()});
  ASSERT_EQ(x.status, 0) << x.err;
  for (const char* name : {"filter.json", "schema.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testsupport::ReadFile(unpacked / ("etc/metrics-filter/" + std::string(name))),
              testsupport::ReadFile(testsupport::ExamplesHome() + "/config/" + name));
  }
  Exit version = RunProcess({unpacked / "usr/bin/metrics-filter", "-version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("Version: " + programVersion() + " - ", 0), 0u) << version.out;
}

// systemd-analyze reads the unit inside the staged tree (--root), so that ExecStart is the staged
// binary. Without systemd running it still needs the targets every service is ordered against;
// those come from the system's own unit directory.
class StagedUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(stage_ / "usr/lib/systemd/system");
    for (const auto& e : fs::directory_iterator("/lib/systemd/system")) {
      if (e.path().extension() == ".target") {
        fs::copy(e.path(), stage_ / ("usr/lib/systemd/system/" + e.path().filename().string()),
                 fs::copy_options::copy_symlinks);
      }
    }
  }
  Exit analyze(std::vector<std::string> args) {
    std::vector<std::string> argv{"systemd-analyze"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--root=" + stage_.root());
    argv.push_back("metrics-filter.service");
    return RunProcess(argv, {{"SYSTEMD_LOG_COLOR", "0"}}, "", kToolTime);
  }
  Staged stage_;
};

TEST_F(StagedUnit, VerifiesOnlyWithItsBinaryInPlace) {
  Exit ok = analyze({"verify"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out + ok.err, "");  // no warning either: every key is one systemd knows

  fs::remove(stage_ / "usr/bin/metrics-filter");
  Exit missing = analyze({"verify"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("Command /usr/bin/metrics-filter is not executable"), std::string::npos)
      << missing.err;
}

TEST_F(StagedUnit, SandboxKeepsTheExposureLow) {
  // systemd's own score of the sandbox, 0 (locked down) to 10 (none; --threshold counts in
  // tenths): 1.5 today, and dropping any one of ProtectSystem, ProtectHome, PrivateTmp,
  // NoNewPrivileges, the empty capability set or the system-call filter raises it to 1.7 or more.
  Exit e = analyze({"security", "--offline=true", "--threshold=15"});
  EXPECT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_NE(e.out.find("Overall exposure level for metrics-filter.service"), std::string::npos) << e.out;
}

// The staged binary on a home laid out as the package lays it out (config a link to the
// configuration directory) with the packaged configuration on a free port and the example data.
TEST(StagedService, AnswersTheReadmeRequests) {
  Staged stage;
  TempDir home;
  int port = testsupport::FreePort();
  std::string filterJson = testsupport::ReadFile(stage / "etc/metrics-filter/filter.json");
  const std::string packagedPort = "\"Port\": 8080";
  size_t at = filterJson.find(packagedPort);
  ASSERT_NE(at, std::string::npos) << filterJson;
  filterJson.replace(at, packagedPort.size(), "\"Port\": " + std::to_string(port));
  home.Write("etc/filter.json", filterJson);
  fs::copy(stage / "etc/metrics-filter/schema.json", home / "etc/schema.json");
  EXPECT_EQ(fs::read_symlink(stage / "var/lib/metrics-filter/config"), "/etc/metrics-filter");
  fs::create_directory_symlink(home / "etc", home / "config");
  fs::copy(testsupport::ExamplesHome() + "/data", home / "data", fs::copy_options::recursive);

  Process filter({stage / "usr/bin/metrics-filter"}, {{"VARNOK_HOME", home.path()}}, home.path());
  for (const char* table : {"customers", "SiteServerAttributes", "ServerAttributes2", "AllHXDInfo", "RefreshTimes"}) {
    ASSERT_TRUE(filter.WaitFor(std::string("records from file data/") + table + ".csv")) << filter.Out() << filter.Err();
  }
  ASSERT_TRUE(filter.WaitFor("Created Listener")) << filter.Out() << filter.Err();
  EXPECT_NE(filter.Out().find(":" + std::to_string(port)), std::string::npos) << filter.Out();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testsupport::Listening(port));

  Exit hello = testsupport::Curl({"-i", base + "/filter"});
  EXPECT_EQ(hello.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << hello.out;
  EXPECT_NE(hello.out.find("\r\nContent-Length: 0\r\n"), std::string::npos) << hello.out;

  // The README's requests up to the reports, which need InfluxDB.
  std::vector<testsupport::ReadmeExample> examples = testsupport::ReadmeExamples();
  size_t checked = 0;
  for (const testsupport::ReadmeExample& e : examples) {
    if (e.body.find("!<<Partner") != std::string::npos) break;
    SCOPED_TRACE(e.path + " " + e.body);
    Exit got = e.body.empty() ? testsupport::Curl({base + e.path})
                              : testsupport::Curl({"-X", "POST", base + e.path, "-d", e.body});
    while (got.out.ends_with("\n")) got.out.pop_back();
    EXPECT_EQ(got.out, e.answer);
    ++checked;
  }
  EXPECT_GE(checked, 3u);  // the version, a query and a search at least
}

}  // namespace
