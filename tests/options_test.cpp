// The command line as parse_command_line reads it: no process, no file, every platform.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

// Runs the parser on "wipe_stress ARGS...", with argv as main gets it.
CommandLine parse(const std::vector<std::string>& args) {
  // The program name goes first because parse_command_line takes argc and argv as main receives
  // them, where argv[0] is the program's own name and the options start at index 1; parse({"-n",
  // "3"}) therefore hands it three words.
  std::vector<std::string> words{"wipe_stress"};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers in argv point into the strings that words owns, so words must stay alive and
  // unchanged until the parse returns. They are taken only after the insert above, which could
  // have moved the strings.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The trailing null pointer matches the argv[argc] == nullptr that main is given. argc below
  // counts words.size(), so the null is not counted as an argument.
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(words.size()), argv.data());
}

// One command line that must be accepted. args leaves out the program name, which parse adds.
// command and options are what the parse must yield.
struct Accepted {
  const char* name;
  std::vector<std::string> args;
  Command command;
  // Cases fill this with C++20 designated initializers, which must name fields in declaration
  // order. Every field a case leaves out keeps Options' default, so each case states only what its
  // arguments change.
  Options options;
};

// Parameterized fixture: several INSTANTIATE_TEST_SUITE_P calls add cases to it, including the
// Windows-only and POSIX-only ones near the end.
class AcceptedTest : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, GivesTheCommandAndOptions) {
  const Accepted& a = GetParam();
  const CommandLine line = parse(a.args);
  // Streaming line.error into the failure message shows the parser's own complaint when a line
  // meant to be accepted came back as kUsageError.
  EXPECT_EQ(line.command, a.command) << line.error;
  // An accepted line leaves the error empty, for kHelp and kVersion as much as for a run.
  EXPECT_EQ(line.error, "");
  // Fields are compared one by one, so a failure names the field that differs, and every field is
  // checked, including those a case left at its default.
  EXPECT_EQ(line.options.cycles, a.options.cycles);
  EXPECT_EQ(line.options.directory, a.options.directory);
  EXPECT_EQ(line.options.verbose, a.options.verbose);
  EXPECT_EQ(line.options.stats, a.options.stats);
  EXPECT_EQ(line.options.file, a.options.file);
  EXPECT_EQ(line.options.size, a.options.size);
  EXPECT_EQ(line.options.jobs, a.options.jobs);
  // duration, interval and wait_free are compared as durations. In help or version cases, options
  // read before the request still hold, as version_in_a_cluster keeps verbose.
  EXPECT_EQ(line.options.duration, a.options.duration);
  EXPECT_EQ(line.options.interval, a.options.interval);
  EXPECT_EQ(line.options.wait_free, a.options.wait_free);
  EXPECT_EQ(line.options.json, a.options.json);
  EXPECT_EQ(line.options.trace, a.options.trace);
  EXPECT_EQ(line.options.deletion, a.options.deletion);
  EXPECT_EQ(line.options.progress, a.options.progress);
  // documents keeps the operands of --compare or --merge in the order they appeared, wherever they
  // stood among the options.
  EXPECT_EQ(line.options.documents, a.options.documents);
  EXPECT_EQ(line.options.baseline, a.options.baseline);
  EXPECT_EQ(line.options.max_slowdown, a.options.max_slowdown);
  EXPECT_EQ(line.options.confidence, a.options.confidence);
}

