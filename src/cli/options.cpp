#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// ---- Which modes take an option.

// The modes a command line can be in. A run with a --baseline is told apart from one without,
// since only it takes the comparison's options.
enum Mode : unsigned { kPlainRun = 1, kBaselineRun = 2, kCompareMode = 4, kMergeMode = 8 };

// Every option is of one group, by the modes that take it. The groups are checked in this
// order, so that where a mode is given options of two groups it does not take, the one named
// is the run's.
enum class Group { kRun, kComparing, kEvery };

struct GroupRule {
  unsigned modes;     // the modes that take the group's options
  const char* whose;  // "option X is for WHOSE, not for --merge"
  const char* needs;  // "option X needs NEEDS", in a run that does not take it
};
constexpr GroupRule kGroupRules[] = {
    {kPlainRun | kBaselineRun, "a run", nullptr},
    {kBaselineRun | kCompareMode, "--compare and --baseline", "--baseline or --compare"},
    {kPlainRun | kBaselineRun | kCompareMode | kMergeMode, nullptr, nullptr},
};
constexpr std::size_t kGroups = std::size(kGroupRules);

// ---- What reads an option's value.

// What an option's parser is handed: its value (null for an option that takes none), the
// option as the user wrote it, for the messages, and the command line it fills in.
struct Given {
  const char* value;
  const std::string& spelled;
  CommandLine& line;
  std::size_t word;    // where the value stands among the words after the program's name
  std::size_t offset;  // and where in that word it starts
  Options& options() const { return line.options; }
};

// Reads the option into the command line: empty when it was taken, else the problem, which
// refuses the whole line.
using Parser = std::string (*)(const Given&);

// "invalid WHAT 'VALUE' (EXPECTED)".
std::string invalid(const char* what, const char* value, const char* expected) {
  return std::string("invalid ") + what + " " + quoted(value) + " (" + expected + ")";
}

// An empty name would read as no option at all: -C "" would run where the user did not ask.
std::string empty_name(const Given& given, const char* kind) {
  if (*given.value != '\0') return {};
  return "option " + quoted(given.spelled) + " needs " + kind + ", not an empty one";
}

constexpr const char* kDurationForm = "a number above 0 with an optional unit: ms, s, m or h";

// -t, -i and -w.
std::string duration(const Given& given, const char* what, std::optional<Duration>& into) {
  if (!parse_duration(given.value, *(into = Duration()))) {
    return invalid(what, given.value, kDurationForm);
  }
  return {};
}

// -f, --json and --trace: names with placeholders, which are checked here and filled in where
// the system is asked (expanded_names.h); where the value stands is kept for that.
std::string named(const Given& given, const char* option, std::string Options::*field) {
  if (std::string problem = placeholder_problem(given.value); !problem.empty()) return problem;
  given.options().*field = given.value;
  given.line.names.push_back({given.word, given.offset, option, field});
  return {};
}

// --json and --trace.
std::string results_file(const Given& given, const char* option, std::string Options::*field) {
  if (std::string problem = empty_name(given, "a file name"); !problem.empty()) return problem;
  // "-" is standard output to many tools; here that already carries the tally, and a file
  // named "-" made in its place would surprise whoever asked for it.
  if (std::strcmp(given.value, "-") == 0) {
    return "option " + quoted(given.spelled) +
           " cannot write to '-': standard output carries the tally; name a file";
  }
  return named(given, option, field);
}

// --compare and --merge: a mode instead of a run, one of them at most.
std::string mode(const Given& given, Command command) {
  Command& current = given.line.command;
  if (current != Command::kRun && current != command) {
    return "--compare and --merge cannot be given together";
  }
  current = command;
  return {};
}

// A slowdown below one bucket's width (1/64) cannot be seen; one past 100 times is no limit.
constexpr double kLargestSlowdown = 10000;

// ---- The options.

// Where an option stands in the help.
enum class Section { kFile, kLoad, kReport, kComparing, kLast };
constexpr const char* kSectionHeadings[] = {
    "The file:",
    "The load and its bounds:",
    "What is reported:",
    "Comparing runs, from their --json documents:",
    nullptr,  // the last follows the one before it without a heading
};

