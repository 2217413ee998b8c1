// The command line: what the user asked for, read without touching any file.
#pragma once

#include <cstdint>
#include <string>

struct Options {
  std::uint64_t cycles = 0;    // stop after this many cycles; 0 runs until "bad creat"
  std::string directory = {};  // work here; empty for the current directory
  bool verbose = false;        // a line on standard error for every failure
  bool stats = false;          // a summary on standard error at the end of the run
};

enum class Command {
  kRun,         // run the stress cycles with `options`
  kHelp,        // print help_text() and exit 0
  kVersion,     // print version_text() and exit 0
  kUsageError,  // print `error` and exit with kUsageErrorStatus
};

struct CommandLine {
  Command command = Command::kRun;
  Options options;
  std::string error;  // for kUsageError: one line, naming the problem and pointing to --help
};

// Exit status for a command line that cannot be run, and for a directory that cannot be
// entered.
inline constexpr int kUsageErrorStatus = 2;

// Reads the options GNU style with getopt_long: short and long forms, "--opt=value" and
// "--opt value", "--" to end them. The last of a repeated option counts. --help and --version
// act where they stand, as in the GNU tools, so that an error after them does not hide them.
CommandLine parse_command_line(int argc, char* argv[]);

// The text of --help and of --version, each ending in a newline.
std::string help_text();
std::string version_text();