// The cases pin these reading rules: values attached or apart, abbreviations of long names, last
// repeat wins, short options clustered with a trailing value, "--" ending the options, and help or
// version stopping the read at once, so later junk is never looked at.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AcceptedTest,
    ::testing::Values(
        Accepted{"nothing_runs_unbounded_here", {}, Command::kRun, {}},
        Accepted{"short_cycles", {"-n", "3"}, Command::kRun, {.cycles = 3}},
        Accepted{"short_cycles_attached", {"-n3"}, Command::kRun, {.cycles = 3}},
        Accepted{"long_cycles", {"--cycles", "7"}, Command::kRun, {.cycles = 7}},
        Accepted{"long_cycles_with_equals", {"--cycles=7"}, Command::kRun, {.cycles = 7}},
        Accepted{"long_abbreviated", {"--cyc=2"}, Command::kRun, {.cycles = 2}},
        Accepted{"largest_count",
                 {"-n", "18446744073709551615"},
                 Command::kRun,
                 {.cycles = 18446744073709551615u}},
        Accepted{"directory", {"-C", "some dir"}, Command::kRun, {.directory = "some dir"}},
        Accepted{"long_directory", {"--directory=a/b"}, Command::kRun, {.directory = "a/b"}},
        Accepted{
            "a_value_that_looks_like_an_option", {"-C", "-v"}, Command::kRun, {.directory = "-v"}},
        Accepted{"verbose_and_stats",
                 {"--verbose", "--stats"},
                 Command::kRun,
                 {.verbose = true, .stats = true}},
        Accepted{
            "clustered", {"-vsn5"}, Command::kRun, {.cycles = 5, .verbose = true, .stats = true}},
        Accepted{"the_last_of_a_repeated_option_counts",
                 {"-n", "4", "--cycles=9", "-C", "x", "-C", "y"},
                 Command::kRun,
                 {.cycles = 9, .directory = "y"}},
        Accepted{"double_dash_ends_the_options", {"-v", "--"}, Command::kRun, {.verbose = true}},
        Accepted{"help", {"-h"}, Command::kHelp, {}},
        Accepted{"long_help", {"--help"}, Command::kHelp, {}},
        Accepted{"version", {"-V"}, Command::kVersion, {}},
        Accepted{"long_version", {"--version"}, Command::kVersion, {}},
        // As in the GNU tools, --help acts where it stands: what follows is not read.
        Accepted{"help_before_an_error", {"--help", "--bogus", "stray"}, Command::kHelp, {}},
        Accepted{"version_in_a_cluster", {"-vV"}, Command::kVersion, {.verbose = true}},
        Accepted{"file", {"-f", "setup.exe"}, Command::kRun, {.file = "setup.exe"}},
        Accepted{"long_file", {"--file=a b.docx"}, Command::kRun, {.file = "a b.docx"}},
        Accepted{"size", {"--size=3MB"}, Command::kRun, {.size = 3'000'000}},
        Accepted{"zero_size", {"--size", "0"}, Command::kRun, {.size = 0}},
        Accepted{"jobs", {"-j", "8"}, Command::kRun, {.jobs = 8}},
        Accepted{"most_jobs", {"--jobs=256"}, Command::kRun, {.jobs = 256}},
        Accepted{"duration", {"-t", "1.5m"}, Command::kRun, {.duration = std::chrono::seconds(90)}},
        Accepted{
            "interval_and_wait",
            {"-i", "250ms", "--wait-free=2"},
            Command::kRun,
            {.interval = std::chrono::milliseconds(250), .wait_free = std::chrono::seconds(2)}},
        Accepted{"wait_for_name",
                 {"--wait-for-name=250ms"},
                 Command::kRun,
                 {.wait_free = std::chrono::milliseconds(250)}},
        Accepted{"wait_for_name_apart",
                 {"--wait-for-name", "1h"},
                 Command::kRun,
                 {.wait_free = std::chrono::hours(1)}},
        // -w's two long names mean the same, so an abbreviation of both is no ambiguity.
        Accepted{"wait_abbreviated",
                 {"--wait=3"},
                 Command::kRun,
                 {.wait_free = std::chrono::seconds(3)}},
        Accepted{"wait_abbreviated_to_both",
                 {"--wait-f", "3"},
                 Command::kRun,
                 {.wait_free = std::chrono::seconds(3)}},
        Accepted{"the_last_wait_counts",
                 {"--wait-free=1", "--wait-for-name=2"},
                 Command::kRun,
                 {.wait_free = std::chrono::seconds(2)}},
        Accepted{"results",
                 {"--json", "run.json", "--trace=t.csv"},
                 Command::kRun,
                 {.json = "run.json", .trace = "t.csv"}},
        Accepted{"delete_as_the_platform_does",
                 {"--delete=platform"},
                 Command::kRun,
                 {.deletion = file_ops::DeleteSemantics::kPlatform}},
        Accepted{"delete_with_posix_semantics",
                 {"--delete", "posix"},
                 Command::kRun,
                 {.deletion = file_ops::DeleteSemantics::kPosix}},
        Accepted{"delete_abbreviated",
                 {"--del=posix", "--delete=platform"},
                 Command::kRun,
                 {.deletion = file_ops::DeleteSemantics::kPlatform}},
        Accepted{"progress", {"--progress"}, Command::kRun, {.progress = true}},
        Accepted{"no_progress", {"--no-progress"}, Command::kRun, {.progress = false}},
        Accepted{"the_last_of_progress_counts",
                 {"--no-progress", "-n", "5", "--progress"},
                 Command::kRun,
                 {.cycles = 5, .progress = true}},
        Accepted{"progress_abbreviated", {"--no-p"}, Command::kRun, {.progress = false}},
        // Only "-" alone stands for standard output; a name that starts with it is a file.
        Accepted{"results_named_with_a_dash",
                 {"--json=-run.json", "--trace", "./-"},
                 Command::kRun,
                 {.json = "-run.json", .trace = "./-"}},
        // The value of the last option in a cluster is the rest of the word.
        Accepted{"clustered_with_jobs",
                 {"-vsj4", "-t1h"},
                 Command::kRun,
                 {.verbose = true, .stats = true, .jobs = 4, .duration = std::chrono::hours(1)}},
        Accepted{"compare",
                 {"--compare", "old.json", "new.json"},
                 Command::kCompare,
                 {.documents = {"old.json", "new.json"}}},
        // A mode's documents may stand before, between and after its options.
        Accepted{"compare_among_its_options",
                 {"--json=c.json", "--compare", "old.json", "--max-slowdown=5%", "new.json",
                  "--confidence", "99.9"},
                 Command::kCompare,
                 {.json = "c.json",
                  .documents = {"old.json", "new.json"},
                  .max_slowdown = 5,
                  .confidence = 99.9}},
        Accepted{"compare_after_double_dash",
                 {"--compare", "--", "-old.json", "--json=new.json"},
                 Command::kCompare,
                 {.documents = {"-old.json", "--json=new.json"}}},
        Accepted{"merge",
                 {"--merge", "a.json", "b.json", "c.json", "--json", "m.json"},
                 Command::kMerge,
                 {.json = "m.json", .documents = {"a.json", "b.json", "c.json"}}},
        Accepted{"merge_one", {"--merge", "a.json"}, Command::kMerge, {.documents = {"a.json"}}},
        Accepted{"baseline",
                 {"-n", "100", "--baseline=old.json", "--max-slowdown", "2.5", "--confidence=95"},
                 Command::kRun,
                 {.cycles = 100, .baseline = "old.json", .max_slowdown = 2.5, .confidence = 95}},
        Accepted{"help_in_a_mode",
                 {"--compare", "a.json", "--help", "b.json"},
                 Command::kHelp,
                 {.documents = {"a.json"}}}),
    support::CaseName());

