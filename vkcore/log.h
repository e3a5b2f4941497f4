// The framework's five level loggers and the log calls every part of the service writes through.
//
// At process start the loggers write to standard output (Debug, Info, Warn) and standard error
// (Error, Fatal) with seven-character prefixes; StartSyslog moves them to the local system log.
// A line is: prefix, local date yyyy/mm/dd, local time hh:mm:ss.uuuuuu, the caller's file:line,
// the message, and a line end unless the message already ends with one. Lines are written whole,
// so concurrent callers never interleave within a line; loggers can be swapped while other
// threads log (a caller sees the old or the new logger, never half of one). Standard output and
// standard error are written by a thread of their own, in the order the lines were logged, a
// moment (about a millisecond at most) after the call; FlushStandardStreams waits for them.
// Every value a log call prints is cut at kMaxLoggedValue bytes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/text/print.h"

namespace vkcore {

// One destination with its prefix. Implementations write a finished line at once.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line; `body` is date, time, location and message with its line end.
  virtual void Output(std::string_view body) = 0;
};

// A logger on a file descriptor with a prefix before every line, written by the caller in one
// write (the descriptor is the caller's: nothing of it is left queued when the call returns).
std::shared_ptr<Logger> NewFdLogger(int fd, std::string prefix);

enum class Level { Debug, Info, Warn, Error, Fatal };

// The current logger of a level, and its replacement (safe against concurrent log calls).
std::shared_ptr<Logger> GetLogger(Level level);
void SetLogger(Level level, std::shared_ptr<Logger> logger);

// The system-log facility (already shifted left by three); 40 is facility 5, "syslog".
extern int Facility;

// Moves the five loggers to the local system log, one connection per level; a level whose
// connection fails falls back to standard output with its own prefix.
void StartSyslog();

// The common step under every log call: message already formatted.
void vklog(Level level, std::string_view message, const std::source_location& loc);

// Waits (at most 5 s) until every line given so far to standard output or standard error has
// been written; the process's exit and the fatal log calls do this themselves.
void FlushStandardStreams();

// Writes what standard output and standard error still hold, then ends the process with status 1.
[[noreturn]] void exitFatal();

// Makes TERM and INT end the process as they do by default, but only after the lines queued for
// standard output and standard error are written (FlushStandardStreams: at most 5 s for a reader
// that has stopped), with a line saying which signal it was; one the parent set to be ignored
// stays ignored. Call first thing in main, before any thread exists: the signals are blocked in
// every thread and taken by one of the log's own.
void FlushLogOnTermination();

// While one of these lives on a thread, that thread's log calls never wait for the reader of
// standard output or standard error: when the queue is at its bound, their lines go in beyond it.
// Holders of a lock that others wait on (the database lock) keep one, so that a reader that
// stops reading cannot stop them with the lock held; they log a few lines each, every value cut
// at kMaxLoggedValue, so the queue goes little beyond its bound. Movable (a moved-from one no
// longer counts); it must end on the thread that made it.
class NoLogWait {
 public:
  NoLogWait() noexcept;
  NoLogWait(NoLogWait&& other) noexcept : active_(other.active_) { other.active_ = false; }
  NoLogWait& operator=(NoLogWait&&) = delete;
  ~NoLogWait() { Release(); }
  // Ends it before the object does (a lock released ahead of its guard's end).
  void Release() noexcept;

 private:
  bool active_;
};

// A logged value longer than this is cut (at a character boundary) and followed by the number
// of bytes left out: a request body of megabytes costs a line of 256 KiB, not copies of the body.
// It leaves whole the output Get logs of a program (its first and last 64 KiB).
inline constexpr std::size_t kMaxLoggedValue = 256 << 10;

namespace detail {
// Appends `text`, cut at kMaxLoggedValue with the note of what was left out.
void AppendBounded(std::string& out, std::string_view text);

// A format argument that prints `v` as %v or %+v would, cut at kMaxLoggedValue.
template <class T>
platform::text::FormatArg BoundedArg(const T& v) {
  return {static_cast<const void*>(&v), [](std::string& out, const void* p, bool plus) {
            const T& value = *static_cast<const T*>(p);
            if constexpr (std::is_arithmetic_v<T>) {
              platform::text::Print(out, value, plus);
            } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
              AppendBounded(out, std::string_view(value));
            } else {
              std::string text;
              platform::text::Print(text, value, plus);
              AppendBounded(out, text);
            }
          }};
}
}  // namespace detail

// Sprintf with every value cut at kMaxLoggedValue: the message of a formatted log call.
template <class... A>
std::string LogSprintf(std::string_view format, const A&... args) {
  std::array<platform::text::FormatArg, sizeof...(A)> a{detail::BoundedArg(args)...};
  return platform::text::SprintfArgs(format, a.data(), a.size());
}

// The first argument of a log call, carrying the caller's source location with it (a default
// argument evaluated where the call is written).
struct LogArg {
  template <class T>
  LogArg(const T& v, std::source_location l = std::source_location::current())
      : arg(detail::BoundedArg(v)), loc(l) {}
  platform::text::FormatArg arg;
  std::source_location loc;
};

// The format of a formatted log call, with the caller's source location.
struct LogFormat {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  LogFormat(const S& s, std::source_location l = std::source_location::current())
      : format(s), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

namespace detail {
template <class... A>
std::string bracketed(const LogArg& first, const A&... rest) {
  platform::text::FormatArg args[] = {first.arg, BoundedArg(rest)...};
  return platform::text::SprintlnArgs(args, sizeof...(A) + 1);
}
}  // namespace detail

// The log calls: LogInfo("Exit"), LogInfof("%v rows\n", n). The bracketed ones print their
// arguments as one list: "[" each argument's text form separated by blanks "]".
template <class... A>
void LogInfo(const LogArg& first, const A&... rest) {
  vklog(Level::Info, detail::bracketed(first, rest...), first.loc);
}
template <class... A>
void LogWarning(const LogArg& first, const A&... rest) {
  vklog(Level::Warn, detail::bracketed(first, rest...), first.loc);
}
template <class... A>
void LogError(const LogArg& first, const A&... rest) {
  vklog(Level::Error, detail::bracketed(first, rest...), first.loc);
}
// Writes the line and ends the process at once with status 1.
template <class... A>
[[noreturn]] void LogFatal(const LogArg& first, const A&... rest) {
  vklog(Level::Fatal, detail::bracketed(first, rest...), first.loc);
  exitFatal();
}
template <class... A>
void LogInfof(const LogFormat& f, const A&... a) {
  vklog(Level::Info, LogSprintf(f.format, a...), f.loc);
}
template <class... A>
void LogErrorf(const LogFormat& f, const A&... a) {
  vklog(Level::Error, LogSprintf(f.format, a...), f.loc);
}
// Writes the line and ends the process at once with status 1.
template <class... A>
[[noreturn]] void LogFatalf(const LogFormat& f, const A&... a) {
  vklog(Level::Fatal, LogSprintf(f.format, a...), f.loc);
  exitFatal();
}

// The few lines that go straight to standard output, not through a level logger (the printed
// configuration, the timing lines of function calls): `text` is written whole, in one write, as
// given. Tests replace the destination with SetStdout; nullptr restores standard output.
void PrintStdout(std::string_view text);
void SetStdout(std::shared_ptr<Logger> out);

}  // namespace vkcore
