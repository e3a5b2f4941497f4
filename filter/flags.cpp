/*
 * Parses the filter's command line, which defines only the version switch, in single- or
 * double-dash form with an optional =value read as a boolean. Anything else prints a complaint and
 * the usage text to standard error and makes ParseFlags return false.
 */
#include "filter/flags.h"

#include "platform/io/io.h"

#include <unistd.h>

#include <string>
#include <string_view>

namespace filter {

namespace {

// A usage text that cannot be written is lost: the exit status still tells.
void writeErr(const std::string& s) { (void)platform::io::WriteAll(STDERR_FILENO, s); }

void usage(const char* program) {
  writeErr(std::string("Usage of ") + program + ":\n  -version\n    \tShows version\n");
}

// Six spellings are accepted for each of true and false; any other text, such as "yes", leaves out
// untouched and returns false.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

bool ParseFlags(int argc, char** argv, bool& version) {
  const char* program = argc > 0 ? argv[0] : "filter";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Options end at the first argument that is not one, and after "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    // For "--version=0", dashes is 2 and name becomes "version=0"; a lone "--" ends the options
    // without being taken as one.
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string_view name = arg.substr(dashes);
    // A third dash or a leading "=", as in "---x" or "-=1", is refused before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      writeErr("bad flag syntax: " + std::string(arg) + "\n");
      usage(program);
      return false;
    }
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(program);
      return false;
    }
    if (name != "version") {
      writeErr("flag provided but not defined: -" + std::string(name) + "\n");
      usage(program);
      return false;
    }
    // A later occurrence overrides an earlier one, so "-version -version=false" leaves version
    // false.
    if (!hasValue) {
      version = true;
    } else if (!parseBool(value, version)) {
      writeErr("invalid boolean value \"" + std::string(value) + "\" for -version: parse error\n");
      usage(program);
      return false;
    }
  }
  return true;
}

}  // namespace filter
