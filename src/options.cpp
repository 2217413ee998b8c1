#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* kProgram = "wipe_stress";

// "+": the first operand ends the options, as on every platform's getopt alike; there are no
// operands, so it is reported rather than skipped over. ":": a missing value is told apart
// from an unknown option.
constexpr const char* kShortOptions = "+:hVn:C:vs";
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"cycles", required_argument, nullptr, 'n'},
    {"directory", required_argument, nullptr, 'C'},
    {"verbose", no_argument, nullptr, 'v'},
    {"stats", no_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

const option* option_for(int short_name) {
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == short_name) return o;
  }
  return nullptr;
}

std::string quoted(std::string_view text) {
  // Built piece by piece: at -O3, GCC 12 warns wrongly about a literal + std::string here.
  std::string result = "'";
  result += text;
  result += '\'';
  return result;
}

CommandLine usage_error(const std::string& problem) {
  CommandLine line;
  line.command = Command::kUsageError;
  line.error = std::string(kProgram) + ": " + problem + "; see '" + kProgram + " --help'\n";
  return line;
}

// The option as the user wrote it: "--cycles" when the argument at `argv_index` is a long
// option, else "-n".
std::string spelled(const option& o, const char* argument) {
  if (std::strncmp(argument, "--", 2) == 0) return std::string("--") + o.name;
  return std::string("-") + static_cast<char>(o.val);
}

// getopt_long reports an unknown long option and an ambiguous abbreviation alike; naming the
// candidates tells the user which to type.
std::string unknown_long_option(std::string_view argument) {
  const std::string_view name = argument.substr(2, argument.find('=') - 2);
  std::string candidates;
  int count = 0;
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (std::string_view(o->name).substr(0, name.size()) == name) {
      candidates += (count++ == 0 ? "--" : " or --") + std::string(o->name);
    }
  }
  const std::string written = quoted(argument.substr(0, argument.find('=')));
  if (count > 1) return "ambiguous option " + written + " (" + candidates + ")";
  return "unknown option " + written;
}

// Why `text` is not a number of cycles, or empty when it is one: a whole number from 1 up,
// digits only (no sign, no spaces, nothing after) and no larger than the counter holds.
std::string parse_cycles(std::string_view text, std::uint64_t& cycles) {
  const std::string invalid = "invalid number of cycles " + quoted(text);
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, cycles);
  const bool digits_only = !text.empty() && text.front() != '-' && stop == end;
  if (error == std::errc::result_out_of_range && digits_only) {
    return invalid + " (too large; the largest is " +
           std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")";
  }
  if (error != std::errc() || !digits_only || cycles < 1) {
    return invalid + " (a whole number from 1 up)";
  }
  return {};
}

// "/?" and "-?" are what Windows users type first to ask a console program for its usage.
bool asks_for_windows_help([[maybe_unused]] std::string_view argument) {
#ifdef _WIN32
  return argument == "/?" || argument == "-?";
#else
  return false;
#endif
}

}  // namespace

CommandLine parse_command_line(int argc, char* argv[]) {
  CommandLine line;
  Options& options = line.options;
  opterr = 0;  // the messages are ours: one line, the same on every platform
  optind = 0;  // starts getopt_long afresh, on glibc and MinGW-w64 alike
  int c = 0;
  while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    // The argument getopt_long has just finished with, or is in the middle of.
    const char* current = argv[optind - 1];
    switch (c) {
      case 'h':
        line.command = Command::kHelp;
        return line;
      case 'V':
        line.command = Command::kVersion;
        return line;
      case 'n':
        if (const std::string problem = parse_cycles(optarg, options.cycles); !problem.empty()) {
          return usage_error(problem);
        }
        break;
      case 'C':
        // An empty name would read as no -C at all and run where the user did not ask.
        if (*optarg == '\0') {
          return usage_error("option " + quoted(spelled(*option_for('C'), current)) +
                             " needs a directory name, not an empty one");
        }
        options.directory = optarg;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 's':
        options.stats = true;
        break;
      default: {
        if (c == '?' && optopt == '?' && asks_for_windows_help(current)) {
          line.command = Command::kHelp;
          return line;
        }
        // ':' is a missing value. '?' is an unknown option, or a value given to an option
        // that takes none (which MinGW-w64 reports as ':'): optopt tells them apart.
        const option* known = optopt != 0 ? option_for(optopt) : nullptr;
        if (known == nullptr && optopt != 0) {
          return usage_error("unknown option " + quoted(std::string("-") + char(optopt)));
        }
        if (known == nullptr) return usage_error(unknown_long_option(current));
        if (known->has_arg == required_argument) {
          return usage_error("option " + quoted(spelled(*known, current)) + " needs a value");
        }
        return usage_error("option " + quoted(spelled(*known, current)) + " takes no value");
      }
    }
  }
  if (optind < argc && asks_for_windows_help(argv[optind])) {
    line.command = Command::kHelp;
    return line;
  }
  if (optind < argc) {
    return usage_error("unexpected argument " + quoted(argv[optind]) + ": " + kProgram +
                       " takes options only");
  }
  return line;
}

std::string help_text() {
  return R"(Usage: wipe_stress [OPTION]...
Stress a file wipe-and-delete routine, cycle after cycle, in the current
directory: create test.dat with 1,000,000 zero bytes; wipe it (overwrite it
with 0xFF, then with 0x00, each pass forced to disk) and delete it; at once
create test.dat again; print the tally "ok=N bad=N". A cycle is ok when that
re-create worked, and bad when it failed. With no options it runs until
test.dat cannot be created at the start of a cycle, prints "bad creat" and
exits with status 0.

Options:
  -n, --cycles=N       stop after N cycles (N >= 1)
  -C, --directory=DIR  work in DIR instead of the current directory
  -v, --verbose        for every failure, a line on standard error with the
                         cycle, the step (create, payload write, wipe,
                         re-create) and the system's reason
  -s, --stats          at the end of the run, a summary on standard error:
                         counts, elapsed time, cycles per second, and the
                         min, median, 99th percentile and max latency of
                         each step and of the whole cycle; SIGINT or SIGTERM
                         then ends the run after the cycle under way
  -h, --help           print this help and exit
  -V, --version        print the version and exit

Standard output carries only the tally lines, and "bad creat" when the run
ends there.

Exit status:
  0  the run ended at "bad creat" (no -n), or all N cycles were ok (-n)
  1  with -n: a cycle was bad, or the run ended early at "bad creat";
     or standard output could not be written
  2  a wrong command line, or a directory that cannot be entered
With -s, a run ended by SIGINT or SIGTERM prints its summary and then ends
by that signal.
)";
}

std::string version_text() {
  // The GNU form: name and version, then who holds the copyright, the licence and the
  // warranty, so that a copy of the program alone says on what terms it may be passed on.
  return std::string(kProgram) + " " + WIPE_STRESS_VERSION + "\n" +
         "Copyright (c) 2026 the wipe_stress authors\n"
         "License MIT: <https://opensource.org/licenses/MIT>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}
