#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* kProgram = "wipe_stress";

// "+": the first operand ends the options, as on every platform's getopt alike; there are no
// operands, so it is reported rather than skipped over. ":": a missing value is told apart
// from an unknown option.
constexpr const char* kShortOptions = "+:hVn:C:vsf:t:j:i:w:";
// Long options without a short form take values past the last character.
constexpr int kSizeOption = 256;
constexpr int kJsonOption = 257;
constexpr int kTraceOption = 258;
constexpr int kDeleteOption = 259;
constexpr int kProgressOption = 260;
constexpr int kNoProgressOption = 261;
constexpr int kCompareOption = 262;
constexpr int kMergeOption = 263;
constexpr int kBaselineOption = 264;
constexpr int kMaxSlowdownOption = 265;
constexpr int kConfidenceOption = 266;
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"cycles", required_argument, nullptr, 'n'},
    {"directory", required_argument, nullptr, 'C'},
    {"verbose", no_argument, nullptr, 'v'},
    {"stats", no_argument, nullptr, 's'},
    {"file", required_argument, nullptr, 'f'},
    {"size", required_argument, nullptr, kSizeOption},
    {"duration", required_argument, nullptr, 't'},
    {"jobs", required_argument, nullptr, 'j'},
    {"interval", required_argument, nullptr, 'i'},
    // -w's name; "--wait-free", its first, is kept. Both mean -w alike, so an abbreviation
    // of either ("--wait") is no ambiguity to getopt_long, and reads as -w.
    {"wait-for-name", required_argument, nullptr, 'w'},
    {"wait-free", required_argument, nullptr, 'w'},
    {"json", required_argument, nullptr, kJsonOption},
    {"trace", required_argument, nullptr, kTraceOption},
    {"delete", required_argument, nullptr, kDeleteOption},
    {"progress", no_argument, nullptr, kProgressOption},
    {"no-progress", no_argument, nullptr, kNoProgressOption},
    {"compare", no_argument, nullptr, kCompareOption},
    {"merge", no_argument, nullptr, kMergeOption},
    {"baseline", required_argument, nullptr, kBaselineOption},
    {"max-slowdown", required_argument, nullptr, kMaxSlowdownOption},
    {"confidence", required_argument, nullptr, kConfidenceOption},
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
  // Control characters shown as \xNN: a line break in a value must not split the message,
  // which is one line.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      result += escaped;
    } else {
      result += c;
    }
  }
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
// option, else "-n". Of an option's long names, the one the argument abbreviates.
std::string spelled(const option& o, const char* argument) {
  if (std::strncmp(argument, "--", 2) == 0) {
    const std::string_view written =
        std::string_view(argument + 2).substr(0, std::string_view(argument + 2).find('='));
    for (const option* other = kLongOptions; other->name != nullptr; ++other) {
      if (other->val == o.val &&
          std::string_view(other->name).substr(0, written.size()) == written) {
        return std::string("--") + other->name;
      }
    }
  }
  if (std::strncmp(argument, "--", 2) == 0 || o.val > 255) return std::string("--") + o.name;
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

// A whole number of workers, 1 to kMaxJobs.
bool parse_jobs(std::string_view text, unsigned& jobs) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, jobs);
  return error == std::errc() && stop == end && !text.empty() && text.front() != '-' && jobs >= 1 &&
         jobs <= kMaxJobs;
}

// A value refused: "invalid WHAT 'VALUE' (EXPECTED)".
CommandLine invalid(const char* what, const char* value, const char* expected) {
  return usage_error(std::string("invalid ") + what + " " + quoted(value) + " (" + expected + ")");
}

// Why `text` is not a way of deleting, or empty when it is one. POSIX systems only unlink,
// which releases the name at once as POSIX semantics do: there "platform" and "posix" are the
// same, and the older Windows way cannot be had.
std::string parse_deletion(std::string_view text, file_ops::DeleteSemantics& deletion) {
  using file_ops::DeleteSemantics;
  if (text == "platform") {
    deletion = DeleteSemantics::kPlatform;
  } else if (text == "posix") {
    deletion = DeleteSemantics::kPosix;
#if defined(_WIN32)
  } else if (text == "classic") {
    deletion = DeleteSemantics::kClassic;
  } else {
    return "invalid deletion " + quoted(text) + " (platform, classic or posix)";
#else
  } else if (text == "classic") {
    return "option '--delete=classic' is for Windows only (here platform and posix both unlink)";
  } else {
    return "invalid deletion " + quoted(text) + " (platform or posix)";
#endif
  }
  return {};
}

