#include "vkcore/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/io/io.h"
#include "platform/syslog/syslog.h"

namespace vkcore {

int Facility = 40;

namespace {

// A logger that threads read while another may replace it. A mutex rather than
// std::atomic<std::shared_ptr>: as cheap uncontended, and libstdc++ 12 releases the latter's
// inner lock after a read without release ordering, which ThreadSanitizer reports as a race.
class Slot {
 public:
  std::shared_ptr<Logger> load() const {
    std::lock_guard lock(mu_);
    return logger_;
  }
  void store(std::shared_ptr<Logger> logger) {
    {
      std::lock_guard lock(mu_);
      logger_.swap(logger);
    }
    // The old one, if last, is destroyed here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Logger> logger_;
};

Slot& stdoutSlot() {
  static auto* slot = [] {
    auto* s = new Slot();  // never destroyed: threads may print during exit
    s->store(NewFdLogger(STDOUT_FILENO, ""));
    return s;
  }();
  return *slot;
}

}  // namespace

void PrintStdout(std::string_view text) { stdoutSlot().load()->Output(text); }

void SetStdout(std::shared_ptr<Logger> out) {
  stdoutSlot().store(out ? std::move(out) : NewFdLogger(STDOUT_FILENO, ""));
}


namespace {

class FdLogger : public Logger {
 public:
  FdLogger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  void Output(std::string_view body) override {
    std::string line;
    line.reserve(prefix_.size() + body.size());
    line += prefix_;
    line += body;
    // One write: lines of concurrent callers stay whole. A line that cannot be written is lost;
    // a log call never fails towards its caller.
    (void)platform::io::WriteAll(fd_, line);
  }

 private:
  int fd_;
  std::string prefix_;
};

class SyslogLogger : public Logger {
 public:
  explicit SyslogLogger(std::unique_ptr<platform::syslog::Writer> w) : w_(std::move(w)) {}
  void Output(std::string_view body) override { (void)w_->Write(body); }  // lost when undeliverable

 private:
  std::unique_ptr<platform::syslog::Writer> w_;
};

// A logger on standard output: goes through the one replaceable standard-output writer, so its
// lines and the direct prints keep their order.
class StdoutLogger : public Logger {
 public:
  explicit StdoutLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  void Output(std::string_view body) override {
    std::string line;
    line.reserve(prefix_.size() + body.size());
    line += prefix_;
    line += body;
    PrintStdout(line);
  }

 private:
  std::string prefix_;
};

struct Loggers {
  Slot slot[5];
  Loggers() {
    slot[0].store(std::make_shared<StdoutLogger>("DEBUG: "));
    slot[1].store(std::make_shared<StdoutLogger>(" INFO: "));
    slot[2].store(std::make_shared<StdoutLogger>(" WARN: "));
    slot[3].store(NewFdLogger(STDERR_FILENO, "ERROR: "));
    slot[4].store(NewFdLogger(STDERR_FILENO, "FATAL: "));
  }
};

Loggers& loggers() {
  static Loggers* l = new Loggers();  // never destroyed: threads may log during exit
  return *l;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::shared_ptr<Logger> NewFdLogger(int fd, std::string prefix) {
  return std::make_shared<FdLogger>(fd, std::move(prefix));
}

std::shared_ptr<Logger> GetLogger(Level level) {
  return loggers().slot[static_cast<int>(level)].load();
}

void SetLogger(Level level, std::shared_ptr<Logger> logger) {
  loggers().slot[static_cast<int>(level)].store(std::move(logger));
}

void vklog(Level level, std::string_view message, const std::source_location& loc) {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  // "yyyy/mm/dd hh:mm:ss" changes once a second: each thread keeps the last one it wrote, so
  // that most lines skip localtime_r, which takes a process-wide lock.
  thread_local time_t stampSecond = -1;
  thread_local std::string stamp;
  if (tv.tv_sec != stampSecond) {
    struct tm tm;
    ::localtime_r(&tv.tv_sec, &tm);
    const struct {
      long value;
      int width;
      char after;
    } fields[] = {{tm.tm_year + 1900L, 4, '/'}, {tm.tm_mon + 1L, 2, '/'}, {tm.tm_mday, 2, ' '},
                  {tm.tm_hour, 2, ':'},         {tm.tm_min, 2, ':'},      {tm.tm_sec, 2, '.'}};
    stamp.clear();
    for (const auto& f : fields) {
      platform::text::AppendPadded(stamp, f.value, f.width);
      stamp += f.after;
    }
    stampSecond = tv.tv_sec;
  }
  // "yyyy/mm/dd hh:mm:ss.uuuuuu ", without printf's format parsing: this runs for every line.
  const std::string_view file = baseName(loc.file_name());
  std::string body;
  body.reserve(32 + file.size() + 16 + message.size());
  body += stamp;
  platform::text::AppendPadded(body, tv.tv_usec, 6);
  body += ' ';
  body += file;
  body += ':';
  platform::text::AppendInt(body, loc.line());
  body += ": ";
  body += message;
  if (message.empty() || message.back() != '\n') body += '\n';
  GetLogger(level)->Output(body);
}

void exitFatal() { std::_Exit(1); }

void StartSyslog() {
  struct Step {
    Level level;
    int severity;
    const char* fallback;
  };
  // The order in which the levels are moved; each has its own connection.
  static const Step steps[] = {
      {Level::Info, 6, " INFO: "},  {Level::Error, 3, " ERROR: "}, {Level::Fatal, 3, " FATAL: "},
      {Level::Warn, 4, " WARN: "},  {Level::Debug, 7, "DEBUG: "},
  };
  std::string tag = program_invocation_name;
  for (const Step& s : steps) {
    auto w = platform::syslog::Writer::Dial(Facility | s.severity, tag);
    if (w.ok()) {
      SetLogger(s.level, std::make_shared<SyslogLogger>(std::move(w).value()));
    } else {
      SetLogger(s.level, std::make_shared<StdoutLogger>(s.fallback));
    }
  }
}

}  // namespace vkcore
