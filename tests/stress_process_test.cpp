// The real wipe_stress program, run in a scratch directory and stopped by the test.
#include "stress_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "mounts.h"
#include "test_support.h"

namespace {

using support::operator<<;  // prints a case as its name

using support::entries;
using support::read_file;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;
using support::tally;
using support::write_file;

constexpr unsigned char kOld = 0xA5;

// ---- Something is already under the name at the start. A name that can be removed is
// replaced by a new file, whatever it was; anything that cannot is never written through, and
// the run ends with "bad creat" alone, status 0, and the reason on standard error. Either way
// nothing elsewhere is touched.

enum class Outcome { kReplaced, kBadCreat };

struct Occupied {
  const char* name = "";
  Outcome outcome = Outcome::kBadCreat;
  // With kBadCreat, the system's words for why the create failed (a Windows program under
  // Wine has its own).
  const char* reason = "";
  bool needs_root = false;
  bool unprivileged = false;
  bool posix_only = false;   // a condition Windows has no counterpart for
  bool with_reader = false;  // test.dat is a FIFO that has a reader, which would accept a write
  // Puts something under test.dat in `dir`; `elsewhere` holds content to protect.
  std::function<bool(const std::string& dir, const std::string& elsewhere)> prepare = {};
  // Undoes what `prepare` did that would outlive the test (a mount).
  std::function<void(const std::string& dir)> cleanup = {};
};

class OccupiedNameTest : public ::testing::TestWithParam<Occupied> {};

TEST_P(OccupiedNameTest, IsReplacedOrEndsTheRunButNeverWrittenThrough) {
  const Occupied& o = GetParam();
  if (o.needs_root && !support::running_as_root()) GTEST_SKIP() << "needs root";
  if (o.posix_only && support::program_is_emulated()) GTEST_SKIP() << "no Windows counterpart";
  ScratchDir dir;
  ScratchDir outside;
  const std::string elsewhere = outside.file("elsewhere");
  write_file(elsewhere, 4096, kOld);
  const std::string data = dir.file("test.dat");
  if (!o.prepare(dir.path(), elsewhere)) GTEST_SKIP() << "cannot set up " << o.name << " here";
  const support::AtScopeExit cleanup([&] {
    if (o.cleanup) o.cleanup(dir.path());
  });

  // The reader proves that no write arrives.
  int reader = -1;
  if (o.with_reader) {
    reader = ::open(data.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }

  StressOptions options{
      .directory = dir.path(), .stderr_file = outside.file("err"), .unprivileged = o.unprivileged};
  if (o.unprivileged) {
    // The program must be reachable by the unprivileged user wherever the build lives.
    options.program = outside.file("wipe_stress");
    std::filesystem::copy_file(support::program_under_test(), options.program);
  }
  std::vector<std::string> outside_before = entries(outside.path());
  outside_before.push_back("err");
  std::sort(outside_before.begin(), outside_before.end());
  {
    StressProcess run(options);
    if (o.outcome == Outcome::kBadCreat) {
      EXPECT_EQ(run.read_rest(), "bad creat\n");
      EXPECT_EQ(run.wait_exit(), 0);
    } else {
      for (int cycle = 1; cycle <= 5; ++cycle) ASSERT_EQ(run.read_line(), tally(cycle, 0));
    }
  }
  // Why the run ended, and only that.
  const std::string err = support::plain_lines(read_text(outside.file("err")));
  if (o.outcome == Outcome::kReplaced) {
    EXPECT_EQ(err, "");
  } else if (support::program_is_emulated()) {
    EXPECT_TRUE(err.starts_with("wipe_stress: cannot create 'test.dat': ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(err, std::string("wipe_stress: cannot create 'test.dat': ") + o.reason + "\n");
  }

  // Nothing elsewhere was written, and nothing was created there through a link.
  EXPECT_EQ(read_file(elsewhere), std::vector<unsigned char>(4096, kOld));
  EXPECT_EQ(entries(outside.path()), outside_before);
  if (reader >= 0) {
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
    ::close(reader);
  }
}

std::string data_in(const std::string& dir) {
  return dir + "/test.dat";
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, OccupiedNameTest,
    ::testing::Values(
        Occupied{.name = "directory",
                 .reason = "Is a directory",
                 .prepare = [](auto& d, auto&) { return ::mkdir(data_in(d).c_str(), 0755) == 0; }},
        Occupied{.name = "unwritable_directory",
                 .reason = "Permission denied",
                 .unprivileged = true,
                 .posix_only = true,
                 .prepare = [](auto& d, auto&) { return ::chmod(d.c_str(), 0555) == 0; }},
        // Windows programs under Wine see a Unix symbolic link as the file it points to.
        Occupied{.name = "symlink_to_a_file",
                 .outcome = Outcome::kReplaced,
                 .posix_only = true,
                 .prepare = [](auto& d,
                               auto& e) { return ::symlink(e.c_str(), data_in(d).c_str()) == 0; }},
        // The link points at a name that must not come into being. Wine reports a dangling Unix
        // link as missing, yet cannot create over it: no Windows counterpart either.
        Occupied{.name = "dangling_symlink",
                 .outcome = Outcome::kReplaced,
                 .posix_only = true,
                 .prepare =
                     [](auto& d, auto& e) {
                       return ::symlink((e + ".new").c_str(), data_in(d).c_str()) == 0;
                     }},
        Occupied{
            .name = "hard_link",
            .outcome = Outcome::kReplaced,
            .prepare = [](auto& d, auto& e) { return ::link(e.c_str(), data_in(d).c_str()) == 0; }},
        Occupied{.name = "fifo",
                 .outcome = Outcome::kReplaced,
                 .posix_only = true,
                 .prepare = [](auto& d, auto&) { return ::mkfifo(data_in(d).c_str(), 0666) == 0; }},
        Occupied{.name = "fifo_with_a_reader",
                 .outcome = Outcome::kReplaced,
                 .posix_only = true,
                 .with_reader = true,
                 .prepare = [](auto& d, auto&) { return ::mkfifo(data_in(d).c_str(), 0666) == 0; }},
        Occupied{.name = "immutable_file",
                 .reason = "Operation not permitted",
                 .needs_root = true,
                 .prepare =
                     [](auto& d, auto&) {
                       write_file(data_in(d), 10, kOld);
                       return support::set_inode_flag(data_in(d), FS_IMMUTABLE_FL, true);
                     }},
        // The mounted file shows one link like any file of our own, and cannot be removed.
        Occupied{.name = "bind_mounted_file",
                 .reason = "Device or resource busy",
                 .needs_root = true,
                 .posix_only = true,
                 .prepare =
                     [](auto& d, auto& e) {
                       write_file(data_in(d), 0, 0);
                       return ::mount(e.c_str(), data_in(d).c_str(), nullptr, MS_BIND, nullptr) ==
                              0;
                     },
                 .cleanup = [](auto& d) { ::umount2(data_in(d).c_str(), MNT_DETACH); }}),
    support::CaseName());

// ---- A free directory: ok rises by one a cycle, bad stays 0.

TEST(StressProcessTest, OkRisesByOneEachCycle) {
  ScratchDir dir;
  StressProcess run({.directory = dir.path()});
  for (int cycle = 1; cycle <= 30; ++cycle) {
    ASSERT_EQ(run.read_line(), tally(cycle, 0));
  }
}

TEST(StressProcessTest, ALongerFileThatCannotBeRemovedIsEmptiedInPlace) {
  // No deletion of test.dat works in the first two cycles, so the first create must empty the
  // file where it is, and the wipe leaves it behind; the second cycle's create fails, so the
  // run ends right there with the first cycle's file to look at.
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  ScratchDir dir;
  const std::string data = dir.file("test.dat");
  write_file(data, 3'000'000, kOld);
  StressProcess run({.directory = dir.path(),
                     .env = {{"WIPE_SHIM_FAIL_UNLINK", "1,2"}, {"WIPE_SHIM_FAIL_CREATE", "2"}},
                     .fault_shim = true});
  // The name was never free for the re-create: the cycle is bad.
  EXPECT_EQ(run.read_rest(), tally(0, 1) + "\nbad creat\n");
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(read_file(data), std::vector<unsigned char>(1'000'000, 0x00));
}

// ---- Steps that fail in chosen cycles of an endless run, or on a full disk. Standard error
// says why the run ended, and tells of the first failed payload write and wipe, which the
// tally does not show, once each, while the tally goes on.

struct Script {
  const char* name = "";
  const char* failing_creates = "";     // cycles whose create fails
  const char* failing_recreates = "";   // cycles whose re-create fails
  const char* failing_payloads = "";    // cycles whose payload write fails
  const char* failing_unlinks = "";     // cycles whose every deletion fails
  bool full_disk = false;               // the directory is a tmpfs too small for the payload
  std::vector<std::string> lines = {};  // the output's first lines
  bool ends = false;  // the output is exactly `lines` and the program exits 0; else stopped
  std::vector<std::string> err = {};  // standard error, line by line, once the run has ended
};

class FailedCreateTest : public ::testing::TestWithParam<Script> {};

// Smaller than one payload of 1,000,000 bytes: every payload write fails, nothing else does.
constexpr char kFullDisk[] = "size=600k";

TEST_P(FailedCreateTest, CountsAndEndsAsExpected) {
  const Script& s = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  if (s.full_disk && !support::running_as_root()) GTEST_SKIP() << "needs root to mount";
  ScratchDir dir;
  ScratchDir logs;
  std::optional<support::KernelMount> tmpfs;
  if (s.full_disk) {
    tmpfs.emplace("tmpfs", dir.path(), "tmpfs", kFullDisk);
    ASSERT_TRUE(tmpfs->mounted()) << "mount exited with " << tmpfs->error();
  }
  {
    StressProcess run({.directory = dir.path(),
                       .env = {{"WIPE_SHIM_FAIL_CREATE", s.failing_creates},
                               {"WIPE_SHIM_FAIL_RECREATE", s.failing_recreates},
                               {"WIPE_SHIM_FAIL_PAYLOAD", s.failing_payloads},
                               {"WIPE_SHIM_FAIL_UNLINK", s.failing_unlinks}},
                       .stderr_file = logs.file("err"),
                       .fault_shim = true});
    for (const std::string& expected : s.lines) ASSERT_EQ(run.read_line(), expected);
    if (s.ends) {
      EXPECT_EQ(run.read_rest(), "");
      EXPECT_EQ(run.wait_exit(), 0);
    } else {
      // An endless run without options ends where a stop signal finds it, as it always has.
      run.stop(SIGTERM);
    }
  }
  EXPECT_EQ(support::lines_of(read_text(logs.file("err"))), s.err);
}

const std::string kCreateRefused = "wipe_stress: cannot create 'test.dat': Permission denied";

INSTANTIATE_TEST_SUITE_P(
    Scripts, FailedCreateTest,
    ::testing::Values(
        // The bad count is in the tally: nothing more to say while the run goes on.
        Script{.name = "failed_recreate_counts_bad_and_the_run_goes_on",
               .failing_recreates = "2",
               .lines = {tally(1, 0), tally(1, 1), tally(2, 1), tally(3, 1), tally(4, 1)}},
        Script{.name = "failed_create_ends_the_run",
               .failing_creates = "4",
               .lines = {tally(1, 0), tally(2, 0), tally(3, 0), "bad creat"},
               .ends = true,
               .err = {kCreateRefused}},
        Script{.name = "failed_recreate_then_failed_create",
               .failing_creates = "3",
               .failing_recreates = "2",
               .lines = {tally(1, 0), tally(1, 1), "bad creat"},
               .ends = true,
               .err = {"wipe_stress: 1 of 2 re-creates failed: Permission denied", kCreateRefused}},
        Script{.name = "first_create_fails",
               .failing_creates = "1",
               .lines = {"bad creat"},
               .ends = true,
               .err = {kCreateRefused}},
        Script{.name = "every_recreate_fails",
               .failing_recreates = "1,2,3",
               .lines = {tally(0, 1), tally(0, 2), tally(0, 3), tally(1, 3)}},
        // Every cycle still counts ok: only standard error tells of the writes, once.
        Script{.name = "failed_payload_writes_are_told_once",
               .failing_payloads = "2,3,4",
               .lines = {tally(1, 0), tally(2, 0), tally(3, 0), tally(4, 0), tally(5, 0)},
               .err = {"wipe_stress: cycle 2: payload write: No space left on device (the "
                       "first; -v shows every one)"}},
        // Told as it comes, and counted at the end that the failed create brings.
        Script{.name = "failed_payload_write_then_failed_create",
               .failing_creates = "4",
               .failing_payloads = "2",
               .lines = {tally(1, 0), tally(2, 0), tally(3, 0), "bad creat"},
               .ends = true,
               .err = {"wipe_stress: cycle 2: payload write: No space left on device (the "
                       "first; -v shows every one)",
                       "wipe_stress: 1 of 3 payload writes failed: No space left on device",
                       kCreateRefused}},
        Script{.name = "a_failed_wipe_is_told",
               .failing_unlinks = "2",
               .lines = {tally(1, 0), tally(1, 1), tally(2, 1), tally(3, 1)},
               .err = {"wipe_stress: cycle 2: wipe: Operation not permitted (the first; -v "
                       "shows every one)"}},
        Script{.name = "full_disk",
               .full_disk = true,
               .lines = {tally(1, 0), tally(2, 0), tally(3, 0), tally(4, 0), tally(5, 0)},
               .err = {"wipe_stress: cycle 1: payload write: No space left on device (the "
                       "first; -v shows every one)"}}),
    support::CaseName());

// ---- A reader of standard error that has gone changes neither how a run goes nor how it
// ends: its messages fail unseen, as they did when there were none.

struct GoneReaderCase {
  const char* name;
  std::vector<std::string> args;
  bool full_disk;  // the directory is a tmpfs too small for the payload
  int status;
};

class GoneErrorReaderTest : public ::testing::TestWithParam<GoneReaderCase> {};

TEST_P(GoneErrorReaderTest, LeavesTheStatusAsItWas) {
  const GoneReaderCase& c = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX pipes and signals";
  if (c.full_disk && !support::running_as_root()) GTEST_SKIP() << "needs root to mount";
  ScratchDir dir;
  ScratchDir scratch;
  std::optional<support::KernelMount> tmpfs;
  if (c.full_disk) {
    tmpfs.emplace("tmpfs", dir.path(), "tmpfs", kFullDisk);
    ASSERT_TRUE(tmpfs->mounted()) << "mount exited with " << tmpfs->error();
  } else {
    // A directory under the data file's name: the first create fails, and the run says why.
    ASSERT_EQ(::mkdir(dir.file("test.dat").c_str(), 0755), 0);
  }
  // Standard error is a pipe whose one reader is closed before the program starts; the
  // shell prints the program's status, 141 where SIGPIPE ended it.
  const std::string script =
      R"(mkfifo "$1/gone" && exec 4<>"$1/gone" 5>"$1/gone" && exec 4<&- && shift && )"
      R"("$@" 2>&5 >/dev/null; echo $?)";
  std::vector<std::string> args = {
      "-c", script, "sh", scratch.path(), support::program_under_test(), "-C", dir.path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.program = "/bin/bash", .args = args, .directory = scratch.path()});
  EXPECT_EQ(run.read_rest(), std::to_string(c.status) + "\n");
  EXPECT_EQ(run.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GoneErrorReaderTest,
    ::testing::Values(GoneReaderCase{"bounded_run_whose_payload_writes_fail", {"-n", "3"}, true, 1},
                      GoneReaderCase{"endless_run_that_ends_at_bad_creat", {}, false, 0}),
    support::CaseName());

// ---- Stopped by a signal: the log ends with a whole line and misses none.

class StopBySignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopBySignalTest, LogEndsWithACompleteLineAndHoldsEveryTally) {
  ScratchDir dir;
  ScratchDir logs;
  const std::string log = logs.file("out.log");
  StressProcess run({.directory = dir.path(), .stdout_file = log});
  // Stop it once a few dozen cycles are on record, as a person tailing the log would.
  const auto deadline = std::chrono::steady_clock::now() + support::kHangBound;
  const auto lines_so_far = [&] {
    const std::string text = read_text(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  while (lines_so_far() < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.stop(GetParam());

  const std::string text = support::plain_lines(read_text(log));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  std::string line;
  int expected_ok = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, tally(++expected_ok, 0));
  }
  EXPECT_GE(expected_ok, 40);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignalTest, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const auto& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

// ---- Windows: another program holds test.dat open, as scanners and indexers do.

TEST(StressProcessTest, FileHeldByAnotherProgramStopsTheRun) {
  const char* holder = std::getenv("WIPE_STRESS_HOLDER");
  if (!support::program_is_emulated() || holder == nullptr) {
    GTEST_SKIP() << "Windows only: set WIPE_STRESS_EMULATOR and WIPE_STRESS_HOLDER";
  }
  ScratchDir dir;
  StressProcess run({.directory = dir.path()});
  for (int cycle = 1; cycle <= 3; ++cycle) ASSERT_EQ(run.read_line(), tally(cycle, 0));

  // It opens test.dat for reading and shares nothing but reading: no writer, no deleter.
  StressProcess hold({.program = holder, .args = {"test.dat", "600000"}, .directory = dir.path()});
  ASSERT_EQ(hold.read_line(), "held");

  // Once it holds the file, the next create fails (the re-create first, if the holder came in
  // during a wipe): the run ends with "bad creat" after consistent tallies.
  std::vector<std::string> lines;
  std::istringstream rest(run.read_rest());
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "bad creat");
  EXPECT_EQ(run.wait_exit(), 0);
  int cycle = 3;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    int ok = -1;
    int bad = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "ok=%d bad=%d", &ok, &bad), 2) << lines[i];
    EXPECT_EQ(lines[i], tally(ok, bad));
    EXPECT_EQ(ok + bad, ++cycle) << lines[i];
  }
}

}  // namespace
