#include "filter/function/get.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "filter/dal/watch.h"
#include "platform/io/io.h"
#include "platform/process/process.h"
#include "platform/text/duration.h"
#include "platform/text/path.h"
#include "platform/text/print.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/home.h"
#include "vkcore/log.h"
#include "vkcore/vkcore.h"

namespace filter::function {

namespace {

using platform::Error;
using platform::text::Sprintf;
using Clock = std::chrono::system_clock;

// Guards resourceAccess and resourceLocks; held only for a look-up or an update.
std::mutex lock;
// Table name -> the last successful refresh. Entries are never removed.
std::map<std::string, ResourceAccess> resourceAccess;
// Table name -> the lock held across a whole refresh of that table. Made on first use, before
// the table has a registry record, and never removed, so references to it stay valid.
std::map<std::string, std::mutex> resourceLocks;

std::mutex& resourceLock(const std::string& table) {
  std::lock_guard<std::mutex> g(lock);
  return resourceLocks[table];
}

std::optional<Clock::time_point> accessTime(const std::string& table) {
  std::lock_guard<std::mutex> g(lock);
  auto it = resourceAccess.find(table);
  if (it == resourceAccess.end()) return std::nullopt;
  return it->second.accessTime;
}

long long wholeSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Resource files are looked up directly in the configuration directory. The path helper resolves
// ".." lexically, so such names are refused before they reach it; a NUL would cut the file name.
bool plainName(const std::string& name) {
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The temporary files holding long arguments; all are removed when the object goes.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const auto& p : paths_) ::unlink(p.c_str());
  }

  // A new file (owner read and write only) holding exactly `content`; returns its full path,
  // which the program gets after the change into its own directory.
  platform::Result<std::string> Add(const std::string& content) {
    std::string dir = platform::io::TempDirectory();
    std::error_code ec;
    if (dir[0] != '/') dir = std::filesystem::absolute(dir, ec).string();
    const std::string pattern = dir + "/vars-XXXXXX";
    std::string path = pattern;
    platform::io::Fd fd(::mkstemp(path.data()));
    if (fd.get() < 0) {
      return Error("cannot create temporary file " + platform::io::FileError("open", pattern, errno).message());
    }
    paths_.push_back(path);
    if (Error err = platform::io::WriteAll(fd.get(), content, path)) {
      return Error("failed to write to temporary file " + err.message());
    }
    if (::close(fd.release()) != 0) {
      return Error("failed to close to temporary file " + platform::io::FileError("close", path, errno).message());
    }
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

// Arguments longer than this go to the program in a file, as "@" and the file's path.
constexpr size_t kLongArgument = 32;

// VARNOK_HOME for the program: Path, absolute, since the program runs inside it (a relative one
// would name Path/Path from there). Empty stays empty: the program runs in the service's own
// directory, which an empty home means.
std::string programHome(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  return platform::text::JoinPath(cwd.string(), path);
}

}  // namespace

Error ConfigureGetFromEnv() {
  const char* t = std::getenv("VARNOK_GET_TIMEOUT");
  if (t == nullptr || *t == '\0') return {};
  auto d = platform::text::ParseDuration(t);
  if (!d.ok()) return Error("VARNOK_GET_TIMEOUT: " + d.error().message());
  if (d.value() < platform::text::Duration::zero()) {
    return Error("VARNOK_GET_TIMEOUT: negative duration \"" + std::string(t) + "\"");
  }
  GetTimeout = d.value();
  return {};
}

std::string DescribeGet() {
  return "Get programs' time limit " +
         (GetTimeout == platform::text::Duration::zero() ? std::string("none") : platform::text::FormatDuration(GetTimeout));
}

Error GetCmd::Run(dal::Store& store, FuncStruct& f, platform::http::ResponseWriter&) {
  if (f.Args.empty()) return Error(Sprintf("Get expects at least one argument got %v", f.Args.size()));
  const std::string& name = f.Args[0];
  if (!plainName(name)) {
    return Error(Sprintf("Could not load resource %v", vkcore::GetConfigLoc("") + "/" + name + ".json"));
  }
  std::string file = vkcore::GetConfigLoc(name + ".json");
  vkcore::LogInfof("loading file %v\n", file);
  Resource res;
  // The cause is left out on purpose: the message is the same for a missing and a broken file.
  if (vkcore::jsons::Load(file, res)) return Error(Sprintf("Could not load resource %v", file));
  auto [reuseAge, ageErr] = vkcore::Durationify(res.ReuseAge, vkcore::Duration(0));
  if (ageErr) return Error(Sprintf("Could convert %v to a duration: %v", res.ReuseAge, ageErr));
  res.ReuseAgeDuration = reuseAge.count();
  const std::string table = res.Table.Name;

  // Declared before the locks, so that the files are removed only after the locks are released.
  TempFiles temps;
  // Held from the age check to the registry update: a second Get of this table waits here and
  // then finds the table fresh instead of running the program again.
  std::lock_guard<std::mutex> refreshing(resourceLock(table));
  if (auto next = accessTime(table); next && wholeSeconds(Clock::now()) < wholeSeconds(*next)) {
    vkcore::LogInfof("Resource %v not old enough, using what we have", table);
    return {};
  }

  std::string program = platform::text::JoinPath(res.Path, res.Command);
  std::vector<std::string> args = res.Args;
  for (size_t i = 1; i < f.Args.size(); ++i) {
    if (f.Args[i].find('\0') != std::string::npos) {
      return Error(Sprintf("argument %v of Get holds a NUL character, which no program can be given", i + 1));
    }
  }
  for (size_t i = 1; i < f.Args.size(); ++i) {
    // A short argument that begins with "@" would look like one of our files to the program.
    if (f.Args[i].size() <= kLongArgument && !f.Args[i].starts_with('@')) {
      args.push_back(f.Args[i]);
      continue;
    }
    auto path = temps.Add(f.Args[i]);
    if (!path.ok()) return path.error();
    args.push_back("@" + path.value());
  }
  vkcore::LogInfof("%v %+v", program, args);
  platform::process::Outcome ran =
      platform::process::Run({program, args, res.Path, {{"VARNOK_HOME", programHome(res.Path)}}, GetTimeout});
  if (ran.Failure) {
    if (!ran.Output.empty()) {
      vkcore::PrintStdout(Sprintf("%+v, %+v\n", program, args));
      vkcore::LogError("------------------output ", ran.Output);
    }
    return Error(Sprintf("failed to execute command %v: %v%v", program, ran.Failure,
                         ran.TimedOut ? " (VARNOK_GET_TIMEOUT)" : ""));
  }
  vkcore::LogInfo("------------------output", ran.Output);

  Error err = dal::CreateDDL(res.Table);
  if (!err) err = dal::ReloadTable(store, res.Table);
  if (err) return Error(Sprintf("Could not reload table %v : %v", table, err));
  std::lock_guard<std::mutex> g(lock);
  resourceAccess[table].accessTime =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(reuseAge);
  return {};
}

}  // namespace filter::function
