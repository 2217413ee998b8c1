// Names that differ per host and per process, as the real program fills them in: the
// placeholders of -f, --json and --trace with the host's name (the machine's own, or one the
// test gives a UTS namespace of its own) and the program's process id; the refusals of what
// cannot be filled in; and what the run's document records of them and of --label.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using support::entries;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;

std::string this_host() {
  char name[256] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

// Whether the test can give the program a host name of its own: a new UTS namespace, which
// takes root, and the native program (Wine asks Windows for the name).
bool can_name_the_host() {
  return support::running_as_root() && !support::program_is_emulated() &&
         std::system("unshare --uts true 2>/dev/null") == 0;
}

// The program with `args`, run in a UTS namespace whose host name is `host` when one is given.
// The kernel takes the name up to a line's end, so that an empty one is a write of its own
// (a write of nothing would leave the name as it was).
StressOptions run_as(const std::optional<std::string>& host, const std::vector<std::string>& args,
                     const ScratchDir& dir, const ScratchDir& logs) {
  StressOptions options{.args = args, .directory = dir.path(), .stderr_file = logs.file("err")};
  if (host) {
    options.args = {
        "--uts",        "/bin/sh",
        "-c",           R"(printf '%s\n' "$1" > /proc/sys/kernel/hostname && shift && exec "$@")",
        "sh",           *host,
        options.program};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.program = "/usr/bin/unshare";
  }
  return options;
}

// `text` with "{h}" and "{p}" replaced by the host's name and the process id.
std::string filled(std::string text, const std::string& host, pid_t pid) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{h}", host},
        std::pair<std::string, std::string>{"{p}", std::to_string(pid)}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

struct NamedRun {
  const char* name;
  std::optional<std::string> host;  // the host's name the program runs under; none: the machine's
  std::vector<std::string> args;
  // The arguments as the document records them filled in, and the names the run leaves in its
  // directory, with {h} and {p} for the host's name and the process id.
  std::vector<std::string> expanded;
  std::vector<std::string> files;
  json label;
};

std::ostream& operator<<(std::ostream& out, const NamedRun& c) {
  return out << c.name;
}

class NamedRunTest : public ::testing::TestWithParam<NamedRun> {};

TEST_P(NamedRunTest, FillsInTheNamesAndRecordsThemBesideTheArguments) {
  const NamedRun& c = GetParam();
  if (c.host && !can_name_the_host()) GTEST_SKIP() << "needs root and unshare --uts";
  // Wine numbers its processes apart from the system that runs it.
  const bool uses_the_process_id =
      std::any_of(c.args.begin(), c.args.end(),
                  [](const std::string& arg) { return arg.find("%p") != std::string::npos; });
  if (uses_the_process_id && support::program_is_emulated()) {
    GTEST_SKIP() << "an emulated program's process id is not the one started here";
  }
  ScratchDir dir;
  ScratchDir logs;
  StressProcess program(run_as(c.host, c.args, dir, logs));
  const pid_t pid = program.pid();  // the program's own: the namespace's shell makes way for it
  program.read_rest();
  ASSERT_EQ(program.wait_exit(), 0) << read_text(logs.file("err"));
  const std::string host = c.host.value_or(this_host());
  std::vector<std::string> files;
  for (const std::string& file : c.files) files.push_back(filled(file, host, pid));
  std::sort(files.begin(), files.end());
  ASSERT_EQ(entries(dir.path()), files);
  std::string document;
  for (const std::string& file : files) {
    if (file.ends_with(".json")) document = read_text(dir.file(file));
  }
  const json doc = json::parse(document);
  EXPECT_EQ(doc["arguments"], json(c.args));
  std::vector<std::string> expanded;
  for (const std::string& word : c.expanded) expanded.push_back(filled(word, host, pid));
  EXPECT_EQ(doc["expanded_arguments"], json(expanded));
  EXPECT_EQ(doc["label"], c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamedRunTest,
    ::testing::Values(NamedRun{"every_placeholder",
                               std::nullopt,
                               {"-n", "2", "-f", "d-%p.dat", "--json=r-%h-%p-100%%.json", "--trace",
                                "t-%h.csv", "--label=rack 7 \xc3\xbc"},
                               {"-n", "2", "-f", "d-{p}.dat", "--json=r-{h}-{p}-100%.json",
                                "--trace", "t-{h}.csv", "--label=rack 7 \xc3\xbc"},
                               {"d-{p}.dat", "r-{h}-{p}-100%.json", "t-{h}.csv"},
                               "rack 7 \xc3\xbc"},
                      // The host's name is the system's: here one the test gave the program's own
                      // UTS namespace. Each worker's name is made from the filled-in one.
                      NamedRun{"a_host_named_by_the_test",
                               "node-7",
                               {"-n", "2", "--json=%h.json", "-j2", "--file=%h-%%.dat"},
                               {"-n", "2", "--json={h}.json", "-j2", "--file={h}-%.dat"},
                               {"node-7-%-1.dat", "node-7-%-2.dat", "node-7.json"},
                               nullptr},
                      NamedRun{"none",
                               std::nullopt,
                               {"-n", "1", "--json=r.json"},
                               {"-n", "1", "--json=r.json"},
                               {"r.json", "test.dat"},
                               nullptr}),
    support::CaseName());

// --merge fills in --json's placeholders as a run does.
TEST(NamedMergeTest, WritesTheDocumentUnderTheFilledInName) {
  if (support::program_is_emulated()) {
    GTEST_SKIP() << "an emulated program's process id is not the one started here";
  }
  ScratchDir dir;
  ScratchDir logs;
  {
    StressProcess run(run_as(std::nullopt, {"-n", "1", "--json=a.json"}, dir, logs));
    run.read_rest();
    ASSERT_EQ(run.wait_exit(), 0) << read_text(logs.file("err"));
  }
  StressProcess merge(
      run_as(std::nullopt, {"--merge", "a.json", "--json=m-%h-%p.json"}, dir, logs));
  const pid_t pid = merge.pid();
  merge.read_rest();
  ASSERT_EQ(merge.wait_exit(), 0) << read_text(logs.file("err"));
  const std::string merged = "m-" + this_host() + "-" + std::to_string(pid) + ".json";
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.json", merged, "test.dat"}));
  EXPECT_EQ(json::parse(read_text(dir.file(merged)))["cycles"], 1);
}

struct Refusal {
  const char* name;
  std::optional<std::string> host;  // the host's name the program runs under; none: the machine's
  std::vector<std::string> args;
  const char* problem;  // the one line, between the program's name and the pointer to --help
};

std::ostream& operator<<(std::ostream& out, const Refusal& c) {
  return out << c.name;
}

class NamedRefusalTest : public ::testing::TestWithParam<Refusal> {};

// `text` with "{d}" replaced by `dir`.
std::string in_dir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{d}"); at != std::string::npos; at = text.find("{d}", at)) {
    text.replace(at, 3, dir);
    at += dir.size();
  }
  return text;
}

