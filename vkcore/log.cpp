#include "vkcore/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/io/io.h"
#include "platform/syslog/syslog.h"

namespace vkcore {

int Facility = 40;

namespace {

// How many NoLogWait objects this thread holds.
thread_local int noWaitDepth = 0;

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

// Standard output and standard error are written by a thread of their own: a logging thread
// copies its line into a queue instead of making a system call, and lines that come faster than
// the streams take them go out several in one write. Lines keep the order in which they were
// queued, across both streams, and each is written whole. The writer naps a millisecond after
// each write before it needs waking again, so that under load nobody pays for waking it; a line
// is written at most about a millisecond after it was queued. The queue holds at most
// kMaxPending bytes: beyond, callers wait for the streams as they would for a direct write,
// except threads holding a NoLogWait, whose lines go in beyond the bound. Lines still queued
// when the process ends are written by Flush, which exit, the fatal log call and TERM and INT
// run. In a child made by fork (which has no writer thread) lines are written directly.
class StreamQueue {
 public:
  static StreamQueue& Get() {
    static StreamQueue* q = new StreamQueue();  // never destroyed: threads may log during exit
    return *q;
  }

  void Put(int fd, std::string_view line) {
    std::unique_lock lock(mu_);
    if (state_ == State::Unstarted) Start();
    if (state_ == State::Running && pending_.size() >= kMaxPending && noWaitDepth == 0) {
      ++roomWaiters_;
      work_.notify_one();  // cuts the writer's nap
      room_.wait(lock, [&] { return pending_.size() < kMaxPending || state_ == State::Direct; });
      --roomWaiters_;
    }
    if (state_ == State::Direct) {
      lock.unlock();
      (void)platform::io::WriteAll(fd, line);  // a line that cannot be written is lost
      return;
    }
    if (runs_.empty() || runs_.back().fd != fd) runs_.push_back({fd, 0});
    pending_.append(line);
    runs_.back().end = pending_.size();
    ++queued_;
    if (asleep_) work_.notify_one();
  }

  // Waits until every line queued before the call is written, at most `limit` (a stream whose
  // reader has stopped must not keep the process from ending).
  void Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (state_ != State::Running) return;
    uint64_t target = queued_;
    if (written_ >= target) return;
    ++flushWaiters_;
    work_.notify_one();  // wakes the writer, or cuts its nap
    done_.wait_for(lock, limit, [&] { return written_ >= target; });
    --flushWaiters_;
  }

 private:
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr std::chrono::milliseconds kNap{1};

  enum class State { Unstarted, Running, Direct };
  struct Span {
    int fd;
    size_t end;  // where this stream's bytes end in pending_
  };

  // Called with mu_ held, once.
  void Start() {
    state_ = State::Direct;
    try {
      std::thread(&StreamQueue::Run, this).detach();
    } catch (const std::system_error&) {
      return;  // no thread to be had: every line is written by its caller
    }
    state_ = State::Running;
    ::pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                     [] {
                       StreamQueue& q = Get();
                       // The parent's lines are the parent's to write.
                       q.pending_.clear();
                       q.runs_.clear();
                       if (q.state_ == State::Running) q.state_ = State::Direct;
                       q.mu_.unlock();
                     });
    std::atexit([] { Get().Flush(std::chrono::seconds(5)); });
  }

