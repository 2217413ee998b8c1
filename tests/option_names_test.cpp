// Names that differ per host and per process, as far as no system is asked: the placeholders
// of -f, --json and --trace as the parser checks them and keeps where they stand, --label, and
// the filling in itself with given values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "cli/options.h"

namespace {

// Prepends the program's name, so word 0 of a Spot is the first of `args`. It then builds a
// null-terminated argv of mutable pointers into `words`, as parse_command_line takes a main-style
// argc and argv. `words` is not resized after the pointers are taken, so they stay valid through
// the call.
CommandLine parse(const std::vector<std::string>& args) {
  std::vector<std::string> words{"wipe_stress"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The trailing null mirrors a real argv; argc counts only the words before it.
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(words.size()), argv.data());
}

// Where a value stands: the word among those after the program's name, the offset in it, and
// the option's long name.
struct Spot {
  // Counted from the first argument after the program's name, as `c.args.at(last.word)` below
  // indexes it.
  std::size_t word;
  // Where the value starts inside that word. For example, "-vf%h-%p.dat" gives 3 (past "-vf") and
  // "--trace=%p.csv" gives 8 (past "--trace=").
  std::size_t offset;
  std::string option;
  // Defaulted so that EXPECT_EQ can compare whole vectors of spots.
  bool operator==(const Spot&) const = default;
};

struct Named {
  const char* name;
  std::vector<std::string> args;
  Command command;
  Options options;  // file, json, trace and label, as the parser leaves them
  // One spot per -f, --json or --trace given, in the parser's order, repeats and names without
  // placeholders included: "plain.dat" at word 3, then "-fx.dat" at word 5 both appear.
  std::vector<Spot> spots;
};

// Prints only the case's name, so a failing case is reported by it rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Named& c) {
  return out << c.name;
}

class NamedTest : public ::testing::TestWithParam<Named> {};

TEST_P(NamedTest, KeepsThePlaceholdersAndWhereTheyStand) {
  const Named& c = GetParam();
  const CommandLine line = parse(c.args);
  // A wrong command stops the case here, with the parser's error text shown.
  ASSERT_EQ(line.command, c.command) << line.error;
  EXPECT_EQ(line.options.file, c.options.file);
  EXPECT_EQ(line.options.json, c.options.json);
  EXPECT_EQ(line.options.trace, c.options.trace);
  EXPECT_EQ(line.options.label, c.options.label);
  // Directory and baseline are compared too, to show that a "%" in options that take no
  // placeholders is kept verbatim.
  EXPECT_EQ(line.options.directory, c.options.directory);
  EXPECT_EQ(line.options.baseline, c.options.baseline);
  std::vector<Spot> spots;
  // Only word, offset and option are compared; the field pointer is used separately below.
  for (const NamedValue& named : line.names) {
    spots.push_back({named.word, named.offset, named.option});
  }
  EXPECT_EQ(spots, c.spots);
  // The last value given is the one the options hold.
  if (!line.names.empty()) {
    // `field` is a pointer to an Options member, read through `.*`. For "-fx.dat" at offset 2, the
    // substring "x.dat" must equal options.file.
    const NamedValue& last = line.names.back();
    EXPECT_EQ(c.args.at(last.word).substr(last.offset), line.options.*last.field);
  }
}

