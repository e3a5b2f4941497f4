// Running an external program without a shell: argument vector, working directory and
// environment overrides, standard input from /dev/null, standard output and error captured
// together in the order written (their first and last kKeptOutput bytes), a time limit, and one
// text saying how it ended. Used by the Get command. Run may be called from several threads at
// once; the child inherits none of the service's descriptors besides the three it is given,
// whatever other threads hold open.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::process {

struct Command {
  // The program. Without a "/" it is looked up in the directories of PATH; a relative path with
  // a "/" is taken relative to the service's working directory (not to Dir).
  std::string Program;
  // The arguments after the program; the child's argv[0] is Program as written.
  std::vector<std::string> Args;
  // The child's working directory; relative to the service's own; empty means the service's own.
  std::string Dir;
  // Variables set in the child over the service's own environment (an inherited variable of the
  // same name is replaced, not duplicated).
  std::vector<std::pair<std::string, std::string>> Env;
  // How long the program may run; zero means no limit. The program leads a process group of its
  // own, and at the limit the whole group is killed (SIGKILL).
  std::chrono::nanoseconds Timeout{0};
};

// Of a longer output, Outcome::Output keeps the first and the last this many bytes.
inline constexpr std::size_t kKeptOutput = 64 << 10;
// Once the program has ended, its output is read for at most this long more: what a child it
// left behind still holds open does not hold the caller.
inline constexpr std::chrono::milliseconds kReadAfterExit{500};

struct Outcome {
  // What the program wrote to its standard output and error, interleaved as written. Of more
  // than twice kKeptOutput bytes, the first and the last kKeptOutput, with a line between them
  // saying how many bytes were left out ("[... 1048576 bytes of output left out ...]").
  std::string Output;
  // Empty when the program started and exited with status 0. Otherwise how it ended:
  // "exit status 3", "signal: killed" (" (core dumped)" added when it dumped core), "time limit
  // of 2s reached: process group killed", or why it could not start ("start /x/prog: no such
  // file or directory", "chdir /x: not a directory", "start /x/prog: argument 2 holds a NUL byte").
  Error Failure;
  // Whether the time limit ended it.
  bool TimedOut = false;
};

// Starts the program, reads its output until every writer has closed it (or, once the program
// has ended, for kReadAfterExit at most), and reaps it. Memory stays bounded whatever the program
// writes. The child gets default signal dispositions and an empty signal mask, whatever the
// service ignores or blocks.
[[nodiscard]] Outcome Run(const Command& cmd);

}  // namespace platform::process
