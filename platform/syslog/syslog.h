// A client of the local system log: one connection per writer, messages framed as the local
// syslog daemon expects ("<PRI>Mmm dd hh:mm:ss tag[pid]: text"). Used by the framework's loggers.
// A Writer may be used from several threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::syslog {

// Path of the local system-log socket; tests point it at a socket of their own. Set it before
// any Writer is dialled.
extern std::string SocketPath;

class Writer {
 public:
  // Connects to SocketPath (datagram first, then stream) for messages of `priority`
  // (facility | severity), tagged with `tag`.
  static Result<std::unique_ptr<Writer>> Dial(int priority, std::string tag);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sends one message; a failed send is retried once over a new connection.
  Error Write(std::string_view text);

 private:
  Writer(int fd, bool stream, int priority, std::string tag);
  Error connectLocked();
  Error sendLocked(const std::string& msg);

  std::mutex mu_;
  int fd_;
  bool stream_;
  int priority_;
  std::string tag_;
};

}  // namespace platform::syslog
