// The command line: what the user asked for, read without touching any file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/option_values.h"
#include "loop/defaults.h"
#include "platform/delete_semantics.h"

struct Options {
  std::uint64_t cycles = 0;    // stop after this many cycles, over all workers; 0: no limit
  std::string directory = {};  // work here; empty for the current directory
  bool verbose = false;        // a line on standard error for every failure
  bool stats = false;          // a summary on standard error at the end of the run
  std::string file = kDefaultFileName;     // the data file's name in the working directory
  std::uint64_t size = kDefaultFileSize;   // the payload's length in bytes
  unsigned jobs = 1;                       // workers at once
  std::optional<Duration> duration = {};   // end at the first cycle boundary after this
  std::optional<Duration> interval = {};   // print the tally at most once per this
  std::optional<Duration> wait_free = {};  // after a re-create finds the name taken, retry
  std::string json = {};                   // write the summary as JSON here; empty: nowhere
  std::string trace = {};                  // one CSV line per cycle here; empty: nowhere
  // How deletions release the name (--delete); kClassic only on Windows.
  file_ops::DeleteSemantics deletion = file_ops::DeleteSemantics::kPlatform;
  // --progress (true) or --no-progress (false); empty: progress_wanted() decides.
  std::optional<bool> progress = {};
  // Comparing runs: the documents --compare and --merge read, the --json document a run is
  // compared with at its end (empty: none), and what counts as slower.
  std::vector<std::string> documents = {};
  std::string baseline = {};
  double max_slowdown = 10;  // percent
  double confidence = 99;    // percent
};

enum class Command {
  kRun,         // run the stress cycles with `options`
  kHelp,        // print help_text() and exit 0
  kVersion,     // print version_text() and exit 0
  kCompare,     // compare the two `documents`, run nothing
  kMerge,       // merge the `documents` into one, run nothing
  kUsageError,  // print `error` and exit with kUsageErrorStatus
};

struct CommandLine {
  Command command = Command::kRun;
  Options options;
  std::string error;  // for kUsageError: one line, naming the problem and pointing to --help
};

// Exit status for a command line that cannot be run, for a directory that cannot be entered,
// and for a result file that cannot be created.
inline constexpr int kUsageErrorStatus = 2;

// Reads the options GNU style with getopt_long: short and long forms, "--opt=value" and
// "--opt value", "--" to end them. The last of a repeated option counts. --help and --version
// act where they stand, as in the GNU tools, so that an error after them does not hide them.
CommandLine parse_command_line(int argc, char* argv[]);

// The options of a run's command line (without the program's name, as a --json document keeps
// them) that shape what the run measures, written one way however they were given:
// "-f test.dat --size=1000000 -j 1", then -w, -i and --trace where given. Empty when the words
// are not a run's command line. Comparisons use it to tell whether two runs were made alike.
std::string load_options(const std::vector<std::string>& arguments);

// The text of --help and of --version, each ending in a newline. The help names what stops a
// run as this build's platform has it; help_text(windows) gives either platform's.
std::string help_text();
std::string help_text(bool windows);
std::string version_text();
// The version alone: "1.0.0".
std::string version_number();
