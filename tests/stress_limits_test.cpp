// What a run cannot have, against the real program: standard descriptors closed at its start, a
// data file's name too long for the directory, a data file another run is using, too few
// descriptors for the workers, too little address space. Each is refused or said, never a run
// that ends by an exception or a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "cli/options.h"
#include "report/run_document.h"
#include "report/run_stats.h"
#include "run_summary.h"
#include "stress_process.h"
#include "test_support.h"

#if defined(__linux__)
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#endif

namespace {

using support::operator<<;  // prints a case as its name

using namespace std::chrono_literals;
using support::entries;
using support::expect_one_cycle_a_line;
using support::lines_of;
using support::plain_lines;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;

// ---- Started without standard input, output or error: no file of the run takes the closed
// descriptor's number, so the tally and the messages never land in the JSON document, the
// trace or a data file. A closed standard output still fails the run as it always has.

struct ClosedCase {
  const char* name;
  bool stdin_closed;
  bool stdout_closed;
  bool stderr_closed;
  std::vector<std::string> args;  // besides -n and the results files
  int status;
  const char* ended_by;
};

class ClosedDescriptorTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptorTest, NoFileOfTheRunTakesItsPlace) {
  const ClosedCase& c = GetParam();
  if (support::program_is_emulated() && c.stdin_closed && c.stdout_closed && c.stderr_closed) {
    GTEST_SKIP() << "Wine starts no program without a single standard descriptor";
  }
  ScratchDir dir;
  ScratchDir logs;
  std::vector<std::string> args = {"-n", "400", "--json", logs.file("run.json"),
                                   "--trace=" + logs.file("trace.csv")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args,
                     .directory = dir.path(),
                     .stderr_file = c.stderr_closed ? std::string() : logs.file("err"),
                     .close_stdout = c.stdout_closed,
                     .close_stdin = c.stdin_closed,
                     .close_stderr = c.stderr_closed});
  const std::string out = run.read_rest(60s);
  const std::optional<int> status = run.wait_exit(60s);

  const std::string json_text = read_text(logs.file("run.json"));
  ASSERT_TRUE(nlohmann::json::accept(json_text)) << json_text.substr(0, 200);
  const nlohmann::json json = nlohmann::json::parse(json_text);
  // The trace's header, then one cycle's line after another: a worker's number first.
  const std::vector<std::string> trace = lines_of(read_text(logs.file("trace.csv")));
  ASSERT_FALSE(trace.empty());
  EXPECT_TRUE(trace[0].starts_with("worker,cycle,")) << trace[0];
  for (std::size_t i = 1; i < trace.size(); ++i) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(trace[i][0])) &&
                trace[i].find("ok=") == std::string::npos)
        << trace[i];
  }
  for (const std::string& name : entries(dir.path())) {
    EXPECT_EQ(std::filesystem::file_size(dir.file(name)), 0u) << name;
  }
  if (support::program_is_emulated()) return;  // Windows' runtime keeps 0 to 2 to itself
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(json["ended_by"], c.ended_by);
  if (c.stdout_closed && !c.stderr_closed) {
    EXPECT_EQ(read_text(logs.file("err")),
              "wipe_stress: cannot write the tally: Bad file descriptor\n");
  } else if (!c.stdout_closed) {
    EXPECT_EQ(lines_of(out).size(), 400u);
    expect_one_cycle_a_line(lines_of(out));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClosedDescriptorTest,
    ::testing::Values(
        ClosedCase{"no_standard_output", false, true, false, {}, 1, "output failure"},
        ClosedCase{"no_standard_output_with_workers",
                   false,
                   true,
                   false,
                   {"-j", "8"},
                   1,
                   "output failure"},
        ClosedCase{"no_standard_error", false, false, true, {"-s", "-v"}, 0, "cycle limit"},
        ClosedCase{"no_standard_input", true, false, false, {"-j", "2"}, 0, "cycle limit"},
        ClosedCase{"none_of_them", true, true, true, {"-s", "-j", "8"}, 1, "output failure"}),
    support::CaseName());

// ---- A data file's name longer than the directory takes can never be made: refused before
// the run, checking every worker's name, rather than ending at once with "bad creat".

struct NameLengthCase {
  const char* name;
  int beyond_the_limit;  // the name's length past the directory's limit, before -j adds to it
  const char* extension;
  std::vector<std::string> args;
  const char* refused;  // how standard error starts; nullptr when the run goes ahead
};

