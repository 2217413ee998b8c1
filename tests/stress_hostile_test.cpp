// The real program beside hostile neighbours: processes that race it for the name, directories
// that refuse deletion, outputs that block or break, a process that appends during the wipe,
// and a scanner in the kernel's path that holds or denies opens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "case_name.h"
#include "platform/unique_fd.h"
#include "races.h"
#include "run_summary.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using support::operator<<;  // prints a case as its name

using namespace std::chrono_literals;
using support::lines_of;
using support::read_file;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;
using support::tally;
using support::write_file;

struct Tally {
  std::uint64_t ok = 0;
  std::uint64_t bad = 0;
};

// The counts of a tally line, or nullopt for anything else.
std::optional<Tally> parse_tally(const std::string& line) {
  Tally t;
  int end = 0;
  if (std::sscanf(line.c_str(), "ok=%" SCNu64 " bad=%" SCNu64 "%n", &t.ok, &t.bad, &end) != 2 ||
      static_cast<std::size_t>(end) != line.size() || line != tally(t.ok, t.bad)) {
    return std::nullopt;
  }
  return t;
}

// Every line is a tally, the first `ok=1 bad=0`, each one cycle on from the one before, all ok.
void expect_consecutive_ok_lines(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], tally(i + 1, 0)) << "line " << i + 1;
  }
}

// ---- Racing processes: the neighbour's file never loses a byte to the program.

class ProgramRaceTest : public support::RaceTest {};

TEST_P(ProgramRaceTest, NeverWritesTheNeighboursFile) {
  const std::string log = outside_->file("out.log");
  {
    StressProcess run({.directory = dir_->path(), .stdout_file = log});
    const auto neighbours = start_neighbours(4);
    // The race goes on for a while past the first cycle on record, however long the program
    // takes to start: under emulation its start alone takes seconds.
    const auto deadline = std::chrono::steady_clock::now() + support::kHangBound;
    while (read_text(log).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.stop(SIGKILL);
  }
  EXPECT_FALSE(read_text(log).empty()) << "the program never got through a cycle";
  expect_precious_intact();
}

INSTANTIATE_TEST_SUITE_P(Races, ProgramRaceTest, support::race_cases(), support::race_case_name);

// ---- A neighbour renames each cycle's file out of the run directory as fast as it can. A file
// it takes before the wipe looks is never wiped, and one it takes during the wipe cannot be
// deleted: either way the cycle's wipe failed, and --verbose and --stats say so for every file
// left behind. The re-create still finds the name free, so every cycle counts ok.

TEST(RenamedAwayTest, EveryFileLeftBehindIsReportedAsAFailedWipe) {
  if (support::program_is_emulated()) GTEST_SKIP() << "a POSIX neighbour of a native program";
  // On tmpfs, where cycles are fast; the neighbour's directory beside the run's.
  const std::string parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
  ScratchDir dir(parent);
  ScratchDir away(parent);
  ScratchDir logs;
  constexpr int kCycles = 2000;
  std::string out;
  std::optional<int> status;
  {
    support::Racer neighbour([from = dir.file("test.dat"), to = away.path(), taken = 0]() mutable {
      if (::rename(from.c_str(), (to + "/" + std::to_string(taken)).c_str()) == 0) ++taken;
    });
    StressProcess run({.args = {"-v", "-s", "-n", std::to_string(kCycles)},
                       .directory = dir.path(),
                       .stderr_file = logs.file("err")});
    out = run.read_rest();
    status = run.wait_exit();
  }
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), tally(kCycles, 0));

  std::size_t left_behind = 0;
  for (const auto& entry : std::filesystem::directory_iterator(away.path())) {
    if (entry.file_size() == 1'000'000) ++left_behind;
  }
  std::size_t reported = 0;
  std::uint64_t counted = 0;
  for (const std::string& line : lines_of(read_text(logs.file("err")))) {
    if (line.find(": wipe: ") != std::string::npos) ++reported;
    if (line.starts_with("wipe failures")) counted = std::stoull(line.substr(13));
  }
  EXPECT_GE(reported, left_behind) << "files left unreported";
  EXPECT_EQ(counted, reported);
  // A bounded run in which a wipe failed has failed.
  EXPECT_EQ(status, reported > 0 ? 1 : 0);
}

