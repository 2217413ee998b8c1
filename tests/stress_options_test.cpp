// The real wipe_stress program's options: what each one does, how a wrong command line is
// refused, the exit statuses of a bounded run, the failure lines of --verbose and the summary
// of --stats. Run against the Windows build under Wine as well, where a case applies there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "case_name.h"
#include "cli/options.h"
#include "mounts.h"
#include "platform/unique_fd.h"
#include "run_summary.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using support::operator<<;  // prints a case as its name

using support::entries;
using support::lines_of;
using support::plain_lines;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;

// A tally line with its newline, as it stands in the program's output.
std::string tally(int ok, int bad) {
  return support::tally(static_cast<std::uint64_t>(ok), static_cast<std::uint64_t>(bad)) + "\n";
}

std::string tallies(int cycles) {
  std::string text;
  for (int cycle = 1; cycle <= cycles; ++cycle) text += tally(cycle, 0);
  return text;
}

// The help of the program under test: a Windows build's names Ctrl+C and Ctrl+Break.
std::string program_help() {
  return help_text(support::program_is_emulated());
}

// ---- One option at a time, and every way of getting the command line wrong.

// Where a case expects test.dat to come into being.
enum class Creates { kNothing, kHere, kThere };

struct OptionCase {
  const char* name = "";
  // In an argument, "@there" stands for a second scratch directory, "@missing" for a path in
  // it that does not exist, "@file" for a regular file there, "@locked" for a directory there
  // that no one may enter.
  std::vector<std::string> args = {};
  int status = 0;
  std::string out = {};  // the whole of standard output
  // How standard error starts; empty for nothing at all. A usage error is one line, ending
  // with the pointer to --help when it is about the command line itself.
  std::string err = {};
  Creates creates = Creates::kNothing;
  bool unprivileged = false;  // root enters any directory
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

// The argument with its placeholder, if any, replaced by the path it stands for.
std::string expand(std::string arg, const ScratchDir& there) {
  const std::pair<const char*, std::string> placeholders[] = {
      {"@there", there.path()},
      {"@missing", there.file("missing/deeper")},
      {"@file", there.file("file")},
      {"@locked", there.file("locked")},
  };
  for (const auto& [placeholder, path] : placeholders) {
    const std::size_t at = arg.find(placeholder);
    if (at != std::string::npos) return arg.replace(at, std::strlen(placeholder), path);
  }
  return arg;
}

TEST_P(OptionTest, DoesWhatItSaysAndTouchesNothingElse) {
  const OptionCase& c = GetParam();
  if (c.unprivileged && support::program_is_emulated()) GTEST_SKIP() << "POSIX permissions";
  ScratchDir here;   // the program's working directory
  ScratchDir there;  // the other directory, for -C
  ScratchDir logs;   // standard error, out of the way of both
  support::write_file(there.file("file"), 10, 0x5A);
  std::filesystem::create_directory(there.file("locked"));
  std::filesystem::permissions(there.file("locked"), std::filesystem::perms::none);
  const std::vector<std::string> there_before = entries(there.path());

  StressOptions options{.directory = here.path(), .stderr_file = logs.file("err")};
  for (const std::string& arg : c.args) options.args.push_back(expand(arg, there));
  if (c.unprivileged) {
    // The program must be reachable by the unprivileged user wherever the build lives.
    options.program = logs.file("wipe_stress");
    std::filesystem::copy_file(support::program_under_test(), options.program);
    options.unprivileged = true;
  }
  StressProcess run(options);
  EXPECT_EQ(run.read_rest(), c.out);
  EXPECT_EQ(run.wait_exit(), c.status);

  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  if (c.err.empty()) {
    EXPECT_EQ(err, "");
  }
  if (c.status == kUsageErrorStatus) {
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (c.err.find("directory") == std::string::npos) {
      EXPECT_TRUE(err.ends_with("; see 'wipe_stress --help'\n")) << err;
    }
  }
  const std::vector<std::string> just_the_file = {"test.dat"};
  EXPECT_EQ(entries(here.path()),
            c.creates == Creates::kHere ? just_the_file : std::vector<std::string>{});
  std::vector<std::string> there_after = there_before;
  if (c.creates == Creates::kThere) there_after.push_back("test.dat");
  std::sort(there_after.begin(), there_after.end());
  EXPECT_EQ(entries(there.path()), there_after);
  if (c.creates != Creates::kNothing) {
    EXPECT_EQ(
        std::filesystem::file_size((c.creates == Creates::kHere ? here : there).file("test.dat")),
        0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(
        OptionCase{.name = "help", .args = {"-h"}, .out = program_help()},
        OptionCase{.name = "long_help", .args = {"--help"}, .out = program_help()},
        OptionCase{.name = "help_wins_over_what_follows",
                   .args = {"--help", "-n", "3", "stray"},
                   .out = program_help()},
        OptionCase{.name = "version", .args = {"-V"}, .out = version_text()},
        OptionCase{.name = "long_version", .args = {"--version"}, .out = version_text()},
        OptionCase{
            .name = "cycles", .args = {"-n", "3"}, .out = tallies(3), .creates = Creates::kHere},
        OptionCase{.name = "long_cycles",
                   .args = {"--cycles=2"},
                   .out = tallies(2),
                   .creates = Creates::kHere},
        OptionCase{.name = "directory",
                   .args = {"-C", "@there", "-n", "2"},
                   .out = tallies(2),
                   .creates = Creates::kThere},
        OptionCase{.name = "long_directory",
                   .args = {"--directory=@there", "--cycles", "1"},
                   .out = tallies(1),
                   .creates = Creates::kThere},
        // Nothing fails in a free directory: standard error stays empty.
        OptionCase{.name = "verbose",
                   .args = {"-v", "-n", "3"},
                   .out = tallies(3),
                   .creates = Creates::kHere},
        // The summary goes to standard error; standard output is the tally alone.
        OptionCase{.name = "stats",
                   .args = {"--stats", "-n", "2"},
                   .out = tallies(2),
                   .err = "wipe_stress: summary\n",
                   .creates = Creates::kHere},
        OptionCase{.name = "unknown_option",
                   .args = {"-x"},
                   .status = 2,
                   .err = "wipe_stress: unknown option '-x'"},
        OptionCase{.name = "unknown_long_option",
                   .args = {"-n", "2", "--bogus"},
                   .status = 2,
                   .err = "wipe_stress: unknown option '--bogus'"},
        OptionCase{.name = "missing_value",
                   .args = {"-v", "--cycles"},
                   .status = 2,
                   .err = "wipe_stress: option '--cycles' needs a value"},
        OptionCase{.name = "zero_cycles",
                   .args = {"-n", "0"},
                   .status = 2,
                   .err = "wipe_stress: invalid number of cycles '0'"},
        OptionCase{.name = "malformed_cycles",
                   .args = {"-n", "12abc"},
                   .status = 2,
                   .err = "wipe_stress: invalid number of cycles '12abc'"},
        OptionCase{.name = "value_for_a_flag",
                   .args = {"--verbose=yes"},
                   .status = 2,
                   .err = "wipe_stress: option '--verbose' takes no value"},
        OptionCase{.name = "delete_as_the_platform_does",
                   .args = {"--delete=platform", "-n", "2"},
                   .out = tallies(2),
                   .creates = Creates::kHere},
        OptionCase{.name = "unknown_deletion",
                   .args = {"-n", "2", "--delete=unlink"},
                   .status = 2,
                   .err = "wipe_stress: invalid deletion 'unlink'"},
        // "-" would be standard output, which carries the tally: refused, and no file "-" made.
        OptionCase{.name = "json_to_standard_output",
                   .args = {"-n", "2", "--json=-"},
                   .status = 2,
                   .err = "wipe_stress: option '--json' cannot write to '-': standard output "
                          "carries the tally"},
        OptionCase{.name = "trace_to_standard_output",
                   .args = {"--trace", "-", "-n", "2"},
                   .status = 2,
                   .err = "wipe_stress: option '--trace' cannot write to '-': standard output "
                          "carries the tally"},
        OptionCase{.name = "stray_operand",
                   .args = {"-n", "2", "test.dat"},
                   .status = 2,
                   .err = "wipe_stress: unexpected argument 'test.dat'"},
        // The directory is entered before anything is created, so a bad one leaves no trace,
        // neither in the working directory nor on the way to it.
        OptionCase{.name = "missing_directory",
                   .args = {"-n", "2", "-C", "@missing"},
                   .status = 2,
                   .err = "wipe_stress: cannot work in directory '"},
        OptionCase{.name = "directory_that_is_a_file",
                   .args = {"-C", "@file"},
                   .status = 2,
                   .err = "wipe_stress: cannot work in directory '"},
        OptionCase{.name = "directory_that_cannot_be_entered",
                   .args = {"--directory", "@locked"},
                   .status = 2,
                   .err = "wipe_stress: cannot work in directory '",
                   .unprivileged = true}),
    support::CaseName());

// ---- Failures injected into chosen cycles of a bounded run, or a bounded run on a full disk
// or in a directory it may not write: the exit status, the tally, and standard error. A run
// that fails says why at its end, in one line for its cycles' steps and one for the create
// that ended it; with -v, after a line for each failure with the system's reason.

struct Injected {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  int cycles;
  std::string out;
  std::vector<std::string> err;
  int status;
  std::vector<std::pair<int, rlim_t>> limits = {};  // set in the program's process
  bool verbose = true;
  bool full_disk = false;   // the directory is a tmpfs too small for the payload
  bool unwritable = false;  // the directory is not writable for the ordinary user that runs
};

class InjectedFailureTest : public ::testing::TestWithParam<Injected> {};

TEST_P(InjectedFailureTest, EndsWithTheStatusAndReportsEachFailure) {
  const Injected& i = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  if (i.full_disk && !support::running_as_root()) GTEST_SKIP() << "needs root to mount";
  ScratchDir dir;
  ScratchDir logs;
  std::optional<support::KernelMount> tmpfs;
  if (i.full_disk) {
    tmpfs.emplace("tmpfs", dir.path(), "tmpfs", "size=600k");
    ASSERT_TRUE(tmpfs->mounted()) << "mount exited with " << tmpfs->error();
  }
  StressOptions options{.args = {"-n", std::to_string(i.cycles)},
                        .directory = dir.path(),
                        .env = i.env,
                        .stderr_file = logs.file("err"),
                        .fault_shim = !i.env.empty(),
                        .limits = i.limits};
  if (i.verbose) options.args.insert(options.args.begin(), "-v");
  if (i.unwritable) {
    std::filesystem::permissions(dir.path(),
                                 std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    // The program must be reachable by the unprivileged user wherever the build lives.
    options.program = logs.file("wipe_stress");
    std::filesystem::copy_file(support::program_under_test(), options.program);
    options.unprivileged = true;
  }
  StressProcess run(options);
  EXPECT_EQ(run.read_rest(), i.out);
  EXPECT_EQ(run.wait_exit(), i.status);
  EXPECT_EQ(lines_of(read_text(logs.file("err"))), i.err);
}

const std::string kCreateRefused = "wipe_stress: cannot create 'test.dat': Permission denied";

INSTANTIATE_TEST_SUITE_P(
    Failures, InjectedFailureTest,
    ::testing::Values(Injected{"recreate_fails",
                               {{"WIPE_SHIM_FAIL_RECREATE", "2"}},
                               3,
                               tally(1, 0) + tally(1, 1) + tally(2, 1),
                               {"wipe_stress: cycle 2: re-create: Permission denied",
                                "wipe_stress: 1 of 3 re-creates failed: Permission denied"},
                               1},
                      Injected{"the_last_recreate_fails",
                               {{"WIPE_SHIM_FAIL_RECREATE", "2"}},
                               2,
                               tally(1, 0) + tally(1, 1),
                               {"wipe_stress: cycle 2: re-create: Permission denied",
                                "wipe_stress: 1 of 2 re-creates failed: Permission denied"},
                               1},
                      // -v's line for the create is the last it prints: it is not said again.
                      Injected{"create_fails_before_the_limit",
                               {{"WIPE_SHIM_FAIL_CREATE", "3"}},
                               5,
                               tallies(2) + "bad creat\n",
                               {"wipe_stress: cycle 3: create: Permission denied"},
                               1},
                      Injected{"first_create_fails",
                               {{"WIPE_SHIM_FAIL_CREATE", "1"}},
                               1,
                               "bad creat\n",
                               {"wipe_stress: cycle 1: create: Permission denied"},
                               1},
                      // The limit comes first: the failing cycle is never reached.
                      Injected{"create_would_fail_after_the_limit",
                               {{"WIPE_SHIM_FAIL_CREATE", "4"}},
                               3,
                               tallies(3),
                               {},
                               0},
                      // The wipe cannot delete, so the name is still taken at the re-create.
                      Injected{"deletion_fails",
                               {{"WIPE_SHIM_FAIL_UNLINK", "2"}},
                               3,
                               tally(1, 0) + tally(1, 1) + tally(2, 1),
                               {"wipe_stress: cycle 2: wipe: Operation not permitted",
                                "wipe_stress: cycle 2: re-create: File exists",
                                "wipe_stress: 1 of 3 wipes failed: Operation not permitted; 1 of "
                                "3 re-creates failed too"},
                               1},
                      // A payload that could not be written is reported, and the cycle goes on:
                      // the wipe and the re-create are what is counted. A bounded run is judged
                      // on every step, so it fails.
                      Injected{"payload_write_fails",
                               {{"WIPE_SHIM_FAIL_PAYLOAD", "2"}},
                               3,
                               tallies(3),
                               {"wipe_stress: cycle 2: payload write: No space left on device",
                                "wipe_stress: 1 of 3 payload writes failed: No space left on "
                                "device"},
                               1},
                      // A file size limit below the payload's size: every payload write stops at
                      // the limit, and the shorter file is wiped and deleted as usual; the
                      // bounded run then fails on those writes.
                      Injected{"file_size_limit",
                               {},
                               3,
                               tallies(3),
                               {"wipe_stress: cycle 1: payload write: File too large",
                                "wipe_stress: cycle 2: payload write: File too large",
                                "wipe_stress: cycle 3: payload write: File too large",
                                "wipe_stress: 3 of 3 payload writes failed: File too large"},
                               1,
                               {{RLIMIT_FSIZE, 512'000}}},
                      // Without -v, the one line at the end: how many of which step failed,
                      // the first failure's reason first.
                      Injected{"deletion_and_recreates_fail_quietly",
                               {{"WIPE_SHIM_FAIL_UNLINK", "2"}, {"WIPE_SHIM_FAIL_RECREATE", "3"}},
                               3,
                               tally(1, 0) + tally(1, 1) + tally(1, 2),
                               {"wipe_stress: 1 of 3 wipes failed: Operation not permitted; 2 of "
                                "3 re-creates failed too"},
                               1,
                               {},
                               false},
                      Injected{"create_fails_quietly",
                               {{"WIPE_SHIM_FAIL_CREATE", "3"}},
                               5,
                               tallies(2) + "bad creat\n",
                               {kCreateRefused},
                               1,
                               {},
                               false},
                      // Every cycle counts ok, and only standard error tells why the run failed.
                      Injected{"full_disk",
                               {},
                               3,
                               tallies(3),
                               {"wipe_stress: 3 of 3 payload writes failed: No space left on "
                                "device"},
                               1,
                               {},
                               false,
                               true},
                      Injected{"unwritable_directory",
                               {},
                               3,
                               "bad creat\n",
                               {kCreateRefused},
                               1,
                               {},
                               false,
                               false,
                               true}),
    support::CaseName());

// ---- The --stats summary.

using support::count_of;
using support::expect_consistent;
using support::parse_summary;
using support::Summary;

struct StatsCase {
  const char* name = "";
  std::vector<std::pair<std::string, std::string>> env = {};  // for the fault shim
  std::vector<std::string> args = {};
  int status = 0;
  const char* ended_by = "";
  std::uint64_t ok = 0;
  std::uint64_t bad = 0;
  std::uint64_t payload_failures = 0;
  std::uint64_t wipe_failures = 0;
  // The failures table: (step, reason) -> count.
  std::map<std::pair<std::string, std::string>, std::uint64_t> failures = {};
};

class StatsTest : public ::testing::TestWithParam<StatsCase> {};

TEST_P(StatsTest, SummaryCountsWhatTheTallySays) {
  const StatsCase& c = GetParam();
  if (!c.env.empty() && support::program_is_emulated()) {
    GTEST_SKIP() << "the fault shim works on native programs";
  }
  ScratchDir dir;
  ScratchDir logs;
  std::vector<std::string> args = {"--stats"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args,
                     .directory = dir.path(),
                     .env = c.env,
                     .stderr_file = logs.file("err"),
                     .fault_shim = !c.env.empty()});
  const std::vector<std::string> out = lines_of(run.read_rest());
  EXPECT_EQ(run.wait_exit(), c.status);
  const Summary summary = parse_summary(plain_lines(read_text(logs.file("err"))));
  EXPECT_EQ(summary.facts.at("ended by"), c.ended_by);
  EXPECT_EQ(count_of(summary, "ok"), c.ok);
  EXPECT_EQ(count_of(summary, "bad"), c.bad);
  EXPECT_EQ(count_of(summary, "payload failures"), c.payload_failures);
  EXPECT_EQ(count_of(summary, "wipe failures"), c.wipe_failures);
  EXPECT_EQ(summary.failures, c.failures);
  // The last tally line agrees with the summary.
  const std::uint64_t cycles = c.ok + c.bad;
  if (cycles > 0) {
    const auto last_tally = std::find_if(out.rbegin(), out.rend(),
                                         [](const std::string& l) { return l != "bad creat"; });
    ASSERT_NE(last_tally, out.rend());
    EXPECT_EQ(*last_tally + "\n", tally(static_cast<int>(c.ok), static_cast<int>(c.bad)));
  }
  expect_consistent(summary);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StatsTest,
    ::testing::Values(
        StatsCase{
            .name = "cycle_limit", .args = {"-n", "200"}, .ended_by = "cycle limit", .ok = 200},
        StatsCase{.name = "bad_cycles_and_a_wipe_failure",
                  .env = {{"WIPE_SHIM_FAIL_RECREATE", "3,4"}, {"WIPE_SHIM_FAIL_UNLINK", "6"}},
                  .args = {"-n", "8"},
                  .status = 1,
                  .ended_by = "cycle limit",
                  .ok = 5,
                  .bad = 3,
                  .wipe_failures = 1,
                  .failures = {{{"wipe", "Operation not permitted (EPERM)"}, 1},
                               {{"re-create", "Permission denied (EACCES)"}, 2},
                               {{"re-create", "File exists (EEXIST)"}, 1}}},
        // A full disk under the payload: each cycle still counts ok, but the bounded run fails.
        StatsCase{.name = "payload_write_failures",
                  .env = {{"WIPE_SHIM_FAIL_PAYLOAD", "2,3"}},
                  .args = {"-n", "4"},
                  .status = 1,
                  .ended_by = "cycle limit",
                  .ok = 4,
                  .payload_failures = 2,
                  .failures = {{{"payload write", "No space left on device (ENOSPC)"}, 2}}},
        StatsCase{.name = "bad_creat",
                  .env = {{"WIPE_SHIM_FAIL_CREATE", "5"}},
                  .ended_by = "bad creat",
                  .ok = 4,
                  .failures = {{{"create", "Permission denied (EACCES)"}, 1}}},
        StatsCase{.name = "bad_creat_at_once",
                  .env = {{"WIPE_SHIM_FAIL_CREATE", "1"}},
                  .args = {"-n", "3"},
                  .status = 1,
                  .ended_by = "bad creat",
                  .failures = {{{"create", "Permission denied (EACCES)"}, 1}}}),
    support::CaseName());

// ---- SIGINT and SIGTERM: with --stats the run ends at a cycle boundary, prints its summary
// and ends by the signal; without it the signal ends the program as it always did.

struct Stop {
  int signal;
  bool stats;
  // A second stop signal, sent while the program waits on a full pipe: whichever kind it is,
  // it ends the program at once, by that signal.
  int then = 0;
};

std::ostream& operator<<(std::ostream& out, const Stop& s) {
  return out << sigabbrev_np(s.signal) << (s.then != 0 ? " then " : "")
             << (s.then != 0 ? sigabbrev_np(s.then) : "");
}

// The state letter of process `pid`'s main thread in /proc ('R', 'S', 'Z'...); '?' when it
// cannot be read.
char main_thread_state(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < text.size() ? text[end_of_name + 2]
                                                                           : '?';
}

// Whether process `pid` is found asleep (waiting, say, on a full pipe) at several looks in a
// row, before a hang would be suspected. Running cycles on tmpfs, it is hardly ever asleep.
bool asleep(pid_t pid) {
  int in_a_row = 0;
  const auto deadline = std::chrono::steady_clock::now() + support::kHangBound;
  while (in_a_row < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    in_a_row = main_thread_state(pid) == 'S' ? in_a_row + 1 : 0;
  }
  return in_a_row == 5;
}

class StopTest : public ::testing::TestWithParam<Stop> {};

// A console program that Ctrl+C ends exits with STATUS_CONTROL_C_EXIT (0xC000013A); Wine
// passes on its low byte as the exit status.
constexpr int kControlCExitUnderWine = 0x3A;

TEST_P(StopTest, EndsByTheSignalWithTheSummaryOnlyWhenAsked) {
  const Stop& s = GetParam();
  // Wine turns SIGINT into the console's Ctrl+C event; SIGTERM simply ends a Wine process, and
  // a second signal cannot be told from the first.
  if (support::program_is_emulated() && (s.signal != SIGINT || s.then != 0)) {
    GTEST_SKIP() << "Wine delivers no console event for " << sigabbrev_np(s.signal);
  }
  if (s.then != 0 && support::kThreadSanitizer && !support::program_is_emulated()) {
    GTEST_SKIP() << "ThreadSanitizer holds a signal back while the program waits in write() "
                    "on a full pipe";
  }
  ScratchDir dir(s.then != 0 && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  ScratchDir logs;
  StressProcess run({.args = s.stats ? std::vector<std::string>{"-s"} : std::vector<std::string>{},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err"),
                     .small_pipe = s.then != 0});
  if (s.then != 0) {
    // Nothing more is read: the program soon blocks on the full pipe, in the middle of a
    // cycle, and the first signal alone cannot end it there.
    ASSERT_TRUE(run.read_line().has_value());
    // However slow the build (ThreadSanitizer's takes seconds), the pipe fills first.
    ASSERT_TRUE(run.wait_for_full_pipe()) << "the program stopped writing";
    ASSERT_TRUE(asleep(run.pid())) << "the program never blocked on the pipe";
    run.send(s.signal);
    EXPECT_EQ(run.wait_signaled(std::chrono::milliseconds(300)), std::nullopt)
        << "the program was not waiting on the pipe";
    run.send(s.then);
    EXPECT_EQ(run.wait_signaled(), s.then);
    return;
  }
  std::vector<std::string> out;
  for (int cycle = 1; cycle <= 20; ++cycle) {
    const auto line = run.read_line();
    ASSERT_TRUE(line.has_value());
    out.push_back(*line);
  }
  run.send(s.signal);
  if (support::program_is_emulated() && !s.stats) {
    // Without a handler of the program's own, Wine ends it with a status of its choosing (0 in
    // Wine 8, where Windows gives STATUS_CONTROL_C_EXIT); only that it ended is ours. Its Ctrl+C
    // thread calls ExitProcess, which ends the main thread wherever it is. About once in a
    // thousand runs Wine 8 then deadlocks in its own NtTerminateProcess, on a lock that (it seems)
    // the ended thread held: the main thread is a zombie and the process never exits. That is
    // Wine's teardown failing after the program has ended, told apart from a program that went on
    // running, whose main thread is still alive.
    const std::optional<int> status = run.wait_exit();
    if (!status.has_value() && main_thread_state(run.pid()) == 'Z') {
      GTEST_SKIP() << "Wine ended the program's main thread and then hung in its own "
                      "ExitProcess";
    }
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(plain_lines(read_text(logs.file("err"))), "");
    return;
  }
  const std::string rest = run.read_rest();
  if (support::program_is_emulated()) {
    EXPECT_EQ(run.wait_exit(), kControlCExitUnderWine);
  } else {
    EXPECT_EQ(run.wait_signaled(), s.signal);
  }
  const std::string err = plain_lines(read_text(logs.file("err")));
  if (!s.stats) {
    EXPECT_EQ(err, "");
    return;
  }
  // Every cycle that started was finished and printed whole, and the summary counts them all.
  EXPECT_TRUE(rest.empty() || rest.back() == '\n') << rest;
  for (const std::string& line : lines_of(rest)) out.push_back(line);
  const Summary summary = parse_summary(err);
  EXPECT_EQ(summary.facts.at("ended by"), std::string("SIG") + sigabbrev_np(s.signal));
  EXPECT_EQ(count_of(summary, "cycles"), out.size());
  EXPECT_EQ(out.back() + "\n", tally(static_cast<int>(out.size()), 0));
  expect_consistent(summary);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(Stop{SIGINT, true}, Stop{SIGTERM, true},
                                           Stop{SIGINT, false}, Stop{SIGINT, true, SIGTERM},
                                           Stop{SIGTERM, true, SIGINT}, Stop{SIGINT, true, SIGINT},
                                           // A terminal or ssh session that closes.
                                           Stop{SIGHUP, true}, Stop{SIGHUP, true, SIGTERM}),
                         [](const auto& case_info) {
                           const Stop& s = case_info.param;
                           return std::string(sigabbrev_np(s.signal)) +
                                  (s.then != 0 ? std::string("_then_") + sigabbrev_np(s.then)
                                               : std::string()) +
                                  (s.stats ? "_with_stats" : "_without_stats");
                         });

// ---- A stop signal that comes while the results are written, once the cycles have ended:
// they are finished, and the program then ends by that signal, as by one that came during the
// run. A second one ends it at once, whichever came first.

// What waits on a FIFO that is read only once the signals have been sent.
enum class Waiting { kDocument, kSummary };

struct LateStop {
  int signal;
  Waiting waiting = Waiting::kDocument;
  bool in_the_run = false;  // the first signal ends the run, unbounded, rather than coming after
  int then = 0;             // a second, sent while the results still wait on their reader
};

std::ostream& operator<<(std::ostream& out, const LateStop& s) {
  return out << sigabbrev_np(s.signal) << (s.in_the_run ? " in the run, " : " while writing ")
             << (s.waiting == Waiting::kSummary ? "the summary" : "the document")
             << (s.then != 0 ? " then " : "") << (s.then != 0 ? sigabbrev_np(s.then) : "");
}

// Bytes waiting in the FIFO behind `reader`.
std::size_t unread(int reader) {
  int bytes = 0;
  return ::ioctl(reader, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

// Everything the FIFO behind `reader` (non-blocking) gives until its last writer closes it.
std::string drain(int reader) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + support::kHangBound;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got == 0) break;
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (errno == EAGAIN) {
      pollfd wait_for{reader, POLLIN, 0};
      (void)::poll(&wait_for, 1, 100);
    } else if (errno != EINTR) {
      break;
    }
  }
  return text;
}

class StopDuringTheResultsTest : public ::testing::TestWithParam<LateStop> {};

TEST_P(StopDuringTheResultsTest, EndsByTheSignalOnceTheResultsAreWritten) {
  const LateStop& s = GetParam();
  const bool summary = s.waiting == Waiting::kSummary;
  // A Windows program under Wine writes its standard error into the FIFO it is given, and
  // takes SIGINT as the console's Ctrl+C event; it opens no FIFO by name.
  if (support::program_is_emulated() && (!summary || s.signal != SIGINT || s.then != 0)) {
    GTEST_SKIP() << "Wine delivers only Ctrl+C, and a FIFO only as a standard stream";
  }
  if (s.then != 0 && support::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer holds a signal back while the program waits in write() "
                    "on a full FIFO";
  }
  ScratchDir dir;
  const std::string fifo = dir.file(summary ? "err" : "run.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there from the start, as the run requires, but reads nothing until the
  // signals are sent: the results, longer than the FIFO's one page, wait on it.
  constexpr std::size_t kPage = 4096;
  const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_GE(::fcntl(reader.get(), F_SETPIPE_SZ, static_cast<int>(kPage)), 0);
  std::vector<std::string> args = {"--size=0"};
  if (!s.in_the_run) args.insert(args.end(), {"-n", "200"});
  if (summary) {
    // A line for each worker makes the summary pages long.
    args.insert(args.end(), {"-s", "-j", "100"});
  } else {
    // The document lists every argument twice, as given and filled in: these make it pages
    // long.
    args.push_back("--json=" + fifo);
    args.insert(args.end(), 1000, "--size=0");
  }
  StressProcess run(
      {.args = args, .directory = dir.path(), .stderr_file = summary ? fifo : dir.file("err")});
  if (s.in_the_run) {
    ASSERT_TRUE(run.read_line().has_value());
    run.send(s.signal);
  }
  // Linux fills the page to its last byte; Wine writes the rest of a line only where it fits
  // whole. Either way what is left cannot go out until the FIFO is read.
  constexpr std::size_t kLongestLine = 256;
  const auto deadline = std::chrono::steady_clock::now() + support::kHangBound;
  while (unread(reader.get()) + kLongestLine < kPage &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(unread(reader.get()) + kLongestLine, kPage) << "the results never filled the FIFO";
  if (!support::program_is_emulated()) {
    ASSERT_TRUE(asleep(run.pid())) << "the program never waited on the FIFO";
  }
  if (!s.in_the_run) {
    run.send(s.signal);
    EXPECT_EQ(run.wait_signaled(std::chrono::milliseconds(300)), std::nullopt)
        << "the program did not wait for its reader";
  }
  if (s.then != 0) {
    run.send(s.then);
    EXPECT_EQ(run.wait_signaled(), s.then);
    return;
  }
  const std::string text = plain_lines(drain(reader.get()));
  if (support::program_is_emulated()) {
    EXPECT_EQ(run.wait_exit(), kControlCExitUnderWine);
  } else {
    EXPECT_EQ(run.wait_signaled(), s.signal);
  }
  const std::string ended_by =
      s.in_the_run ? std::string("SIG") + sigabbrev_np(s.signal) : std::string("cycle limit");
  if (summary) {
    const Summary written = parse_summary(text);
    EXPECT_EQ(written.facts.at("ended by"), ended_by);
    EXPECT_EQ(count_of(written, "cycles"), 200u);
    expect_consistent(written);
    return;
  }
  EXPECT_EQ(plain_lines(read_text(dir.file("err"))), "");
  ASSERT_TRUE(nlohmann::json::accept(text))
      << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  EXPECT_EQ(nlohmann::json::parse(text)["ended_by"], ended_by);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopDuringTheResultsTest,
    ::testing::Values(LateStop{SIGINT}, LateStop{SIGTERM}, LateStop{SIGINT, Waiting::kSummary},
                      LateStop{SIGTERM, Waiting::kSummary},
                      LateStop{SIGINT, Waiting::kDocument, false, SIGTERM},
                      LateStop{SIGTERM, Waiting::kDocument, true},
                      LateStop{SIGINT, Waiting::kDocument, true, SIGTERM}),
    [](const auto& case_info) {
      const LateStop& s = case_info.param;
      return std::string(sigabbrev_np(s.signal)) +
             (s.in_the_run ? "_in_the_run" : "_while_writing") +
             (s.waiting == Waiting::kSummary ? "_the_summary" : "_the_document") +
             (s.then != 0 ? std::string("_then_") + sigabbrev_np(s.then) : std::string());
    });

// ---- A stop signal ignored when the program starts stays ignored, as a shell expects of the
// jobs it starts: a script's `cmd &` ignores SIGINT, nohup ignores SIGHUP. The run goes on
// through it and ends by the next stop signal, which is not ignored.

class IgnoredStopTest : public ::testing::TestWithParam<int> {};

// Whether /proc/PID/status's mask named `field` ("SigIgn", "SigCgt") holds `signal`.
bool in_signal_mask(pid_t pid, const char* field, int signal) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string("\n") + field + ":\t";
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + key.size()), nullptr, 16);
  return ((mask >> (signal - 1)) & 1) != 0;
}

TEST_P(IgnoredStopTest, StaysIgnoredAndTheNextStopEndsTheRun) {
  const int ignored = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-s"},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err"),
                     .ignored_signals = {ignored}});
  // By the first line the handlers are in place.
  ASSERT_TRUE(run.read_line().has_value());
  EXPECT_TRUE(in_signal_mask(run.pid(), "SigIgn", ignored)) << sigabbrev_np(ignored);
  EXPECT_TRUE(in_signal_mask(run.pid(), "SigCgt", SIGTERM));
  // An ignored signal is dropped when it is sent. Were it caught, it would be taken before
  // SIGTERM, whose number is higher, and the run would end by it.
  run.send(ignored);
  run.send(SIGTERM);
  run.read_rest();
  EXPECT_EQ(run.wait_signaled(), SIGTERM);
  const Summary summary = parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("ended by"), "SIGTERM");
  expect_consistent(summary);
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredStopTest, ::testing::Values(SIGINT, SIGHUP),
                         [](const auto& case_info) {
                           return std::string(sigabbrev_np(case_info.param)) + "_ignored";
                         });

// ---- A directory named in a script outside the system's code page: on Windows the
// arguments are read in UTF-8 whatever the code page, so -C reaches it.

struct ScriptCase {
  const char* name;
  const char* directory;
};

class ScriptDirectoryTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptDirectoryTest, RunsThere) {
  const ScriptCase& c = GetParam();
  ScratchDir dir;
  const std::string there = dir.file(c.directory);
  std::filesystem::create_directory(there);
  // A Western system: under Wine the Unix side is UTF-8 and the Windows code page 1252,
  // which has neither Cyrillic nor CJK.
  StressProcess run({.args = {"-n", "2", "-C", c.directory},
                     .directory = dir.path(),
                     .env = {{"LC_ALL", "C.UTF-8"}}});
  EXPECT_EQ(run.read_rest(), tallies(2));
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(entries(there), std::vector<std::string>{"test.dat"});
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{c.directory});
}