constexpr const char* kDurationForm = "a number above 0 with an optional unit: ms, s, m or h";

}  // namespace

bool parse_size(const std::string& text, std::uint64_t& size) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return false;
  const std::string_view suffix = std::string_view(text).substr(digits);
  struct Unit {
    std::string_view suffix;
    std::uint64_t factor;
  };
  // As GNU dd reads them: a bare letter counts in powers of 1024, one followed by B in powers
  // of 1000.
  static constexpr Unit kUnits[] = {
      {"", 1},      {"K", 1024},  {"M", 1024 * 1024},  {"G", 1024 * 1024 * 1024},
      {"KB", 1000}, {"kB", 1000}, {"MB", 1000 * 1000}, {"GB", 1000 * 1000 * 1000},
  };
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    if (u.suffix == suffix) unit = &u;
  }
  if (unit == nullptr) return false;
  std::uint64_t count = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + digits, count);
  if (error != std::errc() || stop != text.data() + digits) return false;
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (count > kLargest / unit->factor) return false;
  size = count * unit->factor;
  return true;
}

bool parse_duration(const std::string& text, Duration& duration) {
  // Digits with at most one point among them, then the unit: no sign, no exponent, no "inf".
  std::size_t end = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; end < text.size(); ++end) {
    if (text[end] >= '0' && text[end] <= '9') {
      ++digits;
    } else if (text[end] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  const std::string_view unit = std::string_view(text).substr(end);
  double scale = 0;  // nanoseconds per unit
  if (unit.empty() || unit == "s") {
    scale = 1e9;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "m") {
    scale = 60e9;
  } else if (unit == "h") {
    scale = 3600e9;
  } else {
    return false;
  }
  double value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + end, value);
  if (error != std::errc() || stop != text.data() + end) return false;
  const double nanoseconds = value * scale;
  // Above 0, and within what a clock's 64-bit nanosecond count can hold (some 292 years).
  if (!(value > 0) || nanoseconds >= 9.2e18) return false;
  // To the nearest nanosecond, but never down to none: what was asked for is above 0.
  duration = Duration(std::max<Duration::rep>(1, std::llround(nanoseconds)));
  return true;
}

bool plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
#if defined(_WIN32)
  constexpr const char* kNotInAName = "/\\:";
#else
  constexpr const char* kNotInAName = "/";
#endif
  return name.find_first_of(kNotInAName) == std::string::npos;
}

bool parse_percentage(const std::string& text, double& percent) {
  std::string_view number = text;
  if (!number.empty() && number.back() == '%') number.remove_suffix(1);
  // Digits with at most one point among them, as a duration's: no sign, exponent or "inf".
  std::size_t digits = 0;
  bool point = false;
  for (const char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), percent);
  return error == std::errc() && stop == number.data() + number.size();
}

namespace {

// A slowdown below one bucket's width (1/64) cannot be seen; one past 100 times is no limit.
constexpr double kLargestSlowdown = 10000;

// The option's name as the user wrote it, for an option that belongs to another mode.
std::string misplaced(const std::string& option, const char* belongs, const char* here) {
  return "option " + quoted(option) + " is for " + belongs + ", not for " + here;
}

bool takes_documents(Command command) {
  return command == Command::kCompare || command == Command::kMerge;
}

// The options a mode takes besides a run: the rest belong to a run alone.
bool comparing_or_common(int c) {
  return c == 'h' || c == 'V' || c == kJsonOption || c == kCompareOption || c == kMergeOption ||
         c == kMaxSlowdownOption || c == kConfidenceOption;
}

// getopt_long, which stops at the first operand ("+" above). A run takes none, and that
// operand is reported after the loop. --compare and --merge take documents, before, between
// and after their options: for them the operand is kept and the reading goes on after it, and
// past "--" every word is one.
int next_option(int argc, char* argv[], CommandLine& line) {
  for (;;) {
    // Where getopt_long starts: 0 asks it to start afresh, at the first argument.
    const int before = std::max(optind, 1);
    const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c != -1 || optind >= argc || !takes_documents(line.command)) return c;
    if (optind == before + 1 && std::strcmp(argv[before], "--") == 0) {
      for (; optind < argc; ++optind) line.options.documents.emplace_back(argv[optind]);
      return -1;
    }
    if (asks_for_windows_help(argv[optind])) return -1;
    line.options.documents.emplace_back(argv[optind++]);
  }
}