// ---- Deletion becomes impossible mid-run: ok stops counting, bad takes over.

class UndeletableDirectoryTest : public ::testing::TestWithParam<int> {};

TEST_P(UndeletableDirectoryTest, OkStopsRisingOnceNothingCanBeDeleted) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root for inode flags";
  ScratchDir scratch;
  const std::string run_dir = scratch.file("run");
  ASSERT_EQ(::mkdir(run_dir.c_str(), 0777), 0);
  StressProcess run({.directory = run_dir});
  for (std::uint64_t cycle = 1; cycle <= 5; ++cycle) ASSERT_EQ(run.read_line(), tally(cycle, 0));
  if (!support::set_inode_flag(run_dir, GetParam(), true)) {
    GTEST_SKIP() << "the file system does not take the flag";
  }

  // Lines already on their way still count up; from the first bad cycle on, nothing may be
  // counted ok again. The run goes on counting bad, or ends with "bad creat" if the flag came
  // while the name was free.
  // Bounded by lines, not by time: the pipe holds a few thousand that were on their way.
  std::optional<Tally> first_bad;
  int bad_lines = 0;
  for (int lines = 0; bad_lines < 10; ++lines) {
    const std::optional<std::string> line = run.read_line();
    ASSERT_TRUE(line.has_value() && lines < 100'000) << "no run of bad cycles came";
    if (*line == "bad creat") {
      EXPECT_EQ(run.read_rest(), "");
      EXPECT_EQ(run.wait_exit(), 0);
      break;
    }
    const std::optional<Tally> t = parse_tally(*line);
    ASSERT_TRUE(t.has_value()) << *line;
    if (!first_bad && t->bad > 0) first_bad = t;
    if (first_bad) {
      ++bad_lines;
      EXPECT_EQ(t->ok, first_bad->ok) << *line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, UndeletableDirectoryTest,
                         ::testing::Values(FS_IMMUTABLE_FL, FS_APPEND_FL),
                         [](const auto& case_info) {
                           return std::string(case_info.param == FS_IMMUTABLE_FL ? "immutable"
                                                                                 : "append_only");
                         });

// ---- A sticky directory where another user owns test.dat: it can be emptied and wiped, but
// never deleted, so no cycle may count ok.

TEST(StickyDirectoryTest, AnotherUsersFileIsEmptiedButNoCycleCountsOk) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root to play two users";
  if (support::program_is_emulated()) GTEST_SKIP() << "no Windows counterpart";
  ScratchDir scratch;
  const std::string sticky = scratch.file("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string data = sticky + "/test.dat";
  write_file(data, 5000, 0xA5);  // root's
  ASSERT_EQ(::chmod(data.c_str(), 0666), 0);

  ScratchDir outside;
  const std::string program = outside.file("wipe_stress");
  std::filesystem::copy_file(support::program_under_test(), program);
  StressProcess run({.program = program, .directory = sticky, .unprivileged = true});
  for (std::uint64_t cycle = 1; cycle <= 3; ++cycle) ASSERT_EQ(run.read_line(), tally(0, cycle));
  run.stop(SIGKILL);
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the file was replaced, not kept";
}

// ---- Another user plants links in a sticky directory that everyone may write. A results file
// whose name reaches one, directly, through a link of our own or through a directory on the
// way, is refused, whether the link was there when the program started or came during the
// run; nothing is written where the link leads, and no file is left there.

struct PlantedLinkCase {
  const char* name;
  // "@mine" stands for our own link to the planted name, "@planted" for that name, "@sticky"
  // for the sticky directory, "@doc" for a run's document made beforehand.
  std::vector<std::string> args;
  int status;
  const char* err;              // all of standard error
  bool during_the_run = false;  // planted once the run is under way, not before it starts
};

class PlantedLinkTest : public ::testing::TestWithParam<PlantedLinkCase> {};

TEST_P(PlantedLinkTest, IsRefusedAndNothingIsWrittenWhereItLeads) {
  const PlantedLinkCase& c = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "plants links as another user";
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX links and owners";
  ScratchDir dir;
  ScratchDir scratch;
  ScratchDir victims;
  const std::string sticky = scratch.file("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string mine = scratch.file("mine.json");
  ASSERT_EQ(::symlink("sticky/planted", mine.c_str()), 0);
  const std::string victim = victims.file("victim");
  write_file(victim, 100, 'p');
  const std::string doc = scratch.file("doc.json");
  const auto expand = [&](std::string text) {
    for (const auto& [word, value] :
         {std::pair{"@mine", mine}, std::pair{"@planted", sticky + "/planted"},
          std::pair{"@sticky", sticky}, std::pair{"@doc", doc}}) {
      for (std::size_t at; (at = text.find(word)) != std::string::npos;) {
        text.replace(at, std::string_view(word).size(), value);
      }
    }
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(expand(arg));
  if (std::find(c.args.begin(), c.args.end(), "@doc") != c.args.end()) {
    StressProcess run({.args = {"-n", "2", "--size=0", "--json=" + doc}, .directory = dir.path()});
    run.read_rest();
    ASSERT_EQ(run.wait_exit(), 0);
  }
  // The file the link leads to, and a directory that leads to it.
  const auto plant = [&] {
    for (const auto& [link, target] :
         {std::pair{sticky + "/planted", victim}, std::pair{sticky + "/dir", victims.path()}}) {
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), support::kUnprivilegedId, support::kUnprivilegedId), 0);
    }
  };
  if (!c.during_the_run) plant();
  {
    StressProcess run({.args = args,
                       .directory = dir.path(),
                       .stderr_file = scratch.file("err"),
                       .small_pipe = c.during_the_run});
    if (c.during_the_run) {
      ASSERT_TRUE(run.wait_for_full_pipe()) << "the run never got under way";
      plant();
    }
    const std::string out = run.read_rest();
    EXPECT_EQ(out.empty(), c.status == 2) << out;
    EXPECT_EQ(run.wait_exit(), c.status);
  }
  EXPECT_EQ(read_text(scratch.file("err")), expand(c.err));
  EXPECT_EQ(read_text(victim), std::string(100, 'p'));
  EXPECT_EQ(support::entries(victims.path()), std::vector<std::string>{"victim"});
  EXPECT_EQ(support::entries(sticky), (std::vector<std::string>{"dir", "planted"}));
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLinkTest,
    ::testing::Values(
        PlantedLinkCase{"json_behind_a_link_of_our_own",
                        {"-n", "2", "--size=0", "--json=@mine"},
                        2,
                        "wipe_stress: cannot create the JSON file '@mine': Permission denied\n"},
        PlantedLinkCase{"json_through_a_planted_directory",
                        {"-n", "2", "--size=0", "--json=@sticky/dir/victim"},
                        2,
                        "wipe_stress: cannot create the JSON file '@sticky/dir/victim': "
                        "Permission denied\n"},
        PlantedLinkCase{"trace_at_the_planted_name",
                        {"-n", "2", "--size=0", "--trace=@planted"},
                        2,
                        "wipe_stress: cannot create the trace '@planted': Permission denied\n"},
        PlantedLinkCase{"trace_behind_a_link_of_our_own",
                        {"-n", "2", "--size=0", "--trace=@mine"},
                        2,
                        "wipe_stress: cannot create the trace '@mine': Permission denied\n"},
        PlantedLinkCase{"merged_json_behind_a_link_of_our_own",
                        {"--merge", "@doc", "--json=@mine"},
                        2,
                        "wipe_stress: cannot write '@mine': Permission denied\n"},
        // The name showed nothing when the run began; at its end the document is not written
        // through the link that came meanwhile, and the run fails saying why.
        PlantedLinkCase{"json_planted_during_the_run",
                        {"-n", "1000", "--size=0", "--json=@mine"},
                        1,
                        "wipe_stress: cannot write the JSON file '@mine': Permission denied\n",
                        true}),
    support::CaseName());

// A FIFO that another user puts in a sticky directory under the JSON's name during the run is
// theirs, as a planted link is: the document is not handed to whoever reads it.
TEST(PlantedFifoTest, IsRefusedAndGetsNothing) {
  if (!support::running_as_root()) GTEST_SKIP() << "plants a FIFO as another user";
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX FIFOs and owners";
  ScratchDir dir;
  ScratchDir scratch;
  const std::string sticky = scratch.file("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string fifo = sticky + "/run.json";
  UniqueFd reader;
  {
    StressProcess run({.args = {"-n", "1000", "--size=0", "--json=" + fifo},
                       .directory = dir.path(),
                       .stderr_file = scratch.file("err"),
                       .small_pipe = true});
    ASSERT_TRUE(run.wait_for_full_pipe()) << "the run never got under way";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chown(fifo.c_str(), support::kUnprivilegedId, support::kUnprivilegedId), 0);
    // Its maker holds it open, so that a writer would not be refused for want of a reader.
    reader = UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    run.read_rest();
    EXPECT_EQ(run.wait_exit(), 1);
  }
  EXPECT_EQ(read_text(scratch.file("err")),
            "wipe_stress: cannot write the JSON file '" + fifo + "': Permission denied\n");
  char byte = 0;
  EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the document went to the FIFO's maker";
}

// ---- A process appends while the wipe runs: those bytes were never overwritten, so the file
// is not deleted and the cycle is bad.

TEST(AppendDuringWipeTest, CycleCountsBadAndTheRunGoesOn) {
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  ScratchDir dir;
  StressProcess run(
      {.directory = dir.path(), .env = {{"WIPE_SHIM_APPEND", "1"}}, .fault_shim = true});
  EXPECT_EQ(run.read_line(), tally(0, 1));
  EXPECT_EQ(run.read_line(), tally(1, 1));
  EXPECT_EQ(run.read_line(), tally(2, 1));
}

// ---- Outputs that fail for good: the program says why on standard error and exits 1, and
// what it wrote ends with a whole line.

struct BrokenOutput {
  const char* name;
  bool needs_root;
  // Points the program's output somewhere that will fail; `scratch` is for files and mounts.
  std::function<bool(StressOptions&, const ScratchDir& scratch)> prepare;
  bool reader_leaves;  // the test reads three lines from the pipe and closes it
  const char* reason;
  std::function<void(const ScratchDir& scratch)> cleanup = {};
  std::vector<std::string> args = {};
};

class BrokenOutputTest : public ::testing::TestWithParam<BrokenOutput> {};

TEST_P(BrokenOutputTest, StopsWithTheReasonAndStatusOne) {
  const BrokenOutput& b = GetParam();
  if (b.needs_root && !support::running_as_root()) GTEST_SKIP() << "needs root";
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX outputs";
  ScratchDir dir;
  ScratchDir scratch;
  StressOptions options{
      .args = b.args, .directory = dir.path(), .stderr_file = scratch.file("err.log")};
  if (!b.prepare(options, scratch)) GTEST_SKIP() << "cannot set up " << b.name << " here";
  const support::AtScopeExit cleanup([&] {
    if (b.cleanup) b.cleanup(scratch);
  });
  {
    StressProcess run(options);
    if (b.reader_leaves) {
      for (std::uint64_t cycle = 1; cycle <= 3; ++cycle)
        ASSERT_EQ(run.read_line(), tally(cycle, 0));
      run.close_output();
    }
    EXPECT_EQ(run.wait_exit(), 1) << "the run did not stop";
  }
  EXPECT_EQ(read_text(options.stderr_file),
            std::string("wipe_stress: cannot write the tally: ") + b.reason + "\n");
  if (!options.stdout_file.empty() && options.stdout_file != "/dev/full") {
    const std::string text = read_text(options.stdout_file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the output ends mid-line";
    expect_consecutive_ok_lines(lines_of(text));
  }
}

std::string tiny_mount(const ScratchDir& scratch) {
  return scratch.file("tiny");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, BrokenOutputTest,
    ::testing::Values(BrokenOutput{"full_device", false,
                                   [](StressOptions& o, const ScratchDir&) {
                                     o.stdout_file = "/dev/full";
                                     return ::access("/dev/full", W_OK) == 0;
                                   },
                                   false, "No space left on device"},
                      // Lines fill the one page a tiny tmpfs has; the last one fits only in part.
                      BrokenOutput{"file_system_fills_up", true,
                                   [](StressOptions& o, const ScratchDir& scratch) {
                                     const std::string mount_point = tiny_mount(scratch);
                                     if (::mkdir(mount_point.c_str(), 0777) != 0 ||
                                         ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0,
                                                 "size=4k") != 0) {
                                       return false;
                                     }
                                     o.stdout_file = mount_point + "/out.log";
                                     return true;
                                   },
                                   false, "No space left on device",
                                   [](const ScratchDir& scratch) {
                                     ::umount2(tiny_mount(scratch).c_str(), MNT_DETACH);
                                   }},
                      // With an interval longer than the run, the only line is the final
                      // tally, written once the cycles are over: its failure is the run's.
                      BrokenOutput{"final_tally_of_an_interval",
                                   false,
                                   [](StressOptions& o, const ScratchDir&) {
                                     o.stdout_file = "/dev/full";
                                     return ::access("/dev/full", W_OK) == 0;
                                   },
                                   false,
                                   "No space left on device",
                                   {},
                                   {"-n", "5", "-i", "1h"}},
                      BrokenOutput{"closed_output", false,
                                   [](StressOptions& o, const ScratchDir&) {
                                     o.close_stdout = true;
                                     return true;
                                   },
                                   false, "Bad file descriptor"},
                      BrokenOutput{"reader_leaves_with_sigpipe_ignored", false,
                                   [](StressOptions& o, const ScratchDir&) {
                                     o.ignore_sigpipe = true;
                                     return true;
                                   },
                                   true, "Broken pipe"}),
    support::CaseName());

// ---- An output left in non-blocking mode with a slow reader: the program waits for it, and
// no line is dropped or split.

TEST(NonBlockingOutputTest, SlowReaderGetsEveryLineWhole) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX outputs";
  // On tmpfs, where cycles are fast enough to fill the pipe quickly.
  ScratchDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  StressProcess run({.directory = dir.path(), .nonblocking_stdout = true, .small_pipe = true});
  std::vector<std::string> lines;
  for (int pause = 0; pause < 3; ++pause) {
    // The program fills the pipe in far less than this and must then wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 500; ++i) {
      const std::optional<std::string> line = run.read_line();
      ASSERT_TRUE(line.has_value());
      lines.push_back(*line);
    }
  }
  expect_consecutive_ok_lines(lines);
}

