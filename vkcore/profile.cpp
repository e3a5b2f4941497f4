/*
 * Serves a small pprof-style debug site on a listener of its own: an index page, the command line,
 * a timed CPU profile, a symbol lookup and a fixed refusal for traces. Profile puts the five
 * handlers in a local dispatcher and blocks in Serve. Only the CPU profile handler shares state:
 * profileMu lets one profile run at a time, and the profile goes through a temporary file that is
 * read back and removed before the answer.
 */
#include "vkcore/profile.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <boost/core/demangle.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "vkcore/log.h"

namespace vkcore {

namespace {

const char* kIndex =
    "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "Types of profiles available:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n"
    "</table>\n<a href=\"cmdline\">cmdline</a>: The command line invocation of the current program<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools format, readable by pprof). "
    "Use the seconds parameter to set the duration; it defaults to 30 seconds.<br>\n"
    "<a href=\"symbol\">symbol</a>: Maps program counters (POST a list of hexadecimal addresses "
    "joined by +) to function names<br>\n"
    "trace: execution traces are not available in this runtime<br>\n</body>\n</html>\n";

// Returns the value of the first `&`-separated pair whose name equals key, without
// percent-decoding. A bare name without `=` and a missing name both give "". For "a=1&seconds=5"
// and key "seconds", "5" comes back.
std::string queryValue(const std::string& query, std::string_view key) {
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) {
    size_t eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : part.substr(eq + 1);
  }
  return "";
}

void cmdline(platform::http::ResponseWriter& w, platform::http::Request&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Every argument in the file ends in a NUL byte, so only the last one is dropped and the
  // separators between arguments stay.
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!args.empty() && args.back() == '\0') args.pop_back();  // arguments separated by NUL bytes
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(args);
}

std::mutex profileMu;  // one CPU profile at a time

void profile(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // A missing, unreadable or non-positive count means the default; a long one would park this
  // thread for as long (and beyond the clock's range), so it is refused.
  constexpr long kDefaultSeconds = 30, kMaxSeconds = 3600;
  long seconds = kDefaultSeconds;
  std::string s = queryValue(r.query, "seconds");
  // Traced: "12x" stops early and "abc" parses nothing, so both become 30. "5000" exceeds the
  // limit and gets a 400. A negative too large for long sets ERANGE with a non-positive result and
  // also becomes 30. "0" and "-5" become 30 at the last branch.
  if (!s.empty()) {
    char* end = nullptr;
    errno = 0;
    seconds = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || end == s.c_str()) {
      seconds = kDefaultSeconds;
    } else if (errno == ERANGE || seconds > kMaxSeconds) {
      if (seconds > 0) {
        platform::http::WriteError(w, "profile duration exceeds the limit of 3600 seconds", 400);
        return;
      }
      seconds = kDefaultSeconds;
    } else if (seconds <= 0) {
      seconds = kDefaultSeconds;
    }
  }
  // try_to_lock fails a second concurrent request at once with 500 instead of queuing it behind a
  // running profile.
  std::unique_lock<std::mutex> lock(profileMu, std::try_to_lock);
  if (!lock) {
    platform::http::WriteError(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
    return;
  }
  // mkstemp fills in the X's in place and creates the file. The descriptor is closed because the
  // profiler opens the file by its path.
  char path[] = "/tmp/filter-cpuprofile-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    platform::http::WriteError(w, "Could not enable CPU profiling: cannot create a temporary file", 500);
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    platform::http::WriteError(w, "Could not enable CPU profiling: the profiler did not start", 500);
    return;
  }
  // The request thread sleeps the whole duration while holding the lock.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  // Read only after ProfilerStop has flushed the profile to the file.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  (void)w.Write(data);
}

// The "num_symbols: 1" line is always sent. Each `+`-separated word, from the POST body or else
// the raw query, is parsed with base 0, so a 0x prefix reads as hex. Only addresses that dladdr
// resolves to a named symbol add a line of the form "0x401000 demangled-name". Words that fail to
// parse give 0 and are skipped.
void symbol(platform::http::ResponseWriter& w, platform::http::Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string out = "num_symbols: 1\n";
  std::string list = r.method == "POST" ? r.body : r.query;
  if (!list.empty()) {
    std::istringstream in(list);
    std::string word;
    while (std::getline(in, word, '+')) {
      unsigned long long pc = std::strtoull(word.c_str(), nullptr, 0);
      Dl_info info{};
      if (pc != 0 && ::dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname != nullptr) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%#llx", pc);
        out += buf;
        out += ' ';
        out += boost::core::demangle(info.dli_sname);
        out += '\n';
      }
    }
  }
  (void)w.Write(out);
}

// Only the bare prefix gets the page; any name after "/debug/pprof/" gets 404.
void index(platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::string name = r.path.substr(std::string_view("/debug/pprof/").size());
  if (!name.empty()) {
    platform::http::WriteError(w, "Unknown profile", 404);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  (void)w.Write(kIndex);
}

void trace(platform::http::ResponseWriter& w, platform::http::Request&) {
  platform::http::WriteError(w, "Could not enable tracing: execution traces are not available in this runtime", 501);
}

}  // namespace

// The dispatcher lives in this frame and the server's handler refers to it, which holds because
// the function returns only when listening or serving ends. That error is logged at info level.
void Profile(Profiling settings) {
  if (!settings.Enabled) return;
  platform::http::ServeMux mux;
  mux.Handle("/debug/pprof/", index);
  mux.Handle("/debug/pprof/cmdline", cmdline);
  mux.Handle("/debug/pprof/profile", profile);
  mux.Handle("/debug/pprof/symbol", symbol);
  mux.Handle("/debug/pprof/trace", trace);
  platform::http::Server server(
      [&mux](platform::http::ResponseWriter& w, platform::http::Request& r) { mux.ServeHTTP(w, r); });
  platform::Error err =
      server.Listen(platform::text::Sprintf("%v:%v", settings.Host, settings.Port), platform::http::Network::kTCP);
  if (!err) err = server.Serve();
  LogInfo(err);
}

}  // namespace vkcore