  void Run() {
    std::string batch;
    std::vector<Span> batchRuns;
    std::unique_lock lock(mu_);
    for (;;) {
      while (pending_.empty()) {
        asleep_ = true;
        work_.wait(lock);
        asleep_ = false;
      }
      batch.swap(pending_);
      batchRuns.swap(runs_);
      uint64_t upto = queued_;
      if (roomWaiters_ > 0) room_.notify_all();
      lock.unlock();
      size_t begin = 0;
      for (const Span& r : batchRuns) {
        (void)platform::io::WriteAll(r.fd, std::string_view(batch).substr(begin, r.end - begin));
        begin = r.end;
      }
      batch.clear();
      batchRuns.clear();
      lock.lock();
      written_ = upto;
      if (flushWaiters_ > 0) done_.notify_all();
      // What comes in the next moment goes out in the next write, without anybody waking us.
      if (flushWaiters_ == 0 && roomWaiters_ == 0) work_.wait_for(lock, kNap);
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_, done_;
  State state_ = State::Unstarted;
  std::string pending_;
  std::vector<Span> runs_;
  uint64_t queued_ = 0;   // lines queued so far
  uint64_t written_ = 0;  // of which written
  bool asleep_ = false;
  int roomWaiters_ = 0;
  int flushWaiters_ = 0;
};

// A logger on a file descriptor: written by the caller in one write, or, for standard output
// and standard error, through the queue. A line that cannot be written is lost; a log call
// never fails towards its caller.
class FdLogger : public Logger {
 public:
  FdLogger(int fd, std::string prefix, bool queued)
      : fd_(fd), prefix_(std::move(prefix)), queued_(queued) {}
  void Output(std::string_view body) override {
    std::string line;
    line.reserve(prefix_.size() + body.size());
    line += prefix_;
    line += body;
    // Whole: lines of concurrent callers never interleave.
    if (queued_) {
      StreamQueue::Get().Put(fd_, line);
    } else {
      (void)platform::io::WriteAll(fd_, line);
    }
  }

 private:
  int fd_;
  std::string prefix_;
  bool queued_;
};

std::shared_ptr<Logger> StreamLogger(int fd, std::string prefix) {
  return std::make_shared<FdLogger>(fd, std::move(prefix), true);
}

Slot& stdoutSlot() {
  static auto* slot = [] {
    auto* s = new Slot();  // never destroyed: threads may print during exit
    s->store(StreamLogger(STDOUT_FILENO, ""));
    return s;
  }();
  return *slot;
}

}  // namespace

void PrintStdout(std::string_view text) { stdoutSlot().load()->Output(text); }

void SetStdout(std::shared_ptr<Logger> out) {
  stdoutSlot().store(out ? std::move(out) : StreamLogger(STDOUT_FILENO, ""));
}

void FlushStandardStreams() { StreamQueue::Get().Flush(std::chrono::seconds(5)); }

NoLogWait::NoLogWait() noexcept : active_(true) { ++noWaitDepth; }

void NoLogWait::Release() noexcept {
  if (active_) --noWaitDepth;
  active_ = false;
}

namespace detail {

void AppendBounded(std::string& out, std::string_view text) {
  if (text.size() <= kMaxLoggedValue) {
    out += text;
    return;
  }
  // Not inside a UTF-8 sequence: back to the start of the character that the bound cuts.
  size_t keep = kMaxLoggedValue;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  out += text.substr(0, keep);
  out += " [... ";
  platform::text::AppendUint(out, text.size() - keep);
  out += " bytes left out]";
}

}  // namespace detail

void FlushLogOnTermination() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT}) {
    // A signal that the parent set to be ignored (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  if (sigisemptyset(&set) || ::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread([set] {
      int sig = 0;
      while (::sigwait(&set, &sig) != 0) {
      }
      {
        NoLogWait noWait;  // a stopped reader must not keep the process from ending
        LogInfof("Exit on %v\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      }
      FlushStandardStreams();
      // Ends as the signal does by default (a supervisor sees the same end as before): on this
      // thread, the only one where it is not blocked.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      std::_Exit(128 + sig);
    }).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // no thread: the signals end the process at once, as before
  }
}

namespace {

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
    slot[3].store(StreamLogger(STDERR_FILENO, "ERROR: "));
    slot[4].store(StreamLogger(STDERR_FILENO, "FATAL: "));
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
  return std::make_shared<FdLogger>(fd, std::move(prefix), false);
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

void exitFatal() {
  FlushStandardStreams();
  std::_Exit(1);
}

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
