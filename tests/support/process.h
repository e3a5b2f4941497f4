// Test support: starts the built filter binary (or any program) with its own environment and
// working directory, captures its standard output and error, and waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace testsupport {

struct Exit {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts `argv[0]` with the given environment additions (a value of "\x01" removes the variable).
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
          std::string cwd = "");
  ~Process();  // kills the process when still running

  // Waits for the end (killing it after `timeout`) and returns what it wrote.
  Exit Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until standard output or error holds `needle`; false on timeout or exit.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int sig);
  std::string Out();
  std::string Err();
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool done_ = false;
  Exit exit_;
};

// Runs to completion.
Exit RunProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
         std::string cwd = "", std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The threads of a running process; 0 when it has ended.
std::size_t ThreadsOf(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Runs curl with the arguments (silent, with a time limit) and returns what it printed.
Exit Curl(std::vector<std::string> args);

// Waits until a TCP connection to 127.0.0.1:`port` is taken: a listener logs "Created Listener"
// just before it opens its socket, so a request sent at that line may be refused.
bool Listening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A filter started on a home, with helpers to wait for its lines; killed at destruction.
class Filter {
 public:
  explicit Filter(const std::string& home, std::map<std::string, std::string> env = {});
  // Waits until the filter logs `needle`; fails the calling test when it does not in time.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return proc_.WaitFor(needle, timeout);
  }
  Process& process() { return proc_; }

 private:
  Process proc_;
};

// The path of the built filter binary.
std::string FilterBinary();
// The bundled example home.
std::string ExamplesHome();

}  // namespace testsupport