// One command line that must be refused with a usage error. problem is only the middle of the
// expected message: the test adds the program-name prefix and the pointer to --help itself.
struct Refused {
  const char* name;
  std::vector<std::string> args;
  const char* problem;  // what the one line names, before the pointer to --help
};

// Parameterized fixture for refusals, also instantiated per platform further down.
class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, NamesTheProblemInOneLineAndPointsToHelp) {
  const Refused& r = GetParam();
  const CommandLine line = parse(r.args);
  // Every refusal, whatever its cause, comes back as the one kUsageError command.
  EXPECT_EQ(line.command, Command::kUsageError);
  // The whole error must be exactly one line with a single final newline. For {"-x"} it is the
  // program name, ": unknown option '-x'", then "; see '... --help'" and "\n".
  EXPECT_EQ(line.error, std::string("wipe_stress: ") + r.problem + "; see 'wipe_stress --help'\n");
}

// The first error met is the one reported, as error_before_help shows, so argument order matters.
// A number is called too large only if it is all digits; with any other character, the shape error
// wins.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusedTest,
    ::testing::Values(
        Refused{"unknown_short", {"-x"}, "unknown option '-x'"},
        Refused{"unknown_short_inside_a_cluster", {"-vxs"}, "unknown option '-x'"},
        Refused{"unknown_long", {"--bogus"}, "unknown option '--bogus'"},
        Refused{"unknown_long_with_a_value", {"--bogus=1"}, "unknown option '--bogus'"},
        Refused{"ambiguous_abbreviation",
                {"--ver"},
                "ambiguous option '--ver' (--version or --verbose)"},
        Refused{"missing_short_value", {"-n"}, "option '-n' needs a value"},
        Refused{"missing_long_value", {"-v", "--cycles"}, "option '--cycles' needs a value"},
        Refused{"missing_directory", {"--directory"}, "option '--directory' needs a value"},
        Refused{
            "empty_directory", {"-C", ""}, "option '-C' needs a directory name, not an empty one"},
        Refused{"empty_long_directory",
                {"--directory="},
                "option '--directory' needs a directory name, not an empty one"},
        Refused{"value_for_a_flag", {"--stats=yes"}, "option '--stats' takes no value"},
        Refused{"value_for_help", {"--help=1"}, "option '--help' takes no value"},
        Refused{
            "zero_cycles", {"-n", "0"}, "invalid number of cycles '0' (a whole number from 1 up)"},
        Refused{"negative_cycles",
                {"-n", "-1"},
                "invalid number of cycles '-1' (a whole number from 1 up)"},
        Refused{"signed_cycles",
                {"--cycles=+5"},
                "invalid number of cycles '+5' (a whole number from 1 up)"},
        Refused{"empty_cycles",
                {"--cycles="},
                "invalid number of cycles '' (a whole number from 1 up)"},
        Refused{"cycles_with_a_tail",
                {"-n", "5x"},
                "invalid number of cycles '5x' (a whole number from 1 up)"},
        Refused{"cycles_with_a_space",
                {"-n", " 5"},
                "invalid number of cycles ' 5' (a whole number from 1 up)"},
        Refused{"cycles_past_64_bits",
                {"-n", "18446744073709551616"},
                "invalid number of cycles '18446744073709551616' (too large; the largest is "
                "18446744073709551615)"},
        Refused{"cycles_far_past_64_bits",
                {"--cycles=99999999999999999999999"},
                "invalid number of cycles '99999999999999999999999' (too large; the largest is "
                "18446744073709551615)"},
        // Too large only when it is a number at all.
        Refused{"malformed_and_past_64_bits",
                {"-n", "99999999999999999999999x"},
                "invalid number of cycles '99999999999999999999999x' (a whole number from 1 up)"},
        Refused{"an_operand",
                {"-n", "3", "dir"},
                "unexpected argument 'dir': wipe_stress takes options only"},
        Refused{"an_operand_first",
                {"dir", "-v"},
                "unexpected argument 'dir': wipe_stress takes options only"},
        Refused{"an_operand_after_double_dash",
                {"--", "-v"},
                "unexpected argument '-v': wipe_stress takes options only"},
        Refused{"error_before_help", {"--bogus", "--help"}, "unknown option '--bogus'"},
        Refused{"file_in_a_directory",
                {"-f", "a/b"},
                "invalid file name 'a/b' (a plain name in the working directory, without a "
                "directory)"},
        Refused{"file_up",
                {"--file=.."},
                "invalid file name '..' (a plain name in the working directory, without a "
                "directory)"},
        Refused{"empty_file",
                {"-f", ""},
                "invalid file name '' (a plain name in the working directory, without a "
                "directory)"},
        Refused{"size_with_a_fraction",
                {"--size=1.5K"},
                "invalid size '1.5K' (bytes, with an optional K, M, G (1024s) or KB, MB, GB "
                "(1000s), up to 2^63 - 1)"},
        Refused{"size_past_63_bits",
                {"--size=8589934592G"},
                "invalid size '8589934592G' (bytes, with an optional K, M, G (1024s) or KB, MB, "
                "GB (1000s), up to 2^63 - 1)"},
        Refused{"missing_size", {"--size"}, "option '--size' needs a value"},
        Refused{
            "no_jobs", {"-j", "0"}, "invalid number of jobs '0' (a whole number from 1 to 256)"},
        Refused{"too_many_jobs",
                {"--jobs=257"},
                "invalid number of jobs '257' (a whole number from 1 to 256)"},
        Refused{"zero_duration",
                {"-t", "0"},
                "invalid duration '0' (a number above 0 with an optional unit: ms, s, m or h)"},
        Refused{"negative_interval",
                {"-i", "-1s"},
                "invalid interval '-1s' (a number above 0 with an optional unit: ms, s, m or h)"},
        Refused{"wait_in_days",
                {"-w", "1d"},
                "invalid wait '1d' (a number above 0 with an optional unit: ms, s, m or h)"},
        // Named as written, whichever of -w's names it was.
        Refused{"missing_wait", {"--wait-free"}, "option '--wait-free' needs a value"},
        Refused{
            "missing_wait_for_name", {"--wait-for-name"}, "option '--wait-for-name' needs a value"},
        Refused{"missing_abbreviated_wait", {"--wait-fr"}, "option '--wait-free' needs a value"},
        Refused{"wait_in_days_by_name",
                {"--wait-for-name=1d"},
                "invalid wait '1d' (a number above 0 with an optional unit: ms, s, m or h)"},
        Refused{"empty_json", {"--json="}, "option '--json' needs a file name, not an empty one"},
        Refused{"missing_delete", {"--delete"}, "option '--delete' needs a value"},
        Refused{"missing_trace", {"--trace"}, "option '--trace' needs a value"},
        // Standard output is the tally's: "-" is refused, not made a file of that name.
        Refused{"json_to_standard_output",
                {"--json=-"},
                "option '--json' cannot write to '-': standard output carries the tally; name "
                "a file"},
        Refused{"trace_to_standard_output",
                {"-n", "3", "--trace", "-"},
                "option '--trace' cannot write to '-': standard output carries the tally; name "
                "a file"},
        Refused{"value_for_progress", {"--progress=yes"}, "option '--progress' takes no value"},
        // A value is shown on the one line it is refused in, control characters and all.
        Refused{"a_line_break_in_a_value",
                {"-n", "1\n"},
                "invalid number of cycles '1\\x0a' (a whole number from 1 up)"},
        Refused{"a_line_break_in_an_option", {"--x\r"}, "unknown option '--x\\x0d'"},
        Refused{"compare_one_document",
                {"--compare", "a.json"},
                "--compare takes two --json documents, OLD and NEW, not 1"},
        Refused{"compare_three_documents",
                {"--compare", "a.json", "b.json", "c.json"},
                "--compare takes two --json documents, OLD and NEW, not 3"},
        Refused{"compare_with_a_run_option",
                {"--compare", "a.json", "-n", "5", "b.json"},
                "option '-n' is for a run, not for --compare"},
        Refused{"merge_with_a_run_option",
                {"--merge", "a.json", "--trace=t.csv"},
                "option '--trace' is for a run, not for --merge"},
        Refused{"merge_with_a_confidence",
                {"--merge", "a.json", "--confidence=99"},
                "option '--confidence' is for --compare and --baseline, not for --merge"},
        Refused{"merge_nothing", {"--merge"}, "--merge takes one --json document or more"},
        Refused{"compare_and_merge",
                {"--compare", "--merge", "a.json", "b.json"},
                "--compare and --merge cannot be given together"},
        Refused{"a_confidence_without_a_comparison",
                {"-n", "5", "--confidence=99"},
                "option '--confidence' needs --baseline or --compare"},
        Refused{"a_slowdown_without_a_comparison",
                {"--max-slowdown=5"},
                "option '--max-slowdown' needs --baseline or --compare"},
        Refused{"certainty",
                {"--compare", "a", "b", "--confidence=100"},
                "invalid confidence '100' (a percentage from 50 up to below 100, such as 99 or "
                "99.9)"},
        Refused{"confidence_as_a_fraction",
                {"--baseline=a", "--confidence=0.99"},
                "invalid confidence '0.99' (a percentage from 50 up to below 100, such as 99 or "
                "99.9)"},
        Refused{"negative_slowdown",
                {"--baseline=a", "--max-slowdown=-5"},
                "invalid slowdown '-5' (a percentage from 0 to 10000, such as 10 or 2.5)"},
        Refused{"empty_baseline",
                {"--baseline="},
                "option '--baseline' needs a file name, not an empty one"},
        // A run takes no documents: only after --compare or --merge are they read as such.
        Refused{"a_document_before_the_mode",
                {"a.json", "--compare", "b.json"},
                "unexpected argument 'a.json': wipe_stress takes options only"},
        Refused{"ambiguous_among_the_modes",
                {"--co", "a", "b"},
                "ambiguous option '--co' (--compare or --confidence)"}),
    support::CaseName());