// ---- An output that stalls (a reader that stops reading) with several workers: one worker is
// caught writing its tally line, and the others queue behind it for their turn. A stop winds
// the run up: only the writer is caught in a step, the run ends by the signal, and its results
// count the same cycles, the writer's among them or not.

TEST(StalledOutputTest, AStopWindsUpWorkersQueuedBehindAStalledTallyLine) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX pipes";
  ScratchDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  ScratchDir logs;
  StressProcess run({.args = {"-j", "4", "-s", "--json", logs.file("run.json"), "--trace",
                              logs.file("trace.csv")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err"),
                     .small_pipe = true});
  ASSERT_TRUE(run.wait_for_full_pipe()) << "the run stopped writing";
  // The other workers finish their cycles and queue for their turn within the grace.
  run.send(SIGINT);
  // The program waits a few seconds for the writer; this bound only catches a hang.
  EXPECT_EQ(run.wait_signaled(60s), SIGINT);
  const std::vector<std::string> lines = lines_of(run.read_rest());
  const std::string err = read_text(logs.file("err"));
  std::vector<std::string> caught;
  for (const std::string& line : lines_of(err)) {
    if (line.find("did not come back") != std::string::npos) caught.push_back(line);
  }
  ASSERT_EQ(caught.size(), 1u) << err;
  EXPECT_NE(caught[0].find("from its tally"), std::string::npos) << caught[0];
  const support::Summary summary = support::parse_summary(err);
  EXPECT_EQ(summary.facts.at("ended by"), "SIGINT");
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  const auto cycles = json["cycles"].get<std::uint64_t>();
  EXPECT_EQ(json["latency"]["cycle"]["count"], cycles);
  EXPECT_EQ(lines_of(read_text(logs.file("trace.csv"))).size(), cycles + 1);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) ASSERT_TRUE(parse_tally(line).has_value()) << line;
  const std::optional<Tally> last = parse_tally(lines.back());
  EXPECT_LE(last->ok + last->bad, cycles);
}