// Refused as a wrong command line is: status 2, one line, and nothing made. A name that an
// empty host's name would make absolute is written "%h{d}/...": were it taken, its file would
// land in the run's directory, where the test looks, rather than at the root.
TEST_P(NamedRefusalTest, RefusesBeforeAnythingIsMade) {
  const Refusal& c = GetParam();
  if (c.host && !can_name_the_host()) GTEST_SKIP() << "needs root and unshare --uts";
  ScratchDir dir;
  ScratchDir logs;
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(in_dir(arg, dir.path()));
  StressProcess program(run_as(c.host, args, dir, logs));
  EXPECT_EQ(program.read_rest(), "");
  EXPECT_EQ(program.wait_exit(), 2);
  EXPECT_EQ(support::plain_lines(read_text(logs.file("err"))),
            "wipe_stress: " + in_dir(c.problem, dir.path()) + "; see 'wipe_stress --help'\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamedRefusalTest,
    ::testing::Values(
        Refusal{"an_unknown_placeholder",
                std::nullopt,
                {"-n", "1", "--json=r-%x.json"},
                "invalid placeholder '%x' in 'r-%x.json' (%h the host's name, %p the process id, "
                "%% a percent sign)"},
        Refusal{"a_percent_at_the_end",
                std::nullopt,
                {"-n", "1", "-f", "data%"},
                "invalid placeholder '%' in 'data%' (%h the host's name, %p the process id, %% a "
                "percent sign)"},
        Refusal{"a_label_with_a_control_character",
                std::nullopt,
                {"-n", "1", "--label=a\tb"},
                "invalid label 'a\\x09b' (no control characters: it is shown on one line)"},
        Refusal{"a_host_with_a_separator",
                "a/b",
                {"-n", "1", "--json=out-%h.json"},
                "option '--json' value 'out-%h.json' would become 'out-a/b.json': the host's name "
                "puts a directory separator into it"},
        Refusal{"a_host_that_goes_up",
                "..",
                {"-n", "1", "--trace=%h/t.csv"},
                "option '--trace' value '%h/t.csv' would become '../t.csv': the host's name puts "
                "a '..' path component into it"},
        Refusal{"a_host_with_a_control_character",
                "x\ty",
                {"-n", "1", "-f", "%h.dat"},
                "option '--file' value '%h.dat' would become 'x\\x09y.dat': the host's name "
                "puts a control character into it"},
        // In a merge too, and before any document is read.
        Refusal{"a_merge_under_a_host_that_goes_up",
                "..",
                {"--merge", "missing.json", "--json=%h"},
                "option '--json' value '%h' would become '..': the host's name puts a '..' path "
                "component into it"},
        // An empty host's name, as a UTS namespace may have, in every option that fills in.
        Refusal{"an_empty_host_that_makes_the_json_absolute",
                "",
                {"-n", "1", "--json=%h{d}/x.json"},
                "option '--json' value '%h{d}/x.json' would become '{d}/x.json': the host's name "
                "is empty, which makes the name absolute"},
        Refusal{"an_empty_host_that_makes_the_trace_absolute",
                "",
                {"-n", "1", "--trace=%h{d}/t.csv"},
                "option '--trace' value '%h{d}/t.csv' would become '{d}/t.csv': the host's name "
                "is empty, which makes the name absolute"},
        Refusal{"an_empty_host_that_leaves_the_data_file_dots",
                "",
                {"-n", "1", "-f", "%h.."},
                "option '--file' value '%h..' would become '..': the host's name is empty, which "
                "leaves a '..' path component in it"},
        Refusal{"a_merge_under_an_empty_host",
                "",
                {"--merge", "missing.json", "--json=%h{d}/m.json"},
                "option '--json' value '%h{d}/m.json' would become '{d}/m.json': the host's name "
                "is empty, which makes the name absolute"}),
    support::CaseName());

}  // namespace