// ---- The values the options take, on their own.

struct SizeCase {
  const char* name;
  const char* text;
  // Seeding the output below with a value no case expects catches a parse that reports success
  // without writing.
  std::optional<std::uint64_t> size;  // nothing: refused
};

class SizeTest : public ::testing::TestWithParam<SizeCase> {};

// parse_size returns whether the text is accepted and writes the byte count into its second
// argument.
TEST_P(SizeTest, ReadsAsDdDoes) {
  const SizeCase& c = GetParam();
  // 12345 is not the result of any accepted case here, so a success that left size untouched would
  // fail the value check.
  std::uint64_t size = 12345;
  // The return value must match whether the case expects a size at all; on a refusal, what size
  // holds afterwards is not checked.
  EXPECT_EQ(parse_size(c.text, size), c.size.has_value());
  if (c.size) {
    EXPECT_EQ(size, *c.size);
  }
}

// K, M and G count in 1024s; KB, MB and GB (and kB) count in 1000s. The largest size is 2^63 - 1:
// 8589934591G is (2^33 - 1) * 2^30, which fits, while 8589934592G is exactly 2^63 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeTest,
    ::testing::Values(
        SizeCase{"zero", "0", 0}, SizeCase{"plain", "1025", 1025},
        SizeCase{"kibibytes", "4K", 4096}, SizeCase{"kilobytes", "4KB", 4000},
        SizeCase{"kilobytes_as_dd_spells_them", "4kB", 4000},
        SizeCase{"mebibytes", "3M", 3 * 1024 * 1024}, SizeCase{"megabytes", "3MB", 3'000'000},
        SizeCase{"gibibytes", "5G", 5ull << 30}, SizeCase{"gigabytes", "5GB", 5'000'000'000},
        SizeCase{"largest", "9223372036854775807", 9223372036854775807ull},
        SizeCase{"largest_with_a_unit", "8589934591G", 8589934591ull << 30},
        SizeCase{"one_past_the_largest", "9223372036854775808", std::nullopt},
        SizeCase{"a_unit_past_the_largest", "8589934592G", std::nullopt},
        SizeCase{"past_64_bits", "99999999999999999999999", std::nullopt},
        SizeCase{"empty", "", std::nullopt}, SizeCase{"unit_alone", "K", std::nullopt},
        SizeCase{"lower_case_unit", "4k", std::nullopt}, SizeCase{"two_units", "4KK", std::nullopt},
        SizeCase{"binary_prefix", "4KiB", std::nullopt}, SizeCase{"signed", "+4", std::nullopt},
        SizeCase{"negative", "-4", std::nullopt}, SizeCase{"spaced", "4 K", std::nullopt},
        SizeCase{"terabytes", "1T", std::nullopt}),
    support::CaseName());