struct OptionRow {
  char letter;             // its short name, or 0 for none
  const char* name;        // its long name
  const char* older_name;  // a long name it had before, still read but not shown; or null
  const char* value;       // its value's name in the help; null for an option that takes none
  Group group;
  Section section;
  Parser parse;
  const char* help;  // its lines in the help, each after the first indented there
};

// The options in getopt_long's order, which is also the order an ambiguous abbreviation's
// candidates are named in; the help shows them by section, in this order within each.
// clang-format off
constexpr OptionRow kOptions[] = {
    {'h', "help", nullptr, nullptr, Group::kEvery, Section::kLast,
     [](const Given& g) { g.line.command = Command::kHelp; return std::string(); },
     "print this help and exit"},
    {'V', "version", nullptr, nullptr, Group::kEvery, Section::kLast,
     [](const Given& g) { g.line.command = Command::kVersion; return std::string(); },
     "print the version and exit"},
    {'n', "cycles", nullptr, "N", Group::kRun, Section::kLoad,
     [](const Given& g) { return parse_cycles(g.value, g.options().cycles); },
     "stop after N cycles in all (N >= 1)"},
    {'i', "interval", nullptr, "TIME", Group::kRun, Section::kReport,
     [](const Given& g) { return duration(g, "interval", g.options().interval); },
     "print the tally at most once per TIME, and at the end,\n"
     "instead of after every cycle"},
    {'v', "verbose", nullptr, nullptr, Group::kRun, Section::kReport,
     [](const Given& g) { g.options().verbose = true; return std::string(); },
     "for every failure, a line on standard error with the\n"
     "cycle, the step (create, payload write, wipe,\n"
     "re-create) and the system's reason"},
    {'s', "stats", nullptr, nullptr, Group::kRun, Section::kReport,
     [](const Given& g) { g.options().stats = true; return std::string(); },
     "at the end of the run, a summary on standard error:\n"
     "counts, failures by step and reason, elapsed time,\n"
     "cycles per second, and the latency percentiles of\n"
     "each step and of the whole cycle"},
    {'f', "file", nullptr, "NAME", Group::kRun, Section::kFile,
     [](const Given& g) {
       if (!plain_file_name(g.value)) {
         return invalid("file name", g.value,
                        "a plain name in the working directory, without a directory");
       }
       return named(g, "file", &Options::file);
     },
     "use NAME in the working directory instead of test.dat;\n"
     "an existing file of that name is lost: the first\n"
     "cycle deletes it (or empties it, where it cannot be\n"
     "deleted)"},
    {0, "size", nullptr, "SIZE", Group::kRun, Section::kFile,
     [](const Given& g) {
       if (!parse_size(g.value, g.options().size)) {
         return invalid("size", g.value,
                        "bytes, with an optional K, M, G (1024s) or KB, MB, GB (1000s), up to "
                        "2^63 - 1");
       }
       return std::string();
     },
     "write SIZE bytes instead of 1000000: digits with an\n"
     "optional K, M, G (1024s) or KB, MB, GB (1000s)"},
    {'C', "directory", nullptr, "DIR", Group::kRun, Section::kFile,
     [](const Given& g) {
       std::string problem = empty_name(g, "a directory name");
       if (problem.empty()) g.options().directory = g.value;
       return problem;
     },
     "work in DIR instead of the current directory"},
    {'t', "duration", nullptr, "TIME", Group::kRun, Section::kLoad,
     [](const Given& g) { return duration(g, "duration", g.options().duration); },
     "stop at the first cycle boundary after TIME"},
    {'j', "jobs", nullptr, "N", Group::kRun, Section::kLoad,
     [](const Given& g) {
       if (!parse_jobs(g.value, g.options().jobs)) {
         return invalid("number of jobs", g.value, "a whole number from 1 to 256");
       }
       return std::string();
     },
     "run N workers at once (1 to 256), worker k on its own\n"
     "file: NAME with -k before the extension (test-1.dat)"},
    // Both names mean -w alike, so an abbreviation of either ("--wait") is no ambiguity to
    // getopt_long, and reads as -w.
    {'w', "wait-for-name", "wait-free", "TIME", Group::kRun, Section::kLoad,
     [](const Given& g) { return duration(g, "wait", g.options().wait_free); },
     "when a re-create finds the name still taken, keep\n"
     "trying for up to TIME and measure how long it stayed\n"
     "blocked (the cycle still counts bad); --wait-free is\n"
     "its older name"},
    {0, "json", nullptr, "FILE", Group::kEvery, Section::kReport,
     [](const Given& g) { return results_file(g, "json", &Options::json); },
     "at the end of the run, the summary as JSON in FILE"},
    {0, "trace", nullptr, "FILE", Group::kRun, Section::kReport,
     [](const Given& g) { return results_file(g, "trace", &Options::trace); },
     "one CSV line per cycle in FILE: its steps' times and\n"
     "its outcome"},
    {0, "label", nullptr, "TEXT", Group::kRun, Section::kReport,
     [](const Given& g) {
       std::string problem = empty_name(g, "a text");
       if (problem.empty()) problem = label_problem(g.value);
       if (problem.empty()) g.options().label = g.value;
       return problem;
     },
     "name the run TEXT in the JSON document, so that a node\n"
     "or a container can say which it was"},
    {0, "delete", nullptr, "HOW", Group::kRun, Section::kFile,
     [](const Given& g) { return parse_deletion(g.value, g.options().deletion); },
     "how names are deleted on Windows: platform (the\n"
     "default: as DeleteFileW does on this system),\n"
     "classic (a deleted name stays until the file's last\n"
     "handle is closed, as before Windows 10 1903) or\n"
     "posix (the name goes at once; where that is refused\n"
     "the run fails); elsewhere platform and posix both\n"
     "unlink, and classic is refused"},
    {0, "progress", nullptr, nullptr, Group::kRun, Section::kReport,
     [](const Given& g) { g.options().progress = true; return std::string(); },
     "a progress line on standard error during a run with -n\n"
     "or -t (the default when standard error is a terminal\n"
     "and standard output is not; refused when standard\n"
     "output is the same terminal)"},
    {0, "no-progress", nullptr, nullptr, Group::kRun, Section::kReport,
     [](const Given& g) { g.options().progress = false; return std::string(); },
     "no progress line"},
    {0, "baseline", nullptr, "FILE", Group::kRun, Section::kComparing,
     [](const Given& g) {
       std::string problem = empty_name(g, "a file name");
       if (problem.empty()) g.options().baseline = g.value;
       return problem;
     },
     "at the end of the run, compare it with the run or\n"
     "runs that wrote FILE (read before the first cycle)\n"
     "and print the comparison on standard error, after\n"
     "-s's summary; --json then holds it too. A baseline\n"
     "of 3 runs or more (merged) judges this run's\n"
     "latency by their prediction interval; one of fewer\n"
     "judges its failures only"},
    {0, "compare", nullptr, nullptr, Group::kEvery, Section::kComparing,
     [](const Given& g) { return mode(g, Command::kCompare); },
     "run nothing: compare OLD.json with NEW.json and print\n"
     "a table of each step's percentiles and of the\n"
     "failure rates, with a verdict on each; each side is\n"
     "one run or several merged with --merge"},
    {0, "merge", nullptr, nullptr, Group::kEvery, Section::kComparing,
     [](const Given& g) { return mode(g, Command::kMerge); },
     "run nothing: add the RUN.json documents into one\n"
     "(counts, failures, histograms, each run's own\n"
     "summary), written to --json's FILE or to standard\n"
     "output; a run it already holds is refused"},
    {0, "max-slowdown", nullptr, "PCT", Group::kComparing, Section::kComparing,
     [](const Given& g) {
       double& slowdown = g.options().max_slowdown;
       if (!parse_percentage(g.value, slowdown) || slowdown > kLargestSlowdown) {
         return invalid("slowdown", g.value, "a percentage from 0 to 10000, such as 10 or 2.5");
       }
       return std::string();
     },
     "a step is slower (or faster) only when its runs'\n"
     "median or 99th percentile moved by more than PCT\n"
     "percent, 10 by default..."},
    {0, "confidence", nullptr, "LEVEL", Group::kComparing, Section::kComparing,
     [](const Given& g) {
       double& confidence = g.options().confidence;
       if (!parse_percentage(g.value, confidence) || confidence < 50 || confidence >= 100) {
         return invalid("confidence", g.value,
                        "a percentage from 50 up to below 100, such as 99 or 99.9");
       }
       return std::string();
     },
     "...and a statistical test says the change is real\n"
     "at LEVEL percent confidence, 99 by default, for the\n"
     "comparison as a whole (Holm's method); failure\n"
     "rates need the test alone"},
};
// clang-format on