// The same with the trace: a FIFO whose reader stops reading catches a worker in the middle of
// the reporters, where the run owes no results; the stop still ends it by the signal, and only
// that worker is named.
TEST(StalledOutputTest, AStopWindsUpWorkersQueuedBehindAStalledTrace) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX FIFOs";
  ScratchDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  ScratchDir logs;
  const std::string fifo = logs.file("trace");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that is there, so that the FIFO is accepted, and never reads.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const support::AtScopeExit close_reader([reader] { ::close(reader); });
  // An empty payload makes cycles quick, so that the first of the trace's large pieces comes
  // soon even on a slow machine.
  StressProcess run({.args = {"-j", "4", "-s", "--size", "0", "--trace", fifo},
                     .directory = dir.path(),
                     .stdout_file = "/dev/null",
                     .stderr_file = logs.file("err")});
  // The trace goes out in large pieces; one fills the FIFO, and its writer waits.
  constexpr int kFifo = 64 * 1024;
  int unread = 0;
  auto progress = std::chrono::steady_clock::now();
  while (unread < kFifo) {
    int now = 0;
    ASSERT_EQ(::ioctl(reader, FIONREAD, &now), 0);
    if (now != unread) progress = std::chrono::steady_clock::now();
    unread = now;
    // Nothing arrives until the first piece is full: this bound only catches a hang.
    ASSERT_LT(std::chrono::steady_clock::now() - progress, support::kHangBound)
        << "the trace stopped with " << unread << " bytes in the FIFO";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.send(SIGINT);
  // The program waits a few seconds for the writer; this bound only catches a hang.
  EXPECT_EQ(run.wait_signaled(60s), SIGINT);
  const std::string err = read_text(logs.file("err"));
  std::vector<std::string> caught;
  for (const std::string& line : lines_of(err)) {
    if (line.find("did not come back") != std::string::npos) caught.push_back(line);
  }
  ASSERT_EQ(caught.size(), 1u) << err;
  EXPECT_NE(caught[0].find("from its reporting"), std::string::npos) << caught[0];
  EXPECT_NE(err.find("no summary or results"), std::string::npos) << err;
}