struct DurationCase {
  const char* name;
  const char* text;
  // An empty optional means the text must be refused; otherwise it holds the duration expected.
  std::optional<Duration> duration;  // nothing: refused
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

// parse_duration, like parse_size, returns acceptance and writes its result through the second
// argument.
TEST_P(DurationTest, ReadsANumberAboveZeroWithItsUnit) {
  const DurationCase& c = GetParam();
  // Seeded with 7 ticks, so an untouched output cannot pass for any expected value other than 7
  // ticks.
  Duration duration{7};
  EXPECT_EQ(parse_duration(c.text, duration), c.duration.has_value());
  if (c.duration) {
    // count() compares tick counts in Duration's own unit, after the expected value has been
    // converted into that unit.
    EXPECT_EQ(duration.count(), c.duration->count());
  }
}

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// With no unit a number means seconds, and a decimal point may lead or trail. "1.5h" becomes 90
// minutes. Exponents, signs, "inf", spaces, upper-case units and the units d and us are all
// refused, as is a value too large for the clock.
INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTest,
    ::testing::Values(
        DurationCase{"seconds_by_default", "3", seconds(3)},
        DurationCase{"seconds", "3s", seconds(3)},
        DurationCase{"milliseconds", "250ms", milliseconds(250)},
        DurationCase{"minutes", "2m", minutes(2)}, DurationCase{"hours", "1h", hours(1)},
        DurationCase{"fraction", "0.5", milliseconds(500)},
        DurationCase{"fraction_of_a_unit", "1.5h", minutes(90)},
        DurationCase{"leading_point", ".25s", milliseconds(250)},
        DurationCase{"trailing_point", "2.", seconds(2)},
        // Rounded up, so that a duration above 0 never becomes 0.
        DurationCase{"a_nanosecond", "0.000000001", nanoseconds(1)},
        DurationCase{"below_a_nanosecond", "0.0000000001", nanoseconds(1)},
        DurationCase{"zero", "0", std::nullopt},
        DurationCase{"zero_with_a_unit", "0.0ms", std::nullopt},
        DurationCase{"negative", "-1", std::nullopt}, DurationCase{"signed", "+1", std::nullopt},
        DurationCase{"empty", "", std::nullopt}, DurationCase{"unit_alone", "ms", std::nullopt},
        DurationCase{"point_alone", ".", std::nullopt},
        DurationCase{"two_points", "1.2.3", std::nullopt},
        DurationCase{"exponent", "1e3", std::nullopt},
        DurationCase{"infinity", "inf", std::nullopt}, DurationCase{"days", "1d", std::nullopt},
        DurationCase{"microseconds", "5us", std::nullopt},
        DurationCase{"upper_case_unit", "5S", std::nullopt},
        DurationCase{"spaced", "5 s", std::nullopt},
        DurationCase{"past_the_clock", "3000000h", std::nullopt}),
    support::CaseName());