// getopt_long's number for a row: its letter, or for one without, a number past every
// character.
constexpr int kFirstLongOnly = 256;

int code_of(std::size_t row) {
  return kOptions[row].letter != 0 ? kOptions[row].letter : kFirstLongOnly + static_cast<int>(row);
}

const OptionRow* row_of(int code) {
  for (std::size_t row = 0; row < std::size(kOptions); ++row) {
    if (code_of(row) == code) return &kOptions[row];
  }
  return nullptr;
}

// getopt_long's tables, made once from the rows. "+": the first operand ends the options, as
// on every platform's getopt alike; there are no operands, so it is reported rather than
// skipped over. ":": a missing value is told apart from an unknown option.
struct GetoptTables {
  std::string short_options = "+:";
  std::vector<option> long_options;

  GetoptTables() {
    for (std::size_t row = 0; row < std::size(kOptions); ++row) {
      const OptionRow& o = kOptions[row];
      const int has_arg = o.value != nullptr ? required_argument : no_argument;
      if (o.letter != 0) {
        short_options += o.letter;
        if (o.value != nullptr) short_options += ':';
      }
      for (const char* name : {o.name, o.older_name}) {
        if (name != nullptr) long_options.push_back({name, has_arg, nullptr, code_of(row)});
      }
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
  }
};

const GetoptTables& getopt_tables() {
  static const GetoptTables tables;
  return tables;
}

CommandLine usage_error(const std::string& problem) {
  CommandLine line;
  line.command = Command::kUsageError;
  line.error = usage_error_text(problem);
  return line;
}

// The option as the user wrote it in `argument`: "--cycles" for a long option, of its names
// the one the argument abbreviates; else "-n".
std::string spelled(const OptionRow& o, const char* argument) {
  const bool long_form = std::strncmp(argument, "--", 2) == 0;
  if (long_form) {
    const std::string_view written =
        std::string_view(argument + 2).substr(0, std::string_view(argument + 2).find('='));
    for (const char* name : {o.name, o.older_name}) {
      if (name != nullptr && std::string_view(name).substr(0, written.size()) == written) {
        return std::string("--") + name;
      }
    }
  }
  if (long_form || o.letter == 0) return std::string("--") + o.name;
  return std::string("-") + o.letter;
}

// getopt_long reports an unknown long option and an ambiguous abbreviation alike; naming the
// candidates tells the user which to type.
std::string unknown_long_option(std::string_view argument) {
  const std::string_view name = argument.substr(2, argument.find('=') - 2);
  std::string candidates;
  int count = 0;
  for (const option& o : getopt_tables().long_options) {
    if (o.name != nullptr && std::string_view(o.name).substr(0, name.size()) == name) {
      candidates += (count++ == 0 ? "--" : " or --") + std::string(o.name);
    }
  }
  const std::string written = quoted(argument.substr(0, argument.find('=')));
  if (count > 1) return "ambiguous option " + written + " (" + candidates + ")";
  return "unknown option " + written;
}

// Why getopt_long could not read the option at `current`.
std::string misread(const char* current) {
  // ':' is a missing value. '?' is an unknown option, or a value given to an option that
  // takes none (which MinGW-w64 reports as ':'): optopt tells them apart.
  const OptionRow* known = optopt != 0 ? row_of(optopt) : nullptr;
  if (known == nullptr && optopt != 0 && optopt < kFirstLongOnly) {
    return "unknown option " + quoted(std::string("-") + char(optopt));
  }
  if (known == nullptr) return unknown_long_option(current);
  const std::string option = "option " + quoted(spelled(*known, current));
  return option + (known->value != nullptr ? " needs a value" : " takes no value");
}

// "/?" and "-?" are what Windows users type first to ask a console program for its usage.
bool asks_for_windows_help([[maybe_unused]] std::string_view argument) {
#ifdef _WIN32
  return argument == "/?" || argument == "-?";
#else
  return false;
#endif
}

bool takes_documents(Command command) {
  return command == Command::kCompare || command == Command::kMerge;
}

// getopt_long, which stops at the first operand ("+" above). A run takes none, and that
// operand is reported after the loop. --compare and --merge take documents, before, between
// and after their options: for them the operand is kept and the reading goes on after it, and
// past "--" every word is one.
int next_option(int argc, char* argv[], CommandLine& line) {
  const GetoptTables& tables = getopt_tables();
  for (;;) {
    // Where getopt_long starts: 0 asks it to start afresh, at the first argument.
    const int before = std::max(optind, 1);
    const int c =
        getopt_long(argc, argv, tables.short_options.c_str(), tables.long_options.data(), nullptr);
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
// `first_given` holds, for each group, the first of its options given, as written.
std::string check_mode(const CommandLine& line,
                       const std::array<std::string, kGroups>& first_given) {
  const Options& options = line.options;
  unsigned mode = options.baseline.empty() ? kPlainRun : kBaselineRun;
  if (line.command == Command::kCompare) mode = kCompareMode;
  if (line.command == Command::kMerge) mode = kMergeMode;
  for (std::size_t group = 0; group < kGroups; ++group) {
    const GroupRule& rule = kGroupRules[group];
    if (first_given[group].empty() || (rule.modes & mode) != 0) continue;
    const std::string option = "option " + quoted(first_given[group]);
    if (mode == kPlainRun) return option + " needs " + rule.needs;
    return option + " is for " + rule.whose + ", not for " +
           (mode == kCompareMode ? "--compare" : "--merge");
  }
  if (line.command == Command::kCompare && options.documents.size() != 2) {
    return "--compare takes two --json documents, OLD and NEW, not " +
           std::to_string(options.documents.size());
  }
  if (line.command == Command::kMerge && options.documents.empty()) {
    return "--merge takes one --json document or more";
  }
  return "";
}

}  // namespace

std::string usage_error_text(const std::string& problem) {
  return std::string(kProgramName) + ": " + problem + "; see '" + kProgramName + " --help'\n";
}

CommandLine parse_command_line(int argc, char* argv[]) {
  CommandLine line;
  opterr = 0;  // the messages are ours: one line, the same on every platform
  optind = 0;  // starts getopt_long afresh, on glibc and MinGW-w64 alike
  std::array<std::string, kGroups> first_given;
  for (int c = 0; (c = next_option(argc, argv, line)) != -1;) {
    // The argument getopt_long has just finished with, or is in the middle of.
    const char* current = argv[optind - 1];
    if (c == '?' && optopt == '?' && asks_for_windows_help(current)) {
      line.command = Command::kHelp;
      return line;
    }
    const OptionRow* row = row_of(c);
    if (row == nullptr) return usage_error(misread(current));
    const std::string as_written = spelled(*row, current);
    if (std::string& first = first_given[static_cast<std::size_t>(row->group)]; first.empty()) {
      first = as_written;
    }
    // The value's place among the words, where getopt_long found it: the rest of the word it
    // has just finished with, or that whole word.
    const std::size_t offset = optarg != nullptr ? static_cast<std::size_t>(optarg - current) : 0;
    const Given given{optarg, as_written, line, static_cast<std::size_t>(optind - 2), offset};
    if (std::string problem = row->parse(given); !problem.empty()) {
      return usage_error(problem);
    }
    // --help and --version act where they stand, whatever follows.
    if (line.command == Command::kHelp || line.command == Command::kVersion) return line;
  }
  if (optind < argc && asks_for_windows_help(argv[optind])) {
    line.command = Command::kHelp;
    return line;
  }
  if (optind < argc) {
    return usage_error("unexpected argument " + quoted(argv[optind]) + ": " + kProgramName +
                       " takes options only");
  }
  if (std::string problem = check_mode(line, first_given); !problem.empty()) {
    return usage_error(problem);
  }
  return line;
}

namespace {

// The help's layout: an option's text starts in this column, or further right, two spaces
// after its names, as far as kFurthestStart; names longer than that have a line of their own.
// The text's further lines are indented past the first.
constexpr std::size_t kTextColumn = 23;
constexpr std::size_t kFurthestStart = 26;
constexpr std::size_t kFurtherLines = 25;

std::string option_help(const OptionRow& o) {
  std::string names = o.letter != 0 ? std::string("  -") + o.letter + ", --" : "      --";
  names += o.name;
  if (o.value != nullptr) names = names + "=" + o.value;
  std::string text = names;
  if (names.size() + 2 <= kTextColumn) {
    text.append(kTextColumn - names.size(), ' ');
  } else if (names.size() + 2 <= kFurthestStart) {
    text += "  ";
  } else {
    text += '\n' + std::string(kTextColumn, ' ');
  }
  for (const char* c = o.help; *c != '\0'; ++c) {
    text += *c;
    if (*c == '\n') text.append(kFurtherLines, ' ');
  }
  return text + '\n';
}

}  // namespace

std::string help_text() {
#ifdef _WIN32
  return help_text(true);
#else
  return help_text(false);
#endif
}

std::string help_text(bool windows) {
  const std::string program = kProgramName;
  std::string text = "Usage: " + program + " [OPTION]...\n";
  text += "  or:  " + program + " --compare [OPTION]... OLD.json NEW.json\n";
  text += "  or:  " + program + " --merge [OPTION]... RUN.json...\n";
  text += R"(Stress a file wipe-and-delete routine, cycle after cycle, in the current
directory: create test.dat with 1,000,000 zero bytes; wipe it (overwrite it
with 0xFF, then with 0x00, each pass forced to disk) and delete it; at once
create test.dat again; print the tally "ok=N bad=N". A cycle is ok when that
re-create worked, and bad when it failed. With no options it runs until
test.dat cannot be created at the start of a cycle, prints "bad creat", says
why on standard error and exits with status 0; the first payload write and
the first wipe that fail, which the tally does not show, are told there as
they come.
CI jobs should bound their runs: without -n or -t a refused create exits 0.
)";
  for (std::size_t section = 0; section < std::size(kSectionHeadings); ++section) {
    if (kSectionHeadings[section] != nullptr) {
      text = text + '\n' + kSectionHeadings[section] + '\n';
    }
    for (const OptionRow& o : kOptions) {
      if (static_cast<std::size_t>(o.section) == section) text += option_help(o);
    }
  }
  text += R"(
Latency is judged across runs, one value per run: Welch's t on the
logarithms of each run's median and 99th percentile with 3 runs or more a
side (5 reach 99% confidence at a busy machine's spread), or the prediction
interval of a side of 3 runs or more for the other side; with fewer runs a
side the ratios are shown and latency is not judged. Failure rates are
judged per cycle (two-proportion z, or Fisher's exact test when few). A side
without cycles or with a failed create cannot pass (status 1).

TIME is a number above 0, fractions allowed, with an optional unit: ms, s, m
or h (seconds when none). FILE names are relative to where wipe_stress was
started, not to DIR, and may not be "-": standard output carries the tally.
-f, --json and --trace take placeholders: %h for the host's name, %p for the
process id, %% for a percent sign (any other % is refused).
)";
  // What stops a run is named as the user meets it: a signal, or a key in a console.
  text += windows ? R"(With -s, -i, --json or --trace, Ctrl+C or Ctrl+Break ends the run after
the cycle under way, and the run then ends by that event.
)"
                  : R"(With -s, -i, --json or --trace, SIGINT, SIGTERM or SIGHUP ends the run after
the cycle under way, and the run then ends by that signal.
)";
  return text + R"(Standard output carries only the tally lines, and "bad creat" when the run
ends there. A run whose cycles failed says at its end on standard error how
many failed at each step, with the first failure's reason, and why the
create that ended it failed.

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
     small for the run, a file name too long for the directory, or a data
     file that another run is using in the same directory; a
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
  std::vector<std::string> words{kProgramName};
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
  const std::string program = kProgramName;
  return program + " " + WIPE_STRESS_VERSION + "\n" + "Copyright (c) 2026 the " + program +
         " authors\n" +
         "License MIT: <https://opensource.org/licenses/MIT>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}
