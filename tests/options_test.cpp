// The command line as parse_command_line reads it: no process, no file, every platform.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"

namespace {

// Runs the parser on "wipe_stress ARGS...", with argv as main gets it.
CommandLine parse(const std::vector<std::string>& args) {
  std::vector<std::string> words{"wipe_stress"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(words.size()), argv.data());
}

struct Accepted {
  const char* name;
  std::vector<std::string> args;
  Command command;
  Options options;
};

std::ostream& operator<<(std::ostream& out, const Accepted& a) {
  return out << a.name;
}

class AcceptedTest : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, GivesTheCommandAndOptions) {
  const Accepted& a = GetParam();
  const CommandLine line = parse(a.args);
  EXPECT_EQ(line.command, a.command) << line.error;
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.options.cycles, a.options.cycles);
  EXPECT_EQ(line.options.directory, a.options.directory);
  EXPECT_EQ(line.options.verbose, a.options.verbose);
  EXPECT_EQ(line.options.stats, a.options.stats);
}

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
        Accepted{"version_in_a_cluster", {"-vV"}, Command::kVersion, {.verbose = true}}),
    support::CaseName());

struct Refused {
  const char* name;
  std::vector<std::string> args;
  const char* problem;  // what the one line names, before the pointer to --help
};

std::ostream& operator<<(std::ostream& out, const Refused& r) {
  return out << r.name;
}

class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, NamesTheProblemInOneLineAndPointsToHelp) {
  const Refused& r = GetParam();
  const CommandLine line = parse(r.args);
  EXPECT_EQ(line.command, Command::kUsageError);
  EXPECT_EQ(line.error, std::string("wipe_stress: ") + r.problem + "; see 'wipe_stress --help'\n");
}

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
        Refused{"error_before_help", {"--bogus", "--help"}, "unknown option '--bogus'"}),
    support::CaseName());

// --version in the GNU form: name and version, copyright, licence, warranty.
TEST(VersionTextTest, NamesVersionCopyrightLicenceAndWarranty) {
  const std::string text = version_text();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the text ends without a newline:\n" << text;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], std::string("wipe_stress ") + WIPE_STRESS_VERSION);
  EXPECT_EQ(lines[1], "Copyright (c) 2026 the wipe_stress authors");
  EXPECT_TRUE(lines[2].starts_with("License MIT")) << lines[2];
  EXPECT_EQ(lines.back(), "There is NO WARRANTY, to the extent permitted by law.");
  for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
}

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
INSTANTIATE_TEST_SUITE_P(
    QuestionMark, RefusedTest,
    ::testing::Values(
        Refused{"slash", {"/?"}, "unexpected argument '/?': wipe_stress takes options only"},
        Refused{"dash", {"-?"}, "unknown option '-?'"}),
    support::CaseName());
#endif

}  // namespace