INSTANTIATE_TEST_SUITE_P(Names, ScriptDirectoryTest,
                         ::testing::Values(ScriptCase{"cyrillic", "Каталог"},
                                           ScriptCase{"cjk", "目录テスト"}),
                         support::CaseName());

// ---- "/?" and "-?", which Windows users type first: the usage there, a usage error
// elsewhere.

TEST(StressOptionsTest, QuestionMarkGivesTheUsageOnWindowsOnly) {
  for (const char* ask : {"/?", "-?"}) {
    ScratchDir dir;
    ScratchDir logs;
    StressProcess run({.args = {ask}, .directory = dir.path(), .stderr_file = logs.file("err")});
    const std::string out = run.read_rest();
    if (support::program_is_emulated()) {
      EXPECT_EQ(out, program_help()) << ask;
      EXPECT_EQ(run.wait_exit(), 0) << ask;
    } else {
      EXPECT_EQ(out, "") << ask;
      EXPECT_EQ(run.wait_exit(), kUsageErrorStatus) << ask;
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << ask;
  }
}

// ---- Windows: another program holds test.dat open; --verbose tells which step failed and
// gives the system's message with its code.

TEST(StressOptionsTest, VerboseNamesTheHeldFileFailureOnWindows) {
  const char* holder = std::getenv("WIPE_STRESS_HOLDER");
  if (!support::program_is_emulated() || holder == nullptr) {
    GTEST_SKIP() << "Windows only: set WIPE_STRESS_EMULATOR and WIPE_STRESS_HOLDER";
  }
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"--verbose", "--cycles", "1000000"},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_EQ(run.read_line().value_or("") + "\n", tally(cycle, 0));
  }

  StressProcess hold({.program = holder, .args = {"test.dat", "600000"}, .directory = dir.path()});
  ASSERT_EQ(hold.read_line(), "held");

  // The run ends early at "bad creat": a bounded run that did not finish fails.
  const std::vector<std::string> out = lines_of(run.read_rest());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "bad creat");
  EXPECT_EQ(run.wait_exit(), 1);
  std::vector<std::string> err = lines_of(plain_lines(read_text(logs.file("err"))));
  ASSERT_FALSE(err.empty());
  // Where steps failed before the create that ended the run (the hold may catch a wipe or a
  // re-create first, or not), the run's last word counts them, after every line of -v's own.
  if (!err.back().starts_with("wipe_stress: cycle ")) {
    EXPECT_NE(err.back().find(" failed: "), std::string::npos) << err.back();
    err.pop_back();
  }
  ASSERT_FALSE(err.empty());
  // "wipe_stress: cycle N: STEP: MESSAGE (Windows error CODE)"
  struct Failure {
    unsigned long cycle = 0;
    std::string step;
  };
  const auto parse_failure = [](const std::string& line) -> std::optional<Failure> {
    constexpr std::string_view kPrefix = "wipe_stress: cycle ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    std::size_t after_number = 0;
    Failure failure;
    failure.cycle = std::stoul(line.substr(kPrefix.size()), &after_number);
    const std::string rest = line.substr(kPrefix.size() + after_number);
    const std::size_t step_end = rest.find(": ", 2);
    if (!rest.starts_with(": ") || step_end == std::string::npos) return std::nullopt;
    failure.step = rest.substr(2, step_end - 2);
    const std::size_t code = rest.rfind(" (Windows error ");
    if (code == std::string::npos || code <= step_end + 2 || !rest.ends_with(")")) {
      return std::nullopt;
    }
    return failure;
  };
  for (const std::string& line : err) {
    const auto failure = parse_failure(line);
    ASSERT_TRUE(failure.has_value()) << line;
    EXPECT_TRUE(failure->step == "create" || failure->step == "payload write" ||
                failure->step == "wipe" || failure->step == "re-create")
        << line;
  }
  // The last failure is the create that ended the run, in the cycle after the last tally.
  const auto last = parse_failure(err.back());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->step, "create");
  const std::size_t tallies_after_the_first_three = out.size() - 1;
  EXPECT_EQ(last->cycle, 3 + tallies_after_the_first_three + 1);
}

}  // namespace