struct NameCase {
  const char* name;
  const char* file;
  // plain is the verdict plain_file_name must give for file.
  bool plain;
};

class FileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameTest, TakesOnlyAPlainNameInTheWorkingDirectory) {
  // plain_file_name is a yes-or-no check on the text alone; the tests give it no directory to look
  // in.
  EXPECT_EQ(plain_file_name(GetParam().file), GetParam().plain);
}

// Windows separates names with a backslash too, and a colon names a stream or a drive.
#if defined(_WIN32)
constexpr bool kPlainOnlyHere = false;
#else
// Expected verdict for the backslash, stream and drive cases: plain off Windows, where those
// characters are ordinary, and not plain on Windows.
constexpr bool kPlainOnlyHere = true;
#endif

// Only the exact names "." and ".." are refused for their dots: "..." and a leading dot as in
// ".data" are plain. Any slash, even a trailing one, makes a name not plain.
INSTANTIATE_TEST_SUITE_P(
    Names, FileNameTest,
    ::testing::Values(NameCase{"usual", "test.dat", true}, NameCase{"no_extension", "data", true},
                      NameCase{"hidden", ".data", true}, NameCase{"three_dots", "...", true},
                      NameCase{"spaces", "a b.docx", true}, NameCase{"empty", "", false},
                      NameCase{"here", ".", false}, NameCase{"up", "..", false},
                      NameCase{"in_a_directory", "dir/test.dat", false},
                      NameCase{"absolute", "/tmp/test.dat", false},
                      NameCase{"trailing_slash", "test.dat/", false},
                      NameCase{"backslash", "dir\\test.dat", kPlainOnlyHere},
                      NameCase{"alternate_stream", "test.dat:hidden", kPlainOnlyHere},
                      NameCase{"drive", "c:test.dat", kPlainOnlyHere}),
    support::CaseName());