// "-vf" bundles -v with -f, so the value starts at offset 3. "--tr" and "--lab" are abbreviations
// reported under the full name. "%%" passes as a placeholder. The merge's "a%x.json" is not a
// --json value, so it records no spot and is not checked.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, NamedTest,
    ::testing::Values(
        Named{"every_placeholder_every_way",
              {"-vf%h-%p.dat", "--json", "r-%h-100%%.json", "--trace=%p.csv"},
              Command::kRun,
              {.file = "%h-%p.dat", .json = "r-%h-100%%.json", .trace = "%p.csv"},
              {{0, 3, "file"}, {2, 0, "json"}, {3, 8, "trace"}}},
        Named{"no_placeholder_is_still_a_name",
              {"-n", "1", "--file", "plain.dat", "--tr=t.csv", "-fx.dat"},
              Command::kRun,
              {.cycles = 1, .file = "x.dat", .trace = "t.csv"},
              {{3, 0, "file"}, {4, 5, "trace"}, {5, 2, "file"}}},
        Named{"a_merge_names_its_document",
              {"--merge", "a%x.json", "--json=m-%h.json"},
              Command::kMerge,
              {.json = "m-%h.json"},
              {{2, 7, "json"}}},
        // Only -f, --json and --trace take placeholders; elsewhere "%" is a character.
        Named{"a_percent_elsewhere_is_kept",
              {"-C", "100%", "--baseline=a%x.json", "--label=50% %h"},
              Command::kRun,
              {.directory = "100%", .label = "50% %h", .baseline = "a%x.json"},
              {}},
        Named{"label",
              {"--label", "rack 7 \xc3\xbc", "--lab=node-3"},
              Command::kRun,
              {.label = "node-3"},
              {}}),
    support::CaseName());

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  // The expected text is the middle part of the error line; the test below adds the prefix and the
  // pointer to --help.
  const char* problem;  // the line, between the program's name and the pointer to --help
};

std::ostream& operator<<(std::ostream& out, const Refusal& c) {
  return out << c.name;
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, NamesTheProblemInOneLine) {
  const Refusal& r = GetParam();
  const CommandLine line = parse(r.args);
  EXPECT_EQ(line.command, Command::kUsageError);
  // The whole error is one newline-terminated line, beginning with the program's name and ending
  // with the pointer to --help.
  EXPECT_EQ(line.error, std::string("wipe_stress: ") + r.problem + "; see 'wipe_stress --help'\n");
}

// Control characters appear as \x and two lowercase hex digits: a newline as \x0a, a tab as \x09.
// In "%%%.json", "%%" is consumed first, so the next sequence checked is "%.", which is refused.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusalTest,
    ::testing::Values(
        Refusal{"unknown_placeholder",
                {"--json=r-%x.json"},
                "invalid placeholder '%x' in 'r-%x.json' (%h the host's name, %p the process id, "
                "%% a percent sign)"},
        Refusal{"percent_at_the_end",
                {"-f", "data%"},
                "invalid placeholder '%' in 'data%' (%h the host's name, %p the process id, %% a "
                "percent sign)"},
        Refusal{"upper_case_placeholder",
                {"-n", "1", "--trace=%H.csv"},
                "invalid placeholder '%H' in '%H.csv' (%h the host's name, %p the process id, "
                "%% a percent sign)"},
        // After "%%" the next "%" starts a sequence of its own.
        Refusal{"a_percent_sign_then_a_stray_one",
                {"--json=%%%.json"},
                "invalid placeholder '%.' in '%%%.json' (%h the host's name, %p the process id, "
                "%% a percent sign)"},
        Refusal{"a_control_character_after_the_percent",
                {"--merge", "a.json", "--json=%\n"},
                "invalid placeholder '%\\x0a' in '%\\x0a' (%h the host's name, %p the process "
                "id, %% a percent sign)"},
        Refusal{"empty_label", {"--label="}, "option '--label' needs a text, not an empty one"},
        Refusal{"label_with_a_line_break",
                {"--label=a\nb"},
                "invalid label 'a\\x0ab' (no control characters: it is shown on one line)"},
        Refusal{"label_with_a_tab",
                {"--label", "a\tb"},
                "invalid label 'a\\x09b' (no control characters: it is shown on one line)"},
        Refusal{"label_in_a_merge",
                {"--merge", "a.json", "--label=x"},
                "option '--label' is for a run, not for --merge"}),
    support::CaseName());

// ---- Filling in, with the values given rather than asked of the system.

struct Expansion {
  const char* name;
  const char* value;
  // Given by the case rather than asked of the system; the process id is always "4242" here.
  const char* host;
  std::optional<std::string> expanded;  // nothing: refused
  const char* problem;                  // why, when refused
};

std::ostream& operator<<(std::ostream& out, const Expansion& c) {
  return out << c.name;
}

class ExpansionTest : public ::testing::TestWithParam<Expansion> {};