class NameLengthTest : public ::testing::TestWithParam<NameLengthCase> {};

TEST_P(NameLengthTest, RefusesANameTheDirectoryCannotTake) {
  const NameLengthCase& c = GetParam();
  ScratchDir dir;
  ScratchDir logs;
  // Windows takes 255 UTF-16 units in a name, whatever the Linux directory behind Wine takes.
  const long most =
      support::program_is_emulated() ? 255 : ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(most, 10);
  const std::string extension = c.extension;
  const std::string name =
      std::string(static_cast<std::size_t>(most + c.beyond_the_limit) - extension.size(), 'x') +
      extension;
  std::vector<std::string> args = {"-n", "12", "-f", name};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args, .directory = dir.path(), .stderr_file = logs.file("err")});
  const std::string out = run.read_rest();
  const std::string err = plain_lines(read_text(logs.file("err")));
  if (c.refused == nullptr) {
    EXPECT_EQ(run.wait_exit(), 0) << err;
    EXPECT_EQ(lines_of(out).size(), 12u);
    EXPECT_FALSE(entries(dir.path()).empty());
    return;
  }
  EXPECT_EQ(run.wait_exit(), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.rfind(c.refused, 0), 0u) << err;
  EXPECT_NE(err.find(": File name too long ("), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameLengthTest,
    ::testing::Values(
        NameLengthCase{"the_longest_name", 0, ".dat", {}, nullptr},
        NameLengthCase{
            "one_byte_too_long", 1, ".dat", {}, "wipe_stress: cannot use the file name '"},
        // "-10" makes the tenth worker's name three bytes longer, "-9" the ninth's two.
        NameLengthCase{"every_workers_name_fits", -2, ".dat", {"-j", "9"}, nullptr},
        NameLengthCase{"the_tenth_workers_name_is_too_long",
                       -2,
                       ".dat",
                       {"-j", "10"},
                       "wipe_stress: cannot use worker 10's file name '"},
        NameLengthCase{"a_workers_name_without_an_extension",
                       -1,
                       "",
                       {"-j", "2"},
                       "wipe_stress: cannot use worker 1's file name '"}),
    support::CaseName());

// ---- A data file that another run of the program is using in the same directory: two runs on
// one file would each count the other's deletions as their own failures. The second is
// refused with status 2 before it makes anything, naming the first's process id; runs on
// other names there (a folder shared by a fleet), runs in other directories and a run's own
// workers go on, and the first run never notices.

enum class Where { kSame, kAnotherPath, kAnother };

struct SharedCase {
  const char* name = "";
  std::vector<std::string> first = {};   // the first run's options; it runs until stopped
  std::vector<std::string> second = {};  // the second's, bounded
  Where where = Where::kSame;            // the second's directory
  const char* refused_for = nullptr;     // the name the second is refused for; nullptr: it runs
  std::size_t cycles = 0;                // the cycles of a second that runs
  bool first_killed = false;             // the first is killed (SIGKILL) before the second starts
  bool unprivileged = false;             // the second runs as an ordinary user
  bool posix_only = false;
  // The first runs in a pid namespace of its own, as in a container: its process id there is
  // not its id here, and the message must not give it for one.
  bool first_in_a_pid_namespace = false;
  // The second cannot see that the first's process works in the directory (another user's,
  // another namespace's): the message names no process.
  bool holder_unseen = false;
};

class SharedDirectoryTest : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedDirectoryTest, ASecondRunOnTheSameFileIsRefusedAndNothingElse) {
  const SharedCase& c = GetParam();
  if (c.posix_only && support::program_is_emulated()) GTEST_SKIP() << "POSIX only";
  if (c.first_in_a_pid_namespace && !support::running_as_root()) {
    GTEST_SKIP() << "needs root for a pid namespace";
  }
  ScratchDir dir;
  ScratchDir there;
  ScratchDir logs;
  // The first prints a tally line at each interval, so that it never waits on a full pipe
  // while the second runs beside it, and its final tally when it is stopped.
  std::vector<std::string> first_args = {"-i", "20ms"};
  first_args.insert(first_args.end(), c.first.begin(), c.first.end());
  StressOptions first_options{.args = first_args, .directory = dir.path()};
  if (c.first_in_a_pid_namespace) {
    first_options.program = "/usr/bin/unshare";
    first_options.args = {"--pid", "--fork", "--kill-child=SIGTERM", support::program_under_test()};
    first_options.args.insert(first_options.args.end(), first_args.begin(), first_args.end());
  }
  std::optional<StressProcess> first(std::in_place, first_options);
  // Its first line: the run has claimed its names and is cycling.
  ASSERT_TRUE(first->read_line().has_value());
  const pid_t first_pid = first->pid();
  if (c.first_killed) first.reset();