// What the mode's operands and the options given with it lack, or empty when nothing does.
std::string check_mode(const CommandLine& line, const std::string& run_option,
                       const std::string& comparing_option) {
  const Options& options = line.options;
  switch (line.command) {
    case Command::kCompare:
      if (!run_option.empty()) return misplaced(run_option, "a run", "--compare");
      if (options.documents.size() != 2) {
        return "--compare takes two --json documents, OLD and NEW, not " +
               std::to_string(options.documents.size());
      }
      break;
    case Command::kMerge:
      if (!run_option.empty()) return misplaced(run_option, "a run", "--merge");
      if (!comparing_option.empty()) {
        return misplaced(comparing_option, "--compare and --baseline", "--merge");
      }
      if (options.documents.empty()) return "--merge takes one --json document or more";
      break;
    case Command::kRun:
      if (!comparing_option.empty() && options.baseline.empty()) {
        return "option " + quoted(comparing_option) + " needs --baseline or --compare";
      }
      break;
    default:
      break;
  }
  return "";
}

}  // namespace

CommandLine parse_command_line(int argc, char* argv[]) {
  CommandLine line;
  Options& options = line.options;
  opterr = 0;  // the messages are ours: one line, the same on every platform
  optind = 0;  // starts getopt_long afresh, on glibc and MinGW-w64 alike
  int c = 0;
  // The first option given that belongs to a run, and to a comparison, as written: a mode
  // that takes no such option names it.
  std::string run_option;
  std::string comparing_option;
  while ((c = next_option(argc, argv, line)) != -1) {
    // The argument getopt_long has just finished with, or is in the middle of.
    const char* current = argv[optind - 1];
    if (const option* named = option_for(c);
        named != nullptr && run_option.empty() && !comparing_or_common(c)) {
      run_option = spelled(*named, current);
    }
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
      case 'f':
        if (!plain_file_name(optarg)) {
          return invalid("file name", optarg,
                         "a plain name in the working directory, without a directory");
        }
        options.file = optarg;
        break;
      case kSizeOption:
        if (!parse_size(optarg, options.size)) {
          return invalid("size", optarg,
                         "bytes, with an optional K, M, G (1024s) or KB, MB, GB (1000s), up to "
                         "2^63 - 1");
        }
        break;
      case 't':
        if (!parse_duration(optarg, *(options.duration = Duration()))) {
          return invalid("duration", optarg, kDurationForm);
        }
        break;
      case 'i':
        if (!parse_duration(optarg, *(options.interval = Duration()))) {
          return invalid("interval", optarg, kDurationForm);
        }
        break;
      case 'w':
        if (!parse_duration(optarg, *(options.wait_free = Duration()))) {
          return invalid("wait", optarg, kDurationForm);
        }
        break;
      case 'j':
        if (!parse_jobs(optarg, options.jobs)) {
          return invalid("number of jobs", optarg, "a whole number from 1 to 256");
        }
        break;
      case kJsonOption:
      case kTraceOption:
        if (*optarg == '\0') {
          return usage_error("option " + quoted(spelled(*option_for(c), current)) +
                             " needs a file name, not an empty one");
        }
        // "-" is standard output to many tools; here that already carries the tally, and a
        // file named "-" made in its place would surprise whoever asked for it.
        if (std::strcmp(optarg, "-") == 0) {
          return usage_error("option " + quoted(spelled(*option_for(c), current)) +
                             " cannot write to '-': standard output carries the tally; name a "
                             "file");
        }
        (c == kJsonOption ? options.json : options.trace) = optarg;
        break;
      case kDeleteOption:
        if (const std::string problem = parse_deletion(optarg, options.deletion);
            !problem.empty()) {
          return usage_error(problem);
        }
        break;
      case kProgressOption:
      case kNoProgressOption:
        options.progress = c == kProgressOption;
        break;
      case kCompareOption:
      case kMergeOption: {
        const Command mode = c == kCompareOption ? Command::kCompare : Command::kMerge;
        if (line.command != Command::kRun && line.command != mode) {
          return usage_error("--compare and --merge cannot be given together");
        }
        line.command = mode;
        break;
      }
      case kBaselineOption:
        if (*optarg == '\0') {
          return usage_error("option " + quoted(spelled(*option_for(c), current)) +
                             " needs a file name, not an empty one");
        }
        options.baseline = optarg;
        break;
      case kMaxSlowdownOption:
        if (!parse_percentage(optarg, options.max_slowdown) ||
            options.max_slowdown > kLargestSlowdown) {
          return invalid("slowdown", optarg, "a percentage from 0 to 10000, such as 10 or 2.5");
        }
        if (comparing_option.empty()) comparing_option = spelled(*option_for(c), current);
        break;
      case kConfidenceOption:
        if (!parse_percentage(optarg, options.confidence) || options.confidence < 50 ||
            options.confidence >= 100) {
          return invalid("confidence", optarg,
                         "a percentage from 50 up to below 100, such as 99 or 99.9");
        }
        if (comparing_option.empty()) comparing_option = spelled(*option_for(c), current);
        break;
      default: {
        if (c == '?' && optopt == '?' && asks_for_windows_help(current)) {
          line.command = Command::kHelp;
          return line;
        }
        // ':' is a missing value. '?' is an unknown option, or a value given to an option
        // that takes none (which MinGW-w64 reports as ':'): optopt tells them apart.
        const option* known = optopt != 0 ? option_for(optopt) : nullptr;
        if (known == nullptr && optopt != 0 && optopt < 256) {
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
  if (const std::string problem = check_mode(line, run_option, comparing_option);
      !problem.empty()) {
    return usage_error(problem);
  }
  return line;
}

std::string help_text() {
#ifdef _WIN32
  return help_text(true);
#else
  return help_text(false);
#endif
}

std::string help_text(bool windows) {
  return std::string(R"(Usage: wipe_stress [OPTION]...
  or:  wipe_stress --compare [OPTION]... OLD.json NEW.json
  or:  wipe_stress --merge [OPTION]... RUN.json...
Stress a file wipe-and-delete routine, cycle after cycle, in the current
directory: create test.dat with 1,000,000 zero bytes; wipe it (overwrite it
with 0xFF, then with 0x00, each pass forced to disk) and delete it; at once
create test.dat again; print the tally "ok=N bad=N". A cycle is ok when that
re-create worked, and bad when it failed. With no options it runs until
test.dat cannot be created at the start of a cycle, prints "bad creat" and
exits with status 0.
CI jobs should bound their runs: without -n or -t a refused create exits 0.

The file:
  -f, --file=NAME      use NAME in the working directory instead of test.dat;
                         an existing file of that name is lost: the first
                         cycle deletes it (or empties it, where it cannot be
                         deleted)
      --size=SIZE      write SIZE bytes instead of 1000000: digits with an
                         optional K, M, G (1024s) or KB, MB, GB (1000s)
  -C, --directory=DIR  work in DIR instead of the current directory
      --delete=HOW     how names are deleted on Windows: platform (the
                         default: as DeleteFileW does on this system),
                         classic (a deleted name stays until the file's last
                         handle is closed, as before Windows 10 1903) or
                         posix (the name goes at once; where that is refused
                         the run fails); elsewhere platform and posix both
                         unlink, and classic is refused

The load and its bounds:
  -n, --cycles=N       stop after N cycles in all (N >= 1)
  -t, --duration=TIME  stop at the first cycle boundary after TIME
  -j, --jobs=N         run N workers at once (1 to 256), worker k on its own
                         file: NAME with -k before the extension (test-1.dat)
  -w, --wait-for-name=TIME
                       when a re-create finds the name still taken, keep
                         trying for up to TIME and measure how long it stayed
                         blocked (the cycle still counts bad); --wait-free is
                         its older name

What is reported:
  -i, --interval=TIME  print the tally at most once per TIME, and at the end,
                         instead of after every cycle
  -v, --verbose        for every failure, a line on standard error with the
                         cycle, the step (create, payload write, wipe,
                         re-create) and the system's reason
  -s, --stats          at the end of the run, a summary on standard error:
                         counts, failures by step and reason, elapsed time,
                         cycles per second, and the latency percentiles of
                         each step and of the whole cycle
      --json=FILE      at the end of the run, the summary as JSON in FILE
      --trace=FILE     one CSV line per cycle in FILE: its steps' times and
                         its outcome
      --progress       a progress line on standard error during a run with -n
                         or -t (the default when standard error is a terminal
                         and standard output is not)
      --no-progress    no progress line

Comparing runs, from their --json documents:
      --baseline=FILE  at the end of the run, compare it with the run or
                         runs that wrote FILE (read before the first cycle)
                         and print the comparison on standard error, after
                         -s's summary; --json then holds it too. A baseline
                         of 3 runs or more (merged) judges this run's
                         latency by their prediction interval; one of fewer
                         judges its failures only
      --compare        run nothing: compare OLD.json with NEW.json and print
                         a table of each step's percentiles and of the
                         failure rates, with a verdict on each; each side is
                         one run or several merged with --merge
      --merge          run nothing: add the RUN.json documents into one
                         (counts, failures, histograms, each run's own
                         summary), written to --json's FILE or to standard
                         output; a run it already holds is refused
      --max-slowdown=PCT  a step is slower (or faster) only when its runs'
                         median or 99th percentile moved by more than PCT
                         percent, 10 by default...
      --confidence=LEVEL  ...and a statistical test says the change is real
                         at LEVEL percent confidence, 99 by default, for the
                         comparison as a whole (Holm's method); failure
                         rates need the test alone

Latency is judged across runs, one value per run: Welch's t on the
logarithms of each run's median and 99th percentile with 3 runs or more a
side (5 reach 99% confidence at a busy machine's spread), or the prediction
interval of a side of 3 or more for the other; with fewer runs a side the
ratios are shown and latency is not judged. Failure rates are judged per
cycle (two-proportion z, or Fisher's exact test when few). A side without
cycles or with a failed create cannot pass: status 1.
  -h, --help           print this help and exit
  -V, --version        print the version and exit

TIME is a number above 0, fractions allowed, with an optional unit: ms, s, m
or h (seconds when none). FILE names are relative to where wipe_stress was
started, not to DIR, and may not be "-": standard output carries the tally.
)") +
         // What stops a run is named as the user meets it: a signal, or a key in a console.
         (windows ? R"(With -s, -i, --json or --trace, Ctrl+C or Ctrl+Break ends the run after
the cycle under way, and the run then ends by that event.
)"
                  : R"(With -s, -i, --json or --trace, SIGINT, SIGTERM or SIGHUP ends the run after
the cycle under way, and the run then ends by that signal.
)") +
         R"(Standard output carries only the tally lines, and "bad creat" when the run
ends there.

Exit status:
  0  the run ended at "bad creat" (no -n or -t), or, with -n or -t, it ran to
     its bound with every cycle ok, no payload write, wipe or create failed
     and every worker ran a cycle; with --compare, nothing is slower or worse
  1  with -n or -t: a cycle was bad, a payload write, a wipe or a create
     failed ("bad creat"), or, with --baseline, a step was slower or a
     failure rate worse; or the tally, the JSON file or the trace could not
     be written, or memory, threads or file descriptors ran out; with
     --compare, something is slower or worse or a side cannot pass
  2  a wrong command line, a directory that cannot be entered, or a JSON
     file or trace that cannot be created; a results file that is a data
     file or standard output's or error's file; a descriptor limit too
     small for the run, or a file name too long for the directory; a
     document to compare or merge that cannot be read, is not a run's
     --json document, or has a schema or bucket layout this version does
     not know; a run that a merge already holds
)";
}

namespace {

// A duration as a number of seconds: "0.25s".
std::string seconds_text(Duration duration) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9gs", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

std::string load_options(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{kProgram};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const CommandLine line = parse_command_line(static_cast<int>(words.size()), argv.data());
  if (line.command != Command::kRun) return "";
  const Options& o = line.options;
  std::string text =
      "-f " + o.file + " --size=" + std::to_string(o.size) + " -j " + std::to_string(o.jobs);
  if (o.wait_free) text += " -w " + seconds_text(*o.wait_free);
  // Printing less often shortens the cycle, whose time includes its tally line; the trace's
  // line lengthens it.
  if (o.interval) text += " -i " + seconds_text(*o.interval);
  if (!o.trace.empty()) text += " --trace";
  return text;
}

std::string version_number() {
  return WIPE_STRESS_VERSION;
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