struct PercentCase {
  const char* name;
  const char* text;
  // An empty optional means the text must be refused.
  std::optional<double> percent;  // nothing: refused
};

class PercentageTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentageTest, ReadsANumberWithAnOptionalPercentSign) {
  const PercentCase& c = GetParam();
  // Seeded with -7, which no accepted case can produce, since a leading minus is always refused.
  double percent = -7;
  EXPECT_EQ(parse_percentage(c.text, percent), c.percent.has_value());
  if (c.percent) {
    // EXPECT_DOUBLE_EQ allows a few units in the last place, since "99.9" and "2.5" are read into
    // binary doubles.
    EXPECT_DOUBLE_EQ(percent, *c.percent);
  }
}

// parse_percentage checks only the form: a number with an optional single trailing "%". The ranges
// are enforced by the command-line parse, as RefusedTest shows: "0" is accepted here, while a
// confidence of 0.99 or 100 is refused there.
INSTANTIATE_TEST_SUITE_P(
    Percentages, PercentageTest,
    ::testing::Values(
        PercentCase{"whole", "10", 10}, PercentCase{"fraction", "2.5", 2.5},
        PercentCase{"with_its_sign", "99.9%", 99.9}, PercentCase{"zero", "0", 0},
        PercentCase{"leading_point", ".5", 0.5}, PercentCase{"sign_alone", "%", std::nullopt},
        PercentCase{"empty", "", std::nullopt}, PercentCase{"two_signs", "10%%", std::nullopt},
        PercentCase{"negative", "-1", std::nullopt}, PercentCase{"exponent", "1e2", std::nullopt},
        PercentCase{"infinity", "inf", std::nullopt}, PercentCase{"spaced", "10 %", std::nullopt}),
    support::CaseName());

// What a run's document says of its options, for telling runs made alike from runs made
// otherwise: the options that shape the load, one way however they were written.
struct LoadCase {
  const char* name;
  std::vector<std::string> arguments;
  // load is the exact text expected; an empty string stands for a line that is not a run or cannot
  // be parsed.
  const char* load;
};

class LoadOptionsTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadOptionsTest, NamesWhatShapesTheLoad) {
  // load_options takes the arguments as words and returns one string, compared exactly, so
  // ordering and spelling in it are part of the contract.
  EXPECT_EQ(load_options(GetParam().arguments), GetParam().load);
}

// The canonical form always names -f, --size in bytes and -j, even at their defaults. -w and -i
// are added only when given, in seconds with a decimal (50ms gives 0.05s), and --trace appears
// without its file. Cycles, duration, verbosity, stats, json, directory and baseline are dropped,
// so runs differing only in these match.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LoadOptionsTest,
    ::testing::Values(LoadCase{"defaults", {}, "-f test.dat --size=1000000 -j 1"},
                      LoadCase{"results_and_bounds_make_no_difference",
                               {"-n", "5", "-t", "1m", "-s", "-v", "--json=x.json", "-C", "/tmp",
                                "--baseline", "old.json"},
                               "-f test.dat --size=1000000 -j 1"},
                      LoadCase{"spelled_another_way",
                               {"--file=setup.exe", "--size=2K", "-j4", "-w", "50ms",
                                "--interval=0.25", "--trace=t.csv"},
                               "-f setup.exe --size=2048 -j 4 -w 0.05s -i 0.25s --trace"},
                      LoadCase{"not_a_run", {"--compare", "a.json", "b.json"}, ""},
                      LoadCase{"not_a_command_line", {"--bogus"}, ""}),
    support::CaseName());