  std::string second_dir = dir.path();
  if (c.where == Where::kAnother) second_dir = there.path();
  if (c.where == Where::kAnotherPath) {
    second_dir = logs.file("link");
    std::filesystem::create_directory_symlink(dir.path(), second_dir);
  }
  // A results file in the second's own directory, which a refused run must not make.
  StressOptions second{.args = c.second,
                       .directory = second_dir,
                       .stderr_file = logs.file("err"),
                       .unprivileged = c.unprivileged};
  second.args.push_back("--json=second.json");
  if (c.unprivileged) {
    // The program must be reachable by the unprivileged user wherever the build lives.
    second.program = logs.file("wipe_stress");
    std::filesystem::copy_file(support::program_under_test(), second.program);
  }
  std::vector<std::string> lines;
  std::optional<int> status;
  {
    StressProcess run(second);
    lines = lines_of(run.read_rest());
    status = run.wait_exit();
  }
  const std::string err = plain_lines(read_text(logs.file("err")));
  if (c.refused_for != nullptr) {
    EXPECT_EQ(status, 2);
    EXPECT_EQ(lines, std::vector<std::string>{});
    const std::string whose = support::program_is_emulated() || c.holder_unseen
                                  ? "another run of wipe_stress"
                                  : "another run (process " + std::to_string(first_pid) + ")";
    EXPECT_EQ(err, "wipe_stress: " + whose + " is using '" + c.refused_for +
                       "' in this directory; give each run a directory (-C) or a file name "
                       "(-f) of its own\n");
    const std::vector<std::string> left = entries(dir.path());
    EXPECT_EQ(std::count(left.begin(), left.end(), "second.json"), 0) << "a refused run made it";
  } else {
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(lines.size(), c.cycles);
    expect_one_cycle_a_line(lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), support::tally(c.cycles, 0));
    }
  }
  if (!first) return;
  // The first went on as if alone: every cycle ok, to its final tally. unshare ignores
  // SIGTERM while it waits for its child; killed, it has the child sent SIGTERM.
  first->stop(c.first_in_a_pid_namespace ? SIGKILL : SIGTERM);
  std::vector<std::string> first_lines = lines_of(first->read_rest());
  ASSERT_FALSE(first_lines.empty());
  const std::optional<support::Tally> last = support::parse_tally(first_lines.back());
  ASSERT_TRUE(last.has_value()) << first_lines.back();
  EXPECT_EQ(last->bad, 0u) << first_lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SharedDirectoryTest,
    ::testing::Values(
        SharedCase{.name = "same_file", .second = {"-n", "3"}, .refused_for = "test.dat"},
        SharedCase{.name = "same_file_by_another_path",
                   .second = {"-n", "3"},
                   .where = Where::kAnotherPath,
                   .refused_for = "test.dat",
                   .posix_only = true},
        SharedCase{.name = "same_file_as_another_user",
                   .second = {"-n", "3"},
                   .refused_for = "test.dat",
                   .unprivileged = true,
                   .posix_only = true,
                   .holder_unseen = true},
        // Each worker's name is claimed, and a run's own workers do not refuse each other.
        SharedCase{.name = "a_workers_file",
                   .first = {"-j", "4"},
                   .second = {"-f", "test-3.dat", "-n", "3"},
                   .refused_for = "test-3.dat"},
        SharedCase{.name = "another_file_in_the_same_directory",
                   .second = {"-f", "other.dat", "-n", "300"},
                   .cycles = 300},
        SharedCase{.name = "another_directory",
                   .second = {"-n", "300"},
                   .where = Where::kAnother,
                   .cycles = 300},
        SharedCase{.name = "workers_beside_workers",
                   .first = {"-j", "4"},
                   .second = {"-j", "4", "-n", "300"},
                   .where = Where::kAnother,
                   .cycles = 300},
        SharedCase{.name = "same_file_from_another_pid_namespace",
                   .second = {"-n", "3"},
                   .refused_for = "test.dat",
                   .posix_only = true,
                   .first_in_a_pid_namespace = true,
                   .holder_unseen = true},
        // The claim ends with the process, however it ends.
        SharedCase{.name = "after_the_first_was_killed",
                   .second = {"-n", "3"},
                   .cycles = 3,
                   .first_killed = true}),
    support::CaseName());

