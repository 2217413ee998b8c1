// The options that aim the file and shape the load, against the real program: the file's name
// and size, the bounds, the workers, the interval. Run against the Windows build under Wine as
// well, where a case applies there.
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
#include "run_summary.h"
#include "stress_process.h"
#include "test_support.h"

#if defined(__linux__)
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#endif

namespace {

using namespace std::chrono_literals;
using support::entries;
using support::expect_one_cycle_a_line;
using support::lines_of;
using support::parse_tally;
using support::plain_lines;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;
using support::Tally;

// ---- The file: its name, the workers' names, its size.

struct FileCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> left;  // what the run leaves in its directory, each empty
};

class FileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileTest, UsesTheNamesAskedForAndLeavesThemEmpty) {
  const FileCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args = {"-n", "6"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args, .directory = dir.path()});
  const std::vector<std::string> lines = lines_of(run.read_rest());
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(lines.size(), 6u);
  expect_one_cycle_a_line(lines);
  EXPECT_EQ(entries(dir.path()), c.left);
  for (const std::string& name : c.left) {
    EXPECT_EQ(std::filesystem::file_size(dir.file(name)), 0u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileTest,
    ::testing::Values(
        FileCase{"a_scanned_extension", {"-f", "report.docx"}, {"report.docx"}},
        FileCase{"long_name_option", {"--file=setup.exe"}, {"setup.exe"}},
        FileCase{"empty_payload", {"--size=0"}, {"test.dat"}},
        FileCase{"one_byte", {"--size", "1"}, {"test.dat"}},
        FileCase{"one_kib_and_one", {"--size=1025"}, {"test.dat"}},
        // Three writes from the 1,000,000-byte payload buffer.
        FileCase{"three_megabytes", {"--size=3MB"}, {"test.dat"}},
        FileCase{"workers_each_their_own", {"-j", "3"}, {"test-1.dat", "test-2.dat", "test-3.dat"}},
        FileCase{"workers_without_an_extension", {"-j", "2", "-f", "data"}, {"data-1", "data-2"}},
        FileCase{"workers_with_two_extensions",
                 {"-j", "2", "-f", "a.tar.gz"},
                 {"a.tar-1.gz", "a.tar-2.gz"}},
        FileCase{"workers_with_a_hidden_name", {"-j", "2", "-f", ".x"}, {".x-1", ".x-2"}}),
    support::CaseName());

// ---- Bounds: cycles, time, both; whichever comes first ends the run.

struct BoundCase {
  const char* name;
  std::vector<std::string> args;
  const char* ended_by;
  double at_least_s;     // the run lasts at least this long
  std::uint64_t cycles;  // 0: as many as fit
  std::size_t at_least_cycles = 1;
};

class BoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, EndsAtTheFirstBoundReachedAndPassesWhenEveryCycleWasOk) {
  const BoundCase& c = GetParam();
  ScratchDir dir;
  ScratchDir logs;
  std::vector<std::string> args = {"-s", "--json", logs.file("run.json")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args, .directory = dir.path(), .stderr_file = logs.file("err")});
  const std::vector<std::string> lines = lines_of(run.read_rest());
  EXPECT_EQ(run.wait_exit(), 0);
  expect_one_cycle_a_line(lines);
  // A bound in time runs at least one cycle on every worker: nothing tested never passes.
  EXPECT_GE(lines.size(), c.at_least_cycles);
  if (c.cycles != 0) {
    EXPECT_EQ(lines.size(), c.cycles);
  }
  const support::Summary summary = support::parse_summary(plain_lines(read_text(logs.file("err"))));
  EXPECT_EQ(summary.facts.at("ended by"), c.ended_by);
  EXPECT_EQ(support::count_of(summary, "cycles"), lines.size());
  EXPECT_GE(std::stod(summary.facts.at("elapsed")), c.at_least_s);
  support::expect_consistent(summary);
  // Each worker's share, one by one: a run bounded in time passes only on a cycle from each.
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  std::uint64_t shares = 0;
  for (const auto& worker : json["workers"]) {
    const auto cycles = worker["cycles"].get<std::uint64_t>();
    shares += cycles;
    if (std::string(c.ended_by) == "time limit") {
      EXPECT_GE(cycles, 1u) << worker.dump();
    }
  }
  EXPECT_EQ(shares, lines.size());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BoundTest,
    ::testing::Values(
        BoundCase{"time_alone", {"-t", "300ms"}, "time limit", 0.3, 0},
        BoundCase{"time_first", {"--duration=0.25", "-n", "100000000"}, "time limit", 0.25, 0},
        BoundCase{"cycles_first", {"-t", "1h", "-n", "7"}, "cycle limit", 0, 7},
        BoundCase{"time_with_workers", {"-t", "300ms", "-j", "4"}, "time limit", 0.3, 0},
        BoundCase{"time_shorter_than_starting_the_workers",
                  {"-t", "0.000001", "-j", "8"},
                  "time limit",
                  0,
                  0,
                  8},
        BoundCase{"cycles_with_workers_exactly", {"-n", "333", "-j", "8"}, "cycle limit", 0, 333},
        // Far more workers than processors, most of them started after the bound has passed.
        BoundCase{"time_far_shorter_than_starting_many_workers",
                  {"-t", "1ms", "-j", "64"},
                  "time limit",
                  0,
                  0,
                  64}),
    support::CaseName());