TEST_P(ExpansionTest, FillsInOrSaysWhyNot) {
  const Expansion& c = GetParam();
  // Every value must already pass the syntax check, so any refusal below comes from what the
  // host's name puts in, not from the placeholders.
  ASSERT_EQ(placeholder_problem(c.value), "");
  std::string expanded;
  // Returns an empty problem on success and writes the filled-in name into `expanded`.
  const std::string problem = expand_placeholders(
      c.value, PlaceholderValues{.host = c.host, .process_id = "4242"}, expanded);
  if (c.expanded) {
    EXPECT_EQ(problem, "");
    EXPECT_EQ(expanded, *c.expanded);
  } else {
    EXPECT_EQ(problem, c.problem);
  }
}

// In "%%h100%%%%%p", the first "%%" gives "%", then "h100" is copied, "%%%%" gives "%%" and "%p"
// gives 4242, so the result is "%h100%%4242". Checks apply to the filled-in name's path
// components: "%h." with host "." becomes "..", refused though neither piece alone is "..". An
// empty host is allowed inside a component ("r-.json") but refused where it empties a component,
// leaves one of dots, or makes the name absolute.
INSTANTIATE_TEST_SUITE_P(
    Values, ExpansionTest,
    ::testing::Values(
        Expansion{"host_and_process", "r-%h-%p.json", "node7", "r-node7-4242.json", ""},
        Expansion{"percent_signs", "%%h100%%%%%p", "node7", "%h100%%4242", ""},
        Expansion{"none", "plain.json", "node7", "plain.json", ""},
        // What the user wrote may name directories, up and down; the host's name may not.
        Expansion{"directories_of_its_own", "../out/%h/./r.json", "node7", "../out/node7/./r.json",
                  ""},
        Expansion{"dots_inside_a_name", "%h.json", "a..b", "a..b.json", ""},
        Expansion{"a_separator_from_the_host", "out/%h.json", "a/b", std::nullopt,
                  "'out/%h.json' would become 'out/a/b.json': the host's name puts a directory "
                  "separator into it"},
        Expansion{"up_from_the_host", "%h/r.json", "..", std::nullopt,
                  "'%h/r.json' would become '../r.json': the host's name puts a '..' path "
                  "component into it"},
        Expansion{"a_dot_from_the_host", "out/%h", ".", std::nullopt,
                  "'out/%h' would become 'out/.': the host's name puts a '.' path component "
                  "into it"},
        Expansion{"up_made_with_the_value", "%h.", ".", std::nullopt,
                  "'%h.' would become '..': the host's name puts a '..' path component into "
                  "it"},
        Expansion{"a_control_character_from_the_host", "%h.dat", "x\ty", std::nullopt,
                  "'%h.dat' would become 'x\\x09y.dat': the host's name puts a control "
                  "character into it"},
        Expansion{"an_empty_host", "%h", "", std::nullopt, "'%h' would become an empty name"},
        // An empty host's name changes nothing in kind inside a component; it may not empty
        // one, nor leave one of dots.
        Expansion{"an_empty_host_inside_a_name", "r-%h.json", "", "r-.json", ""},
        Expansion{"an_empty_host_beside_the_process", "%h%p/r.json", "", "4242/r.json", ""},
        Expansion{"an_empty_host_that_makes_the_name_absolute", "%h/x.json", "", std::nullopt,
                  "'%h/x.json' would become '/x.json': the host's name is empty, which makes "
                  "the name absolute"},
        Expansion{"an_empty_host_between_directories", "out/%h/x.json", "", std::nullopt,
                  "'out/%h/x.json' would become 'out//x.json': the host's name is empty, which "
                  "leaves an empty path component in it"},
        Expansion{"an_empty_host_at_the_end", "out/%h%h", "", std::nullopt,
                  "'out/%h%h' would become 'out/': the host's name is empty, which leaves an "
                  "empty path component in it"},
        Expansion{"an_empty_host_that_leaves_dots", "%h../x.json", "", std::nullopt,
                  "'%h../x.json' would become '../x.json': the host's name is empty, which "
                  "leaves a '..' path component in it"},
        Expansion{"an_empty_host_that_leaves_a_dot", "out/.%h", "", std::nullopt,
                  "'out/.%h' would become 'out/.': the host's name is empty, which leaves a '.' "
                  "path component in it"}),
    support::CaseName());

}  // namespace