// ---- A descriptor limit (ulimit -n) too small for the workers: refused before the run,
// naming what it needs, rather than counting each EMFILE as a bad cycle. At exactly what it
// names, the run goes through clean: the count is not short.

TEST(DescriptorLimitTest, RefusesTooFewAndRunsCleanWithWhatItNames) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX resource limits";
  const auto run_with = [](rlim_t limit, const std::vector<std::string>& more, std::string& err,
                           std::string& out) {
    ScratchDir dir;
    ScratchDir logs;
    std::vector<std::string> args = {"-j",
                                     "8",
                                     "-n",
                                     "800",
                                     "-s",
                                     "--json",
                                     logs.file("run.json"),
                                     "--trace",
                                     logs.file("trace.csv")};
    args.insert(args.end(), more.begin(), more.end());
    StressProcess run({.args = args,
                       .directory = dir.path(),
                       .stderr_file = logs.file("err"),
                       .limits = {{RLIMIT_NOFILE, limit}}});
    out = run.read_rest(120s);
    const std::optional<int> status = run.wait_exit(120s);
    err = read_text(logs.file("err"));
    if (status == 2) {
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
      EXPECT_EQ(entries(logs.path()), std::vector<std::string>{"err"});
    }
    return status;
  };
  std::string err;
  std::string out;
  ASSERT_EQ(run_with(12, {}, err, out), 2) << err;
  const std::string prefix = "wipe_stress: -j 8 needs ";
  const std::string suffix = " file descriptors, but the limit (ulimit -n) is 12\n";
  ASSERT_TRUE(err.starts_with(prefix) && err.ends_with(suffix)) << err;
  const rlim_t needed = std::stoul(err.substr(prefix.size()));
  // Three standard descriptors, two results files, two for each of eight workers.
  EXPECT_GE(needed, 21u);

  EXPECT_EQ(run_with(needed - 1, {}, err, out), 2) << err;
  EXPECT_EQ(run_with(needed, {}, err, out), 0) << err;
  EXPECT_EQ(lines_of(out).size(), 800u);
  expect_one_cycle_a_line(lines_of(out));
  const support::Summary summary = support::parse_summary(err);
  EXPECT_EQ(support::count_of(summary, "bad"), 0u);
  EXPECT_EQ(support::count_of(summary, "wipe failures"), 0u);
}

// ---- Resource limits: a run that cannot have what it needs says so and ends, never by an
// exception or a signal.

#if defined(WIPE_STRESS_UNSANITIZED_EXE)
// 40 MiB of address space: room for the program and its statistics, not for 256 workers'
// threads' stacks.
constexpr rlim_t kAddressSpace = 40 << 20;

struct LimitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* err;  // how standard error starts; empty for nothing
  bool touches;     // the run creates its file, or finds the document made for it
  // When not 0: "doc.json" made in the run's directory first, a merge of this many runs.
  std::uint64_t document_runs = 0;
  rlim_t address_space = kAddressSpace;
};

