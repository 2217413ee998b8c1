#include "options.h"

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
    {"wait-free", required_argument, nullptr, 'w'},
    {"json", required_argument, nullptr, kJsonOption},
    {"trace", required_argument, nullptr, kTraceOption},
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
// option, else "-n".
std::string spelled(const option& o, const char* argument) {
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
        (c == kJsonOption ? options.json : options.trace) = optarg;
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
CI jobs should bound their runs: without -n or -t a refused create exits 0.

The file:
  -f, --file=NAME      use NAME in the working directory instead of test.dat
      --size=SIZE      write SIZE bytes instead of 1000000: digits with an
                         optional K, M, G (1024s) or KB, MB, GB (1000s)
  -C, --directory=DIR  work in DIR instead of the current directory

The load and its bounds:
  -n, --cycles=N       stop after N cycles in all (N >= 1)
  -t, --duration=TIME  stop at the first cycle boundary after TIME
  -j, --jobs=N         run N workers at once (1 to 256), worker k on its own
                         file: NAME with -k before the extension (test-1.dat)
  -w, --wait-free=TIME when a re-create finds the name still taken, keep
                         trying for up to TIME and measure how long it stayed
                         blocked (the cycle still counts bad)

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
  -h, --help           print this help and exit
  -V, --version        print the version and exit

TIME is a number above 0, fractions allowed, with an optional unit: ms, s, m
or h (seconds when none). FILE names are relative to where wipe_stress was
started, not to DIR. With -s, -i, --json or --trace, SIGINT or SIGTERM ends
the run after the cycle under way, and the run then ends by that signal.
Standard output carries only the tally lines, and "bad creat" when the run
ends there.

Exit status:
  0  the run ended at "bad creat" (no -n or -t), or, with -n or -t, it ran to
     its bound with every cycle ok and no payload write or wipe failed
  1  with -n or -t: a cycle was bad, a payload write or a wipe failed, or
     the run ended early at "bad creat"; or the tally, the JSON file or the
     trace could not be written
  2  a wrong command line, a directory that cannot be entered, or a JSON
     file or trace that cannot be created
)";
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
