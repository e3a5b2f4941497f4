// The Debian package and the system service, made from this build: the .deb that CPack packs
// (its files and control fields), the package installed, configured again and purged by dpkg in a
// throwaway copy of this system, the unit as systemd-analyze reads it in the staged tree, and
// the packaged binary started from a staging install on the packaged configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

// The .deb that CPack makes from this build directory, made once for every test that needs it.
const std::string& BuiltPackage() {
  static TempDir out;
  static const std::string deb = [] {
    Exit made = RunProcess({CPACK_COMMAND, "-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", out.path()},
                           {}, out.path(), kToolTime);
    if (made.status != 0) ADD_FAILURE() << "cpack failed: " << made.out << made.err;
    std::vector<std::string> debs;
    for (const auto& e : fs::directory_iterator(out.path())) {
      if (e.path().extension() == ".deb") debs.push_back(e.path().string());
    }
    if (debs.size() != 1) ADD_FAILURE() << "not one .deb: " << made.out;
    return debs.empty() ? std::string() : debs[0];
  }();
  return deb;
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
  const std::string deb = BuiltPackage();
  ASSERT_FALSE(deb.empty());
  EXPECT_EQ(fs::path(deb).filename().string(), "metrics-filter_" + programVersion() + "_" + architecture() + ".deb");

  // Every entry with its mode; links with their target. Everything belongs to root, the home
  // too; the postinst makes data, the one directory of the service's user.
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

// A throwaway copy of this system: its root file system seen through an overlay whose writes go to
// a tmpfs, in a mount namespace of its own that ends with the object. dpkg installs, configures
// and purges the package there for real (maintainer scripts, useradd, dpkg's database) and
// nothing of it reaches the host. Needs root, as the package does.
class Throwaway {
 public:
  Throwaway()
      : ns_({"unshare", "--mount", "--propagation", "private", "sh", "-c", R"(set -e
d=$1
mount -t tmpfs throwaway "$d"
mkdir "$d/upper" "$d/work" "$d/root"
mount -t overlay throwaway -o lowerdir=/,upperdir="$d/upper",workdir="$d/work" "$d/root"
mount --rbind /dev "$d/root/dev"
mount -t proc proc "$d/root/proc"
mount -t tmpfs tmp "$d/root/tmp"
mount -t tmpfs run "$d/root/run"
cp "$2" "$d/root/tmp/metrics-filter.deb"
echo ready
exec sleep 3600)",
             "sh", dir_.path(), BuiltPackage()}) {
    if (!ns_.WaitFor("ready\n", kToolTime)) ADD_FAILURE() << "no throwaway system: " << ns_.Out() << ns_.Err();
  }

  // Runs a shell script as root inside (stdout and stderr as it printed them).
  Exit Run(const std::string& script) { return RunAs({}, script); }
  // Runs a shell script as the service's user inside.
  Exit RunAsService(const std::string& script) {
    return RunAs({"setpriv", "--reuid=metrics-filter", "--regid=metrics-filter", "--init-groups"}, script);
  }
  Exit Install() { return Run("dpkg -i /tmp/metrics-filter.deb"); }

 private:
  Exit RunAs(std::vector<std::string> prefix, const std::string& script) {
    std::vector<std::string> argv{"nsenter", "-t", std::to_string(ns_.pid()), "-m", "chroot", dir_ / "root"};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.insert(argv.end(), {"sh", "-c", script});
    return RunProcess(argv, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}}, "/", kToolTime);
  }

  TempDir dir_;
  Process ns_;
};