// A merged document of `runs` runs as a fleet's merge has them, each with its own run_id,
// host, arguments (long paths) and summary: its size mostly the runs' words, which the
// reader holds once as text, once as values and once as the runs it reads.
std::string fleet_document(std::uint64_t runs) {
  LatencyHistogram histogram;
  histogram.add_bucket(LatencyHistogram::bucket_upper(200'000), 1000 * runs);
  histogram.set_extremes(LatencyHistogram::bucket_upper(200'000),
                         LatencyHistogram::bucket_upper(200'000), 2.0e8L * 1000 * runs);
  RunContent content;
  content.ended_by = "merged";
  content.cycles = content.ok = 1000 * runs;
  content.started_utc = "2026-12-15T00:00:00.000000Z";
  for (std::uint64_t run = 0; run < runs; ++run) {
    const std::string host = "node-" + std::to_string(run);
    const std::string dir = "/srv/scratch/storage-qualification/wipe-stress/campaign-" +
                            std::string(120, 'c') + "/" + host + "/work";
    RunSource& source = content.sources.emplace_back();
    source.file = "/srv/results/wipe-stress/" + std::string(100, 'r') + "/" + host + ".json";
    source.run_id = std::string(24, 'f') + std::to_string(10'000'000 + run);
    source.version = "1.0.0";
    source.arguments = std::vector<std::string>{"-C",
                                                dir,
                                                "-n",
                                                "1000",
                                                "--json=" + source.file,
                                                "--label=" + host + std::string(200, 'l')};
    source.expanded_arguments = source.arguments;
    source.label = host + std::string(200, 'l');
    source.platform = {.system = "Linux",
                       .release = "6.1.0-28-amd64",
                       .machine = "x86_64",
                       .file_system = "ext4",
                       .host = host,
                       .delete_semantics = "posix",
                       .delete_fallbacks = 0};
    source.started_utc = content.started_utc;
    source.elapsed_s = 1;
    source.ended_by = "cycle limit";
    source.cycles = source.ok = 1000;
    source.summary = RunSummary{0, 0, {}};
    for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
      source.summary->latency.push_back({step, 1000, 200, 200});
    }
    content.workers.push_back({.cycles = 1000, .ok = 1000, .bad = 0, .source = run + 1});
  }
  for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    content.latency.push_back({step, &histogram, std::nullopt});
  }
  return write_run_document(content);
}

class AddressSpaceTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AddressSpaceTest, RefusesWhatDoesNotFitWithOneLine) {
  const LimitCase& c = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX resource limits";
  // Named at configure time, it may be another build's: a missing one is said as such, not
  // as the exec's failure.
  ASSERT_TRUE(std::filesystem::exists(WIPE_STRESS_UNSANITIZED_EXE))
      << "no unsanitized program at " << WIPE_STRESS_UNSANITIZED_EXE;
  ScratchDir dir;
  ScratchDir logs;
  if (c.document_runs != 0) {
    std::ofstream(dir.file("doc.json"), std::ios::binary) << fleet_document(c.document_runs);
  }
  const std::string err = logs.file("err");
  const int status = support::run_in_child(
      [&] {
        if (::chdir(dir.path().c_str()) != 0) return 126;
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out_fd = ::open("/dev/null", O_WRONLY);
        if (err_fd < 0 || out_fd < 0 || ::dup2(err_fd, 2) < 0 || ::dup2(out_fd, 1) < 0) return 126;
        std::vector<char*> argv{const_cast<char*>(WIPE_STRESS_UNSANITIZED_EXE)};
        for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // The limit comes last: this child is still the test program, whose sanitizer runtime
        // needs more room than the limit leaves for anything but the exec.
        const rlimit limit{c.address_space, c.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 126;
        ::execv(argv[0], argv.data());
        return 127;
      },
      false);
  EXPECT_EQ(status, c.status) << read_text(err);
  const std::string said = read_text(err);
  EXPECT_EQ(said.rfind(c.err, 0), 0u) << said;
  if (c.status != 0) {
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  EXPECT_EQ(!entries(dir.path()).empty(), c.touches);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AddressSpaceTest,
    ::testing::Values(
        LimitCase{
            "one_worker_with_statistics_fits", {"-n", "3", "-s"}, 0, "wipe_stress: summary", true},
        // The statistics are the run's, whatever the number of workers: here it is the
        // workers' stacks that do not fit, and nothing has been touched when that is found.
        LimitCase{"statistics_with_workers_that_cannot_start",
                  {"-n", "3", "-s", "-j", "256"},
                  1,
                  "wipe_stress: cannot start the workers: ",
                  false},
        // The workers wait until all have started, so none has touched a file.
        LimitCase{"workers_that_cannot_start",
                  {"-n", "300", "-j", "256"},
                  1,
                  "wipe_stress: cannot start the workers: ",
                  false},
        // A document of a 12,000-run merge (33 MiB) read twice and compared in 165 MiB, five
        // times its size: the text, its values and the runs read from it (doc/json.md).
        LimitCase{"a_large_merged_document_read_twice_in_five_times_its_size",
                  {"--compare", "doc.json", "doc.json"},
                  0,
                  "",
                  true,
                  12'000,
                  rlim_t{165} << 20}),
    support::CaseName());
#endif

}  // namespace