// ---- A scanner in the kernel's path, holding or denying opens of test.dat.

struct Scan {
  const char* name;
  std::vector<std::string> policy;    // fan_scanner's MODE and N
  std::vector<std::string> expected;  // the program's first lines
  bool ends;                          // the output is exactly `expected`, status 0
  int answered_at_least;              // opens the scanner must have answered by then
};

class ScannerTest : public ::testing::TestWithParam<Scan> {};

TEST_P(ScannerTest, CountsWhatTheScannerAllows) {
  const Scan& s = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "fanotify permission events need root";
  // Wine opens files again on its own behalf, so the scanner's count of opens would not match.
  if (support::program_is_emulated()) GTEST_SKIP() << "native programs only";
  ScratchDir dir;
  // It listens far longer than any test needs it, and is stopped when the test ends.
  std::vector<std::string> args = {dir.path(), "3600"};
  args.insert(args.end(), s.policy.begin(), s.policy.end());
  StressProcess scanner(
      {.program = WIPE_STRESS_FAN_SCANNER, .args = args, .directory = dir.path()});
  const std::optional<std::string> ready = scanner.read_line();
  if (!ready || *ready != "ready") GTEST_SKIP() << "fanotify is not available here";

  StressProcess run({.directory = dir.path()});
  for (const std::string& expected : s.expected) ASSERT_EQ(run.read_line(), expected);
  if (s.ends) {
    EXPECT_EQ(run.read_rest(), "");
    EXPECT_EQ(run.wait_exit(), 0);
  }
  // The scanner really was in the path: it answered the program's opens.
  for (int i = 0; i < s.answered_at_least; ++i) {
    const std::optional<std::string> answer = scanner.read_line();
    ASSERT_TRUE(answer == "allow" || answer == "deny") << "answer " << i + 1;
  }
}