// ---- Workers: one line per cycle over all of them, and one worker's end is everyone's.

TEST(WorkersTest, EveryLineIsWholeAndCountsOneCycleMore) {
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-j", "8", "-n", "3000", "-s"},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  const std::vector<std::string> lines = lines_of(run.read_rest());
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(lines.size(), 3000u);
  expect_one_cycle_a_line(lines);
  const support::Summary summary = support::parse_summary(plain_lines(read_text(logs.file("err"))));
  EXPECT_EQ(summary.workers.size(), 8u);
  EXPECT_EQ(support::count_of(summary, "cycles"), 3000u);
  support::expect_consistent(summary);
}

// A stop signal lands on one thread; every worker must see it and stop at its boundary, and
// the summary counts every cycle that was printed. Under ThreadSanitizer this is the case that
// shows how the workers read the stop flag.
TEST(WorkersTest, AStopSignalEndsEveryWorkerAndTheSummaryCountsThemAll) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run(
      {.args = {"-j", "4", "-s"}, .directory = dir.path(), .stderr_file = logs.file("err")});
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    const std::optional<std::string> line = run.read_line();
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
  }
  run.send(SIGINT);
  for (const std::string& line : lines_of(run.read_rest())) lines.push_back(line);
  EXPECT_EQ(run.wait_signaled(), SIGINT);
  expect_one_cycle_a_line(lines);
  const support::Summary summary = support::parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("ended by"), "SIGINT");
  EXPECT_EQ(support::count_of(summary, "cycles"), lines.size());
  EXPECT_EQ(summary.workers.size(), 4u);
  support::expect_consistent(summary);
}

TEST(WorkersTest, OneWorkersBadCreateStopsThemAllAndIsTheLastLine) {
  ScratchDir dir;
  StressProcess run({.args = {"-j", "4"}, .directory = dir.path()});
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    const std::optional<std::string> line = run.read_line();
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
  }
  // A directory slipped under worker 2's name while it is free: that worker's next create
  // cannot remove it, and the run ends.
  const std::string name = dir.file("test-2.dat");
  const auto deadline = std::chrono::steady_clock::now() + support::kHangBound;
  std::error_code taken;
  while (!std::filesystem::create_directory(name, taken)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the name was never free";
  }
  for (const std::string& line : lines_of(run.read_rest())) lines.push_back(line);
  EXPECT_EQ(lines.back(), "bad creat");
  lines.pop_back();
  expect_one_cycle_a_line(lines);
  EXPECT_EQ(run.wait_exit(), 0);  // an endless run ends normally at "bad creat"
}

// ---- Interval: a whole, current tally at most once per interval, and the final one.

TEST(IntervalTest, PrintsAtMostOncePerIntervalAndTheFinalTally) {
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-i", "100ms", "-t", "1", "-s"},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  const std::vector<std::string> lines = lines_of(run.read_rest());
  EXPECT_EQ(run.wait_exit(), 0);
  ASSERT_FALSE(lines.empty());
  // Ten intervals in the second, and the end, which may fall on the last of them.
  EXPECT_LE(lines.size(), 11u);
  std::uint64_t before = 0;
  for (const std::string& line : lines) {
    const std::optional<Tally> t = parse_tally(line);
    ASSERT_TRUE(t.has_value()) << line;
    EXPECT_GT(t->ok + t->bad, before) << line;
    before = t->ok + t->bad;
  }
  const support::Summary summary = support::parse_summary(plain_lines(read_text(logs.file("err"))));
  EXPECT_EQ(lines.back(),
            support::tally(support::count_of(summary, "ok"), support::count_of(summary, "bad")));
}

TEST(IntervalTest, ARunShorterThanTheIntervalPrintsOnlyItsEnd) {
  ScratchDir dir;
  StressProcess run({.args = {"--interval=1h", "-n", "50"}, .directory = dir.path()});
  EXPECT_EQ(run.read_rest(), support::tally(50, 0) + "\n");
  EXPECT_EQ(run.wait_exit(), 0);
}

// The last line shows the tally the run ended with: printed at the stop, or already shown by
// the interval's last line when no cycle ended after it (a slow machine, or a signal that
// comes at once); the summary says what that tally is.
TEST(IntervalTest, AStopSignalPrintsTheFinalTallyAndEndsByIt) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run(
      {.args = {"-i", "50ms", "-s"}, .directory = dir.path(), .stderr_file = logs.file("err")});
  const std::optional<std::string> first = run.read_line();
  ASSERT_TRUE(first.has_value());
  run.send(SIGINT);
  std::vector<std::string> lines = {*first};
  for (const std::string& line : lines_of(run.read_rest())) lines.push_back(line);
  EXPECT_EQ(run.wait_signaled(), SIGINT);
  const support::Summary summary = support::parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("ended by"), "SIGINT");
  EXPECT_EQ(lines.back(),
            support::tally(support::count_of(summary, "ok"), support::count_of(summary, "bad")));
}

}  // namespace
