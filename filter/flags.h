// The command line of the filter: one boolean switch, -version.
#pragma once

namespace filter {

// Parses the command line in the usual single-dash style (--version, -version=true/false are
// accepted). On a bad option, -h or -help, writes the complaint and the usage text to standard
// error and returns false; the caller ends with status 2.
bool ParseFlags(int argc, char** argv, bool& version);

}  // namespace filter