std::vector<std::string> ok_lines(std::uint64_t n) {
  std::vector<std::string> lines;
  for (std::uint64_t i = 1; i <= n; ++i) lines.push_back(tally(i, 0));
  return lines;
}

// Each cycle opens test.dat three times: the create, the wipe, the re-create.
INSTANTIATE_TEST_SUITE_P(
    Scanners, ScannerTest,
    ::testing::Values(
        Scan{"denied_recreates_count_bad_and_the_run_goes_on",
             {"deny-every", "3"},
             {tally(0, 1), tally(0, 2), tally(0, 3), tally(0, 4)},
             false,
             12},
        Scan{"denied_create_ends_the_run",
             {"deny-from", "7"},
             {tally(1, 0), tally(2, 0), "bad creat"},
             true,
             7},
        Scan{"delaying_scanner_loses_nothing", {"delay", "20"}, ok_lines(10), false, 30}),
    support::CaseName());

// ---- A scanner that holds one worker's create while the run ends around it.

// The scanner stand-in in `dir`, answering opens of `name` by `policy` (MODE and N), with its
// mark in place; nullptr where fanotify is not available.
std::unique_ptr<StressProcess> start_scanner(const ScratchDir& dir,
                                             const std::vector<std::string>& policy,
                                             const std::string& name) {
  std::vector<std::string> args = {dir.path(), "100"};
  args.insert(args.end(), policy.begin(), policy.end());
  args.push_back(name);
  auto scanner = std::make_unique<StressProcess>(
      StressOptions{.program = WIPE_STRESS_FAN_SCANNER, .args = args, .directory = dir.path()});
  if (scanner->read_line() != "ready") return nullptr;
  return scanner;
}