// What an installation leaves: the home and its config link are root's and cannot be changed by
// the service's user, who can write in data only.
TEST(InstalledPackage, HomeIsRootsAndOnlyDataIsTheServicesUser) {
  ASSERT_FALSE(BuiltPackage().empty());
  Throwaway sys;
  Exit installed = sys.Install();
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  Exit modes = sys.Run(
      "cd / && stat -c '%n %U:%G %a %F' /var/lib/metrics-filter /var/lib/metrics-filter/config "
      "/var/lib/metrics-filter/data /etc/metrics-filter /etc/metrics-filter/filter.json /usr/bin/metrics-filter && "
      "readlink /var/lib/metrics-filter/config && getent passwd metrics-filter");
  EXPECT_EQ(modes.status, 0) << modes.err;
  EXPECT_TRUE(std::regex_match(modes.out, std::regex(R"(/var/lib/metrics-filter root:root 755 directory
/var/lib/metrics-filter/config root:root 777 symbolic link
/var/lib/metrics-filter/data metrics-filter:metrics-filter 750 directory
/etc/metrics-filter root:root 755 directory
/etc/metrics-filter/filter.json root:root 644 regular file
/usr/bin/metrics-filter root:root 755 regular file
/etc/metrics-filter
metrics-filter:x:\d+:\d+:metrics filter service:/var/lib/metrics-filter:/usr/sbin/nologin
)"))) << modes.out;

  struct Attempt {
    const char* script;
    bool allowed;
  } attempts[] = {
      {"ln -sfn /tmp /var/lib/metrics-filter/config", false},
      {"mv /var/lib/metrics-filter/config /var/lib/metrics-filter/old", false},
      {"mv /var/lib/metrics-filter/data /var/lib/metrics-filter/old", false},
      {"mkdir /var/lib/metrics-filter/bin", false},
      {"echo x > /etc/metrics-filter/refreshes.json", false},
      // A table's file written and renamed into place, as a Get program does.
      {"cd /var/lib/metrics-filter/data && echo a,b > t.csv.new && mv t.csv.new t.csv", true},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.script);
    Exit e = sys.RunAsService(a.script);
    EXPECT_EQ(e.status == 0, a.allowed) << e.out << e.err;
  }
}

// Configuring again follows no link: a home, config or data that is not what the package made is
// refused and left as it is, and an owner is set only on what the configure step made, so an
// operator's choice stays. "again" is an upgrade (here to the same version: unpack, then
// configure), or the configure step alone, as `dpkg --configure` runs it after a failed one
// (an upgrade's unpack would put the config link back itself).
TEST(InstalledPackage, ConfigureFollowsNoLinkAndKeepsOwners) {
  ASSERT_FALSE(BuiltPackage().empty());
  const std::string upgrade = "dpkg -i /tmp/metrics-filter.deb";
  const std::string configure =
      "/var/lib/dpkg/info/metrics-filter.postinst configure \"$(dpkg-query -W -f='${Version}' metrics-filter)\"";
  struct Case {
    const char* name;
    const char* arrange;  // run as root after the first install
    const std::string& again;
    bool configured;
    const char* check;  // run afterwards
    const char* want;   // its output
  } cases[] = {
      {"data a link to a root file",
       "printf secret > /etc/secret && chmod 600 /etc/secret && rmdir /var/lib/metrics-filter/data && "
       "ln -s /etc/secret /var/lib/metrics-filter/data",
       upgrade, false, "stat -c '%U:%G %a' /etc/secret && readlink /var/lib/metrics-filter/data",
       "root:root 600\n/etc/secret\n"},
      {"data a link to a root directory",
       "mkdir -m 700 /etc/private && rmdir /var/lib/metrics-filter/data && "
       "ln -s /etc/private /var/lib/metrics-filter/data",
       configure, false, "stat -c '%U:%G %a' /etc/private", "root:root 700\n"},
      {"config a link to elsewhere", "mkdir -p /srv/evil && ln -sfn /srv/evil /var/lib/metrics-filter/config",
       configure, false, "readlink /var/lib/metrics-filter/config", "/srv/evil\n"},
      // Tables that the service may only read.
      {"data made root's by the operator", "chown root:root /var/lib/metrics-filter/data", upgrade, true,
       "stat -c '%U:%G %a' /var/lib/metrics-filter/data", "root:root 750\n"},
      // Earlier versions handed the home itself to the service's user.
      {"home of the service's user",
       "chown metrics-filter:metrics-filter /var/lib/metrics-filter && chmod 775 /var/lib/metrics-filter", upgrade,
       true, "stat -c '%U:%G %a' /var/lib/metrics-filter /var/lib/metrics-filter/data",
       "root:root 755\nmetrics-filter:metrics-filter 750\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Throwaway sys;
    Exit installed = sys.Install();
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    Exit arranged = sys.Run(c.arrange);
    ASSERT_EQ(arranged.status, 0) << arranged.err;
    Exit again = sys.Run(c.again);
    EXPECT_EQ(again.status == 0, c.configured) << again.out << again.err;
    if (!c.configured) {
      EXPECT_NE(again.err.find("nothing was changed there"), std::string::npos) << again.err;
    }
    Exit checked = sys.Run(c.check);
    EXPECT_EQ(checked.out, c.want) << checked.err;
  }
}

// The README's table of what `apt purge` removes and what stays, row by row, against dpkg --purge:
// every absolute path in a row's first cell is made (when the package has not), the package is
// purged, and the path is there afterwards exactly when the row says "stays".
TEST(InstalledPackage, PurgeRemovesWhatTheReadmeSays) {
  ASSERT_FALSE(BuiltPackage().empty());
  std::ifstream readme(README_FILE);
  std::vector<std::pair<std::string, bool>> paths;  // path, stays
  bool inTable = false;
  static const std::regex backticked("`(/[^`]+)`");
  for (std::string l; std::getline(readme, l);) {
    if (l.find("after `apt purge metrics-filter`") != std::string::npos) inTable = true;
    if (!inTable) continue;
    if (!l.starts_with("|")) {
      if (!paths.empty()) break;
      continue;
    }
    size_t second = l.find('|', 1);
    if (second == std::string::npos) continue;
    std::string first = l.substr(1, second - 1), verdict = l.substr(second + 1);
    verdict.erase(0, verdict.find_first_not_of(' '));
    const bool stays = verdict.starts_with("stays"), removed = verdict.starts_with("removed");
    if (!stays && !removed) continue;
    for (std::sregex_iterator m(first.begin(), first.end(), backticked), end; m != end; ++m) {
      paths.emplace_back((*m)[1].str(), stays);
    }
  }
  ASSERT_GE(paths.size(), 4u) << "no table \"after `apt purge metrics-filter`\" in the README";

  Throwaway sys;
  Exit installed = sys.Install();
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  std::string make;
  for (const auto& [path, stays] : paths) {
    make += "[ -e '" + path + "' ] || { mkdir -p \"$(dirname '" + path + "')\" && echo x > '" + path + "'; }\n";
  }
  Exit made = sys.Run(make);
  ASSERT_EQ(made.status, 0) << made.err;
  Exit purged = sys.Run("dpkg --purge metrics-filter");
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  for (const auto& [path, stays] : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sys.Run("[ -e '" + path + "' ]").status == 0, stays);
  }
}

// Shared storage mounted on data is not the package's: purge leaves it and what is on it.
TEST(InstalledPackage, PurgeLeavesAFileSystemMountedOnData) {
  ASSERT_FALSE(BuiltPackage().empty());
  Throwaway sys;
  Exit installed = sys.Install();
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  Exit mounted = sys.Run("mount -t tmpfs shared /var/lib/metrics-filter/data && echo a,b > /var/lib/metrics-filter/data/t.csv");
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  Exit purged = sys.Run("dpkg --purge metrics-filter");
  EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_NE(purged.err.find("left what is mounted under /var/lib/metrics-filter"), std::string::npos) << purged.err;
  EXPECT_EQ(sys.Run("cat /var/lib/metrics-filter/data/t.csv").out, "a,b\n");
  EXPECT_NE(sys.Run("dpkg -s metrics-filter").status, 0);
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

// The connection cap is 1,024 by default, and each connection may hold its socket and a file
// for a slow client's answer; the rest is the reserve for Get pipes, InfluxDB sockets and loads.
// Without a limit of its own the unit gets the usual soft limit of 1,024.
TEST_F(StagedUnit, DescriptorLimitCoversTheConnectionCap) {
  const std::string unit = testsupport::ReadFile(stage_ / "lib/systemd/system/metrics-filter.service");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"((^|\n)LimitNOFILE=(\d+)(:(\d+))?\n)"))) << unit;
  const long soft = std::stol(m[2]), hard = m[4].matched ? std::stol(m[4]) : soft;
  EXPECT_GE(soft, 2 * 1024 + 1024);
  EXPECT_GE(hard, soft);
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
