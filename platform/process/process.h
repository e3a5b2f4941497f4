// Running an external program without a shell: argument vector, working directory and
// environment overrides, standard input from /dev/null, standard output and error captured
// together in the order written, and one text saying how it ended. Used by the Get command.
// Run may be called from several threads at once; the child inherits none of the service's
// descriptors besides the three it is given, whatever other threads hold open.
#pragma once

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
};

struct Outcome {
  // Everything the program wrote to its standard output and error, interleaved as written.
  std::string Output;
  // Empty when the program started and exited with status 0. Otherwise how it ended:
  // "exit status 3", "signal: killed" (" (core dumped)" added when it dumped core), or why it
  // could not start ("start /x/prog: no such file or directory", "chdir /x: not a directory").
  Error Failure;
};

// Starts the program, reads its output until every writer has closed it, and waits for it.
// There is no time limit. The child gets default signal dispositions and an empty signal mask,
// whatever the service ignores or blocks.
[[nodiscard]] Outcome Run(const Command& cmd);

}  // namespace platform::process