// The threads the process runs now.
std::size_t threads_of(pid_t pid) {
  std::size_t threads = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
       !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    ++threads;
  }
  return threads;
}

// Worker 1's first create is held until worker 2 has reached the time bound, and then refused:
// the refusal came after the bound, and still fails the run, with "bad creat" as ever.
TEST(ScannerEndTest, ACreateRefusedAfterAnotherWorkerReachedTheBoundFailsTheRun) {
  if (!support::running_as_root()) GTEST_SKIP() << "fanotify permission events need root";
  if (support::program_is_emulated()) GTEST_SKIP() << "native programs only";
  ScratchDir dir;
  const auto scanner = start_scanner(dir, {"hold-first-then-deny", "300"}, "test-1.dat");
  if (!scanner) GTEST_SKIP() << "fanotify is not available here";
  StressProcess run({.args = {"-j", "2", "-t", "0.1"}, .directory = dir.path()});
  const std::vector<std::string> lines = lines_of(run.read_rest(60s));
  EXPECT_EQ(run.wait_exit(60s), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "bad creat");
  // The scanner really held worker 1's create, and refused it.
  EXPECT_EQ(scanner->read_line(), "hold");
  EXPECT_EQ(scanner->read_line(), "deny");
}

// A scanner that never answers worker 2's create: a stop still ends the run once its grace has
// passed, with the summary and the JSON of what was recorded, the worker named with its step,
// and the program ends by the signal; whether the stop came during the run or after the other
// worker had reached the bound, which the caught worker's cycle keeps the run from reaching.
constexpr std::size_t kCaughtBound = 5;