// The help names what stops a run as the user meets it: on Windows the console's keys, which
// are all a Windows user has, elsewhere the signals.
TEST(HelpTextTest, NamesTheStopRequestsOfItsPlatform) {
  // help_text takes the platform as an argument, true for Windows, so both texts are checked
  // whatever platform the tests are built on.
  const std::string windows = help_text(true);
  const std::string posix = help_text(false);
  // Each text must name its own way of stopping a run and must not mention the other platform's.
  EXPECT_NE(windows.find("Ctrl+C or Ctrl+Break"), std::string::npos) << windows;
  EXPECT_EQ(windows.find("SIGINT"), std::string::npos) << windows;
  EXPECT_NE(posix.find("SIGINT, SIGTERM or SIGHUP"), std::string::npos) << posix;
  EXPECT_EQ(posix.find("Ctrl+"), std::string::npos) << posix;
#ifdef _WIN32
  EXPECT_EQ(help_text(), windows);
#else
  EXPECT_EQ(help_text(), posix);
#endif
}

// --version in the GNU form: name and version, copyright, licence, warranty.
TEST(VersionTextTest, NamesVersionCopyrightLicenceAndWarranty) {
  const std::string text = version_text();
  std::vector<std::string> lines;
  // Splits the text at each newline. If the last line has no newline, the ASSERT fails and returns
  // from the test, which also ends the loop.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the text ends without a newline:\n" << text;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 4u) << text;
  // The first line is the program name, one space, then the WIPE_STRESS_VERSION macro as the build
  // defines it.
  EXPECT_EQ(lines[0], std::string("wipe_stress ") + WIPE_STRESS_VERSION);
  EXPECT_EQ(lines[1], "Copyright (c) 2026 the wipe_stress authors");
  EXPECT_TRUE(lines[2].starts_with("License MIT")) << lines[2];
  EXPECT_EQ(lines.back(), "There is NO WARRANTY, to the extent permitted by law.");
  // Every line, not only the four checked above, must fit in 79 columns.
  for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
}

// --delete=classic is the older Windows way, which POSIX systems do not have: they only unlink.
#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Deletion, AcceptedTest,
                         ::testing::Values(Accepted{
                             "classic",
                             {"--delete=classic"},
                             Command::kRun,
                             {.deletion = file_ops::DeleteSemantics::kClassic}}),
                         support::CaseName());
// On Windows all three deletion names are valid, so only unknown, empty and wrong-case names are
// refused, and the message lists three choices.
INSTANTIATE_TEST_SUITE_P(
    Deletion, RefusedTest,
    ::testing::Values(
        Refused{"unknown",
                {"--delete=unlink"},
                "invalid deletion 'unlink' (platform, classic or posix)"},
        Refused{"empty", {"--delete="}, "invalid deletion '' (platform, classic or posix)"},
        Refused{"upper_case",
                {"--delete=POSIX"},
                "invalid deletion 'POSIX' (platform, classic or posix)"}),
    support::CaseName());
#else
// Off Windows "classic" is recognized as a name but refused with its own message, even after an
// earlier valid --delete. Other bad names list only platform and posix.
INSTANTIATE_TEST_SUITE_P(
    Deletion, RefusedTest,
    ::testing::Values(
        Refused{"classic",
                {"--delete=classic"},
                "option '--delete=classic' is for Windows only (here platform and "
                "posix both unlink)"},
        Refused{"classic_after_posix",
                {"--delete=posix", "--delete", "classic"},
                "option '--delete=classic' is for Windows only (here platform and "
                "posix both unlink)"},
        Refused{"unknown", {"--delete=unlink"}, "invalid deletion 'unlink' (platform or posix)"},
        Refused{"empty", {"--delete="}, "invalid deletion '' (platform or posix)"},
        Refused{"upper_case", {"--delete=POSIX"}, "invalid deletion 'POSIX' (platform or posix)"}),
    support::CaseName());
#endif

// "/?" and "-?" ask for the usage on Windows, as its console programs expect; elsewhere they
// are an operand and an unknown option like any other.
#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    QuestionMark, AcceptedTest,
    ::testing::Values(
        Accepted{"slash", {"/?"}, Command::kHelp, {}}, Accepted{"dash", {"-?"}, Command::kHelp, {}},
        Accepted{"slash_after_options", {"-v", "/?"}, Command::kHelp, {.verbose = true}},
        Accepted{"dash_after_options", {"-n", "3", "-?"}, Command::kHelp, {.cycles = 3}}),
    support::CaseName());
#else
// Off Windows "/?" does not start with a dash, so it is an operand and refused as such, while "-?"
// is an unknown short option.
INSTANTIATE_TEST_SUITE_P(
    QuestionMark, RefusedTest,
    ::testing::Values(
        Refused{"slash", {"/?"}, "unexpected argument '/?': wipe_stress takes options only"},
        Refused{"dash", {"-?"}, "unknown option '-?'"}),
    support::CaseName());
#endif

}  // namespace