struct CaughtCase {
  const char* name;
  std::vector<std::string> args;
  bool after_the_bound;  // the stop comes once worker 1 has ended
};

class CaughtWorkerTest : public ::testing::TestWithParam<CaughtCase> {};

TEST_P(CaughtWorkerTest, AStopWindsTheRunUpAndItEndsByTheSignal) {
  const CaughtCase& c = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "fanotify permission events need root";
  if (support::program_is_emulated()) GTEST_SKIP() << "native programs only";
  ScratchDir dir;
  ScratchDir logs;
  const auto scanner = start_scanner(dir, {"never", "1"}, "test-2.dat");
  if (!scanner) GTEST_SKIP() << "fanotify is not available here";
  std::vector<std::string> args = {"-j", "2", "-s", "--json", logs.file("run.json")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args, .directory = dir.path(), .stderr_file = logs.file("err")});
  ASSERT_EQ(scanner->read_line(60s), "hold") << "worker 2's create never reached the scanner";
  // Worker 1's lines: all of its cycles when the bound is what ends it (one of the bound's
  // cycles is the caught one's), else a few.
  std::size_t threads = threads_of(run.pid());
  std::vector<std::string> lines;
  while (lines.size() < (c.after_the_bound ? kCaughtBound - 1 : 3)) {
    const std::optional<std::string> line = run.read_line(60s);
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
    threads = std::max(threads, threads_of(run.pid()));
  }
  if (c.after_the_bound) {
    // Worker 1's thread ends at the bound, just after its last line. (Where it ended before
    // any look at the threads, nothing shows it; the stop then comes a little later, which
    // changes nothing.)
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (threads_of(run.pid()) >= threads && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  run.send(SIGINT);
  for (const std::string& line : lines_of(run.read_rest(60s))) lines.push_back(line);
  // The program waits a few seconds for the caught worker; this bound only catches a hang.
  EXPECT_EQ(run.wait_signaled(30s), SIGINT);
  const std::string err = read_text(logs.file("err"));
  EXPECT_NE(err.find("wipe_stress: worker 2 did not come back from its create after the stop"),
            std::string::npos)
      << err;
  const support::Summary summary = support::parse_summary(err);
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  EXPECT_EQ(json["ended_by"], summary.facts.at("ended by"));
  EXPECT_EQ(json["cycles"], support::count_of(summary, "cycles"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), tally(json["ok"], json["bad"]));
  ASSERT_EQ(json["workers"].size(), 2u);
  EXPECT_EQ(json["workers"][1]["cycles"], 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, CaughtWorkerTest,
                         ::testing::Values(CaughtCase{"during_the_run", {}, false},
                                           CaughtCase{"after_the_other_reached_the_bound",
                                                      {"-n", std::to_string(kCaughtBound)},
                                                      true}),
                         support::CaseName());

}  // namespace
