// The options that aim the file, shape the load, measure a blocked name and keep the results,
// against the real program. Run against the Windows build under Wine as well, where a case
// applies there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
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
using support::lines_of;
using support::plain_lines;
using support::read_text;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;

struct Tally {
  std::uint64_t ok;
  std::uint64_t bad;
};

// "ok=N bad=M", and nothing else.
std::optional<Tally> parse_tally(const std::string& line) {
  unsigned long long ok = 0;
  unsigned long long bad = 0;
  int end = 0;
  if (std::sscanf(line.c_str(), "ok=%llu bad=%llu%n", &ok, &bad, &end) != 2 ||
      static_cast<std::size_t>(end) != line.size() || line != support::tally(ok, bad)) {
    return std::nullopt;
  }
  return Tally{ok, bad};
}

// Every line is a whole tally, and each counts exactly one cycle more than the one before.
void expect_one_cycle_a_line(const std::vector<std::string>& lines) {
  std::uint64_t cycles = 0;
  for (const std::string& line : lines) {
    const std::optional<Tally> t = parse_tally(line);
    ASSERT_TRUE(t.has_value()) << "not a whole tally line: '" << line << "'";
    EXPECT_EQ(t->ok + t->bad, ++cycles) << line;
  }
}

// ---- The file: its name, the workers' names, its size.

struct FileCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> left;  // what the run leaves in its directory, each empty
};

std::ostream& operator<<(std::ostream& out, const FileCase& c) {
  return out << c.name;
}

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

std::ostream& operator<<(std::ostream& out, const BoundCase& c) {
  return out << c.name;
}

class BoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, EndsAtTheFirstBoundReachedAndPassesWhenEveryCycleWasOk) {
  const BoundCase& c = GetParam();
  ScratchDir dir;
  ScratchDir logs;
  std::vector<std::string> args = {"-s", "--json", logs.file("run.json")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args, .directory = dir.path(), .stderr_file = logs.file("err")});
  const std::vector<std::string> lines = lines_of(run.read_rest(60s));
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
  const std::vector<std::string> lines = lines_of(run.read_rest(120s));
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(lines.size(), 3000u);
  expect_one_cycle_a_line(lines);
  const support::Summary summary = support::parse_summary(plain_lines(read_text(logs.file("err"))));
  EXPECT_EQ(summary.workers.size(), 8u);
  EXPECT_EQ(support::count_of(summary, "cycles"), 3000u);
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
  const auto deadline = std::chrono::steady_clock::now() + 20s;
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

TEST(IntervalTest, AStopSignalPrintsTheFinalTallyAndEndsByIt) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  ScratchDir dir;
  StressProcess run({.args = {"-i", "50ms"}, .directory = dir.path()});
  const std::optional<std::string> first = run.read_line();
  ASSERT_TRUE(first.has_value());
  run.send(SIGINT);
  const std::vector<std::string> rest = lines_of(run.read_rest());
  EXPECT_EQ(run.wait_signaled(), SIGINT);
  ASSERT_FALSE(rest.empty());
  const std::optional<Tally> last = parse_tally(rest.back());
  const std::optional<Tally> at_first = parse_tally(*first);
  ASSERT_TRUE(last && at_first);
  EXPECT_GT(last->ok, at_first->ok);
}

// ---- The results as data: JSON and the trace, against the tally.

TEST(ResultsTest, JsonAndTraceAgreeWithTheTally) {
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "300", "-j", "3", "--json", logs.file("run.json"),
                              "--trace=" + logs.file("trace.csv")},
                     .directory = dir.path()});
  const std::vector<std::string> lines = lines_of(run.read_rest());
  EXPECT_EQ(run.wait_exit(), 0);
  ASSERT_EQ(lines.size(), 300u);
  expect_one_cycle_a_line(lines);

  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  EXPECT_EQ(json["schema"], 1);
  EXPECT_EQ(json["version"], WIPE_STRESS_VERSION);
  EXPECT_EQ(json["ended_by"], "cycle limit");
  EXPECT_EQ(json["cycles"], 300);
  EXPECT_EQ(json["ok"], 300);
  EXPECT_EQ(json["bad"], 0);
  EXPECT_EQ(json["arguments"].size(), 7u);
  EXPECT_EQ(json["platform"]["system"], support::program_is_emulated() ? "Windows" : "Linux");
  EXPECT_FALSE(json["platform"]["file_system"].get<std::string>().empty());
  const std::string started = json["started_utc"];
  EXPECT_EQ(started.size(), 27u) << started;  // 2026-12-14T23:59:01.123456Z
  EXPECT_EQ(started.back(), 'Z');
  std::uint64_t worker_cycles = 0;
  for (const auto& worker : json["workers"]) worker_cycles += worker["cycles"].get<std::uint64_t>();
  EXPECT_EQ(worker_cycles, 300u);
  EXPECT_EQ(json["workers"].size(), 3u);
  for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    const auto& latency = json["latency"][step];
    EXPECT_EQ(latency["count"], 300) << step;
    std::uint64_t in_buckets = 0;
    double below = 0;
    for (const auto& bucket : latency["histogram"]) {
      in_buckets += bucket["count"].get<std::uint64_t>();
      EXPECT_GT(bucket["le_us"].get<double>(), below) << step;
      below = bucket["le_us"];
    }
    EXPECT_EQ(in_buckets, 300u) << step;
    EXPECT_LE(latency["min_us"].get<double>(), latency["p50_us"].get<double>()) << step;
    EXPECT_LE(latency["p99_9_us"].get<double>(), latency["max_us"].get<double>()) << step;
    EXPECT_GT(latency["mean_us"].get<double>(), 0) << step;
  }
  EXPECT_FALSE(json["latency"].contains("name blocked"));

  const std::vector<std::string> trace = lines_of(read_text(logs.file("trace.csv")));
  ASSERT_EQ(trace.size(), 301u);
  EXPECT_EQ(trace[0],
            "worker,cycle,start_s,create_us,wipe_us,recreate_us,name_blocked_us,outcome,"
            "failed_step,reason");
  std::set<std::uint64_t> cycles;
  std::set<std::string> workers;
  for (std::size_t i = 1; i < trace.size(); ++i) {
    std::vector<std::string> fields;
    std::istringstream in(trace[i]);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (trace[i].back() == ',') fields.emplace_back();
    ASSERT_EQ(fields.size(), 10u) << trace[i];
    workers.insert(fields[0]);
    cycles.insert(std::stoull(fields[1]));
    EXPECT_EQ(fields[7], "ok") << trace[i];
    EXPECT_EQ(fields[6], "") << trace[i];
    EXPECT_GT(std::stod(fields[4]), 0) << trace[i];
  }
  EXPECT_EQ(workers, (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(cycles.size(), 300u);
  EXPECT_EQ(*cycles.begin(), 1u);
  EXPECT_EQ(*cycles.rbegin(), 300u);
}

struct ResultFileCase {
  const char* name;
  std::vector<std::string> args;  // "@logs" stands for a scratch directory of the test's
  int status;
  const char* err;  // how standard error starts
  bool runs;        // the cycles run (and print their tallies)
};

std::ostream& operator<<(std::ostream& out, const ResultFileCase& c) {
  return out << c.name;
}

class ResultFileTest : public ::testing::TestWithParam<ResultFileCase> {};

TEST_P(ResultFileTest, AFileThatCannotBeMadeIsRefusedFirstAndOneThatFailsLaterFailsTheRun) {
  const ResultFileCase& c = GetParam();
  if (support::program_is_emulated() && c.runs) GTEST_SKIP() << "no /dev/full under Wine";
  ScratchDir dir;
  ScratchDir logs;
  std::vector<std::string> args = {"-n", "20"};
  for (std::string arg : c.args) {
    if (const std::size_t at = arg.find("@logs"); at != std::string::npos) {
      arg.replace(at, 5, logs.path());
    }
    args.push_back(arg);
  }
  StressProcess run({.args = args, .directory = dir.path(), .stderr_file = logs.file("err")});
  const std::string out = run.read_rest();
  EXPECT_EQ(run.wait_exit(), c.status);
  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  if (c.runs) {
    expect_one_cycle_a_line(lines_of(out));
    EXPECT_EQ(lines_of(out).size(), 20u);
  } else {
    EXPECT_EQ(out, "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(logs.path()), std::vector<std::string>{"err"});
  }
}

// A refused run leaves an earlier result as it was, and a FIFO that nobody reads is refused
// rather than waited for.
TEST(ResultsTest, ARefusedRunTouchesNoEarlierResult) {
  ScratchDir dir;
  ScratchDir logs;
  support::write_file(logs.file("run.json"), 100, 'x');
  StressProcess run({.args = {"-n", "1", "--json", logs.file("run.json"), "--trace",
                              logs.file("missing/trace.csv")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  EXPECT_EQ(run.read_rest(), "");
  EXPECT_EQ(run.wait_exit(), 2);
  EXPECT_EQ(read_text(logs.file("run.json")), std::string(100, 'x'));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(ResultsTest, AFifoWithoutAReaderIsRefusedNotWaitedFor) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX FIFOs";
  ScratchDir dir;
  ScratchDir logs;
  ASSERT_EQ(::mkfifo(logs.file("fifo").c_str(), 0600), 0);
  StressProcess run({.args = {"-n", "1", "--json", logs.file("fifo")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  EXPECT_EQ(run.read_rest(), "");
  EXPECT_EQ(run.wait_exit(), 2);
  const std::string err = read_text(logs.file("err"));
  EXPECT_EQ(err.rfind("wipe_stress: cannot create the JSON file '", 0), 0u) << err;
}

// A reader of the tally that leaves is an output failure like any other: the summary and the
// JSON document still come, and say so.
TEST(ResultsTest, AReaderThatLeavesStillGetsTheResultsWritten) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX pipes and SIGPIPE";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-s", "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  ASSERT_TRUE(run.read_line().has_value());
  run.close_output();
  EXPECT_EQ(run.wait_exit(), 1);
  const std::string err = read_text(logs.file("err"));
  EXPECT_EQ(err.rfind("wipe_stress: cannot write the tally: Broken pipe\n", 0), 0u) << err;
  const support::Summary summary = support::parse_summary(err);
  EXPECT_EQ(summary.facts.at("ended by"), "output failure");
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  EXPECT_EQ(json["ended_by"], "output failure");
  EXPECT_EQ(json["cycles"], support::count_of(summary, "cycles"));
}

// However the tally's output fails, every result counts the same cycles: the tally's counts,
// each worker's share, every step's latencies, the trace's lines and the summary; the cycle
// whose line failed among them.
struct FailedOutputCase {
  const char* name;
  std::vector<std::string> args;
  bool reader_leaves;    // a pipe whose reader leaves after three lines; else /dev/full
  std::uint64_t cycles;  // the cycles counted, where the output decides them; 0: any
};

std::ostream& operator<<(std::ostream& out, const FailedOutputCase& c) {
  return out << c.name;
}

class FailedOutputTest : public ::testing::TestWithParam<FailedOutputCase> {};

TEST_P(FailedOutputTest, EveryResultCountsTheSameCycles) {
  const FailedOutputCase& c = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX pipes and /dev/full";
  ScratchDir dir;
  ScratchDir logs;
  std::vector<std::string> args = {"-s", "--json", logs.file("run.json"), "--trace",
                                   logs.file("trace.csv")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  StressProcess run({.args = args,
                     .directory = dir.path(),
                     .stdout_file = c.reader_leaves ? "" : "/dev/full",
                     .stderr_file = logs.file("err")});
  std::uint64_t last_read = 0;
  if (c.reader_leaves) {
    for (int i = 0; i < 3; ++i) {
      const std::optional<std::string> line = run.read_line(60s);
      ASSERT_TRUE(line.has_value());
      const std::optional<Tally> t = parse_tally(*line);
      ASSERT_TRUE(t.has_value()) << *line;
      last_read = t->ok + t->bad;
    }
    run.close_output();
  }
  EXPECT_EQ(run.wait_exit(60s), 1);
  const std::string err = read_text(logs.file("err"));
  EXPECT_EQ(err.rfind("wipe_stress: cannot write the tally: ", 0), 0u) << err;
  const support::Summary summary = support::parse_summary(err);
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  const auto cycles = json["cycles"].get<std::uint64_t>();
  if (c.cycles != 0) {
    EXPECT_EQ(cycles, c.cycles);
  }
  EXPECT_GE(cycles, last_read);
  EXPECT_EQ(json["ok"].get<std::uint64_t>() + json["bad"].get<std::uint64_t>(), cycles);
  EXPECT_EQ(support::count_of(summary, "cycles"), cycles);
  for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    EXPECT_EQ(json["latency"][step]["count"], cycles) << step;
  }
  std::uint64_t shares = 0;
  for (const auto& worker : json["workers"]) shares += worker["cycles"].get<std::uint64_t>();
  EXPECT_EQ(shares, cycles);
  EXPECT_EQ(lines_of(read_text(logs.file("trace.csv"))).size(), cycles + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailedOutputTest,
    ::testing::Values(
        // The first line fails: the run ends after the one cycle it counted.
        FailedOutputCase{"full_device", {"-n", "5"}, false, 1},
        // Only the final tally is written, and fails, after all five.
        FailedOutputCase{"full_device_with_a_long_interval", {"-n", "5", "-i", "1h"}, false, 5},
        FailedOutputCase{"reader_leaves_eight_workers", {"-j", "8"}, true, 0},
        FailedOutputCase{
            "reader_leaves_eight_workers_with_an_interval", {"-j", "8", "-i", "10ms"}, true, 0}),
    support::CaseName());

INSTANTIATE_TEST_SUITE_P(
    ResultFiles, ResultFileTest,
    ::testing::Values(
        ResultFileCase{"json_in_a_missing_directory",
                       {"--json=@logs/missing/run.json"},
                       2,
                       "wipe_stress: cannot create the JSON file '",
                       false},
        ResultFileCase{"trace_in_a_missing_directory",
                       {"--trace", "@logs/missing/trace.csv", "-s"},
                       2,
                       "wipe_stress: cannot create the trace '",
                       false},
        // A results file that the cycles would delete and re-create, or one for both results,
        // would be lost without a word: refused, and the file made for it taken away again.
        ResultFileCase{"json_that_is_the_data_file",
                       {"--json=test.dat"},
                       2,
                       "wipe_stress: cannot write the JSON file to 'test.dat': it is the run's "
                       "data file 'test.dat'",
                       false},
        ResultFileCase{"trace_that_is_a_workers_file",
                       {"-j", "2", "--trace", "test-2.dat"},
                       2,
                       "wipe_stress: cannot write the trace to 'test-2.dat': it is the run's data "
                       "file 'test-2.dat'",
                       false},
        ResultFileCase{"json_and_trace_in_one_file",
                       {"--json=@logs/both", "--trace=@logs/both"},
                       2,
                       "wipe_stress: cannot write the JSON file to '",
                       false},
        ResultFileCase{"trace_that_fills_up",
                       {"--trace=/dev/full"},
                       1,
                       "wipe_stress: cannot write the trace '/dev/full': No space left",
                       true},
        ResultFileCase{"json_that_fills_up",
                       {"--json=/dev/full"},
                       1,
                       "wipe_stress: cannot write the JSON file '/dev/full': No space left",
                       true}),
    support::CaseName());

}  // namespace

// ---- The blocked window: how long after a failed re-create a new file could be made.

// Reads the JSON file's "name blocked" entry.
nlohmann::json name_blocked(const std::string& json_path) {
  const nlohmann::json json = nlohmann::json::parse(read_text(json_path));
  EXPECT_TRUE(json["latency"].contains("name blocked")) << json.dump(2);
  return json["latency"]["name blocked"];
}

#if defined(__linux__)
// Counts the closes of `path` after writing, as inotify reports them.
class WriteCloses {
 public:
  explicit WriteCloses(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE), 0);
  }
  ~WriteCloses() { ::close(fd_); }
  WriteCloses(const WriteCloses&) = delete;
  WriteCloses& operator=(const WriteCloses&) = delete;

  // Waits for the `count`th close, for at most 20 s.
  bool wait_for(int count) const {
    for (int seen = 0; seen < count;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20'000) != 1) return false;
      alignas(inotify_event) char events[4096];
      const ssize_t size = ::read(fd_, events, sizeof events);
      if (size <= 0) return false;
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_CLOSE_WRITE) != 0) ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
};

// A run directory that forbids deletion, as `chattr +i` makes it, with test.dat already in it
// (the cycle's create empties a file it cannot remove in place, so the run can start), and the
// closes of test.dat after writing counted; let go at the end, whatever happens.
class UndeletableDir {
 public:
  UndeletableDir() {
    support::write_file(dir.file("test.dat"), 0, 0);
    closes_.emplace(dir.file("test.dat"));
    held_ = support::set_inode_flag(dir.path(), FS_IMMUTABLE_FL, true);
  }
  ~UndeletableDir() { release(); }
  UndeletableDir(const UndeletableDir&) = delete;
  UndeletableDir& operator=(const UndeletableDir&) = delete;

  // False where the file system keeps no immutable flag.
  bool held() const { return held_; }
  bool release() { return support::set_inode_flag(dir.path(), FS_IMMUTABLE_FL, false); }
  // Waits until the wipe has closed the cycle's file: the second close of a write to it,
  // after the payload's. Its deletion fails, and the re-create finds the name taken,
  // microseconds later.
  bool wait_for_the_wipe() const { return closes_->wait_for(2); }

  ScratchDir dir;

 private:
  std::optional<WriteCloses> closes_;
  bool held_ = false;
};

struct BlockedCase {
  const char* name;
  const char* wait;                     // -w
  std::optional<int> release_after_ms;  // when the directory lets go, after the failure
  std::uint64_t came_free;              // "name blocked" count
  std::uint64_t never_free;
};

std::ostream& operator<<(std::ostream& out, const BlockedCase& c) {
  return out << c.name;
}

class BlockedNameTest : public ::testing::TestWithParam<BlockedCase> {};

// A directory that forbids deletion keeps the wipe from deleting the cycle's file, so the
// re-create finds the name taken; a helper lets go of the directory after a known time.
TEST_P(BlockedNameTest, MeasuresTheWindowUntilTheDirectoryLetsGo) {
  const BlockedCase& c = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "needs root for inode flags";
  if (support::program_is_emulated()) GTEST_SKIP() << "Linux inode flags";
  UndeletableDir held;
  if (!held.held()) GTEST_SKIP() << "the file system keeps no immutable flag";
  const ScratchDir& dir = held.dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "1", "-v", "-w", c.wait, "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  if (c.release_after_ms) {
    ASSERT_TRUE(held.wait_for_the_wipe()) << read_text(logs.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(*c.release_after_ms));
    ASSERT_TRUE(held.release());
  }
  EXPECT_EQ(run.read_rest(), support::tally(0, 1) + "\n");
  EXPECT_EQ(run.wait_exit(), 1);  // a bad cycle fails a bounded run
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], c.came_free);
  EXPECT_EQ(blocked["never_free"], c.never_free);
  if (c.release_after_ms) {
    // Never less than the hold, which began after the failure; the pauses between tries
    // are at most 10 ms, and the rest is the helper's own latency.
    const double held_us = *c.release_after_ms * 1000.0;
    EXPECT_GE(blocked["min_us"].get<double>(), held_us - 5'000);
    EXPECT_LE(blocked["max_us"].get<double>(), held_us + 250'000);
    // The file the cycle made is gone; the new one is there, empty.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"test.dat"});
    EXPECT_EQ(std::filesystem::file_size(dir.file("test.dat")), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Holds, BlockedNameTest,
                         ::testing::Values(BlockedCase{"released_after_300ms", "5s", 300, 1, 0},
                                           BlockedCase{"held_longer_than_the_wait", "200ms",
                                                       std::nullopt, 0, 1}),
                         support::CaseName());

// A stop signal ends a wait for a blocked name at once, however long it was allowed to be,
// and the run owes its summary as ever: the name never came free.
TEST(BlockedNameTest, AStopSignalEndsTheWait) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root for inode flags";
  if (support::program_is_emulated()) GTEST_SKIP() << "Linux inode flags";
  UndeletableDir held;
  if (!held.held()) GTEST_SKIP() << "the file system keeps no immutable flag";
  ScratchDir logs;
  StressProcess run(
      {.args = {"-w", "1h", "-s"}, .directory = held.dir.path(), .stderr_file = logs.file("err")});
  ASSERT_TRUE(held.wait_for_the_wipe());
  std::this_thread::sleep_for(100ms);
  run.send(SIGINT);
  EXPECT_EQ(run.wait_signaled(5s), SIGINT);
  const support::Summary summary = support::parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("never free"), "1");
  EXPECT_EQ(support::count_of(summary, "bad"), 1u);
}
#endif

// A re-create refused for another reason than a taken name is not waited for.
TEST(BlockedNameTest, ARefusedCreateIsNotRetried) {
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "2", "-w", "10s", "-s", "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .env = {{"WIPE_SHIM_FAIL_RECREATE", "1"}},
                     .stderr_file = logs.file("err"),
                     .fault_shim = true});
  EXPECT_EQ(run.read_rest(), support::tally(0, 1) + "\n" + support::tally(1, 1) + "\n");
  EXPECT_EQ(run.wait_exit(), 1);
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], 0);
  EXPECT_EQ(blocked["never_free"], 0);
  const support::Summary summary = support::parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("never free"), "0");
  EXPECT_LT(std::stod(summary.facts.at("elapsed")), 10.0);
  EXPECT_EQ(summary.failures.at({"re-create", "Permission denied (EACCES)"}), 1u);
}

// Windows: a scanner stand-in holds the cycle's file, sharing nothing but reading, once it
// holds the payload; the wipe cannot delete it, and the name is blocked until it lets go.
TEST(BlockedNameTest, MeasuresHowLongAHolderKeepsTheNameOnWindows) {
  const char* holder = std::getenv("WIPE_STRESS_HOLDER");
  if (!support::program_is_emulated() || holder == nullptr) {
    GTEST_SKIP() << "Windows only: set WIPE_STRESS_EMULATOR and WIPE_STRESS_HOLDER";
  }
  ScratchDir dir;
  ScratchDir logs;
  // Bounded in time, so that the run ends by itself and writes its JSON.
  StressProcess run({.args = {"-t", "8", "-w", "20s", "-v", "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  ASSERT_TRUE(run.read_line().has_value());
  StressProcess hold(
      {.program = holder, .args = {"test.dat", "1500", "nonempty"}, .directory = dir.path()});
  ASSERT_EQ(hold.read_line(), "held");
  EXPECT_EQ(hold.wait_exit(30s), 0);
  run.read_rest(60s);
  EXPECT_EQ(run.wait_exit(60s), 1);  // the cycle it held was bad
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], 1);
  EXPECT_EQ(blocked["never_free"], 0);
  // The hold began just before the wipe failed, and the program's tries follow within 10 ms
  // of its end; Wine's process start and teardown add their own latency.
  EXPECT_GE(blocked["min_us"].get<double>(), 1'000'000);
  EXPECT_LE(blocked["max_us"].get<double>(), 3'000'000);
  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_NE(err.find(": wipe: "), std::string::npos) << err;
}

// ---- Resource limits: a run that cannot have what it needs says so and ends, never by an
// exception or a signal.

#if defined(WIPE_STRESS_UNSANITIZED_EXE)
struct LimitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* err;  // how standard error starts; empty for nothing
  bool touches;     // the run creates its file
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) {
  return out << c.name;
}

class AddressSpaceTest : public ::testing::TestWithParam<LimitCase> {};

// 40 MiB of address space: room for the program and its statistics, not for 256 workers'
// threads' stacks.
constexpr rlim_t kAddressSpace = 40 << 20;

TEST_P(AddressSpaceTest, RefusesWhatDoesNotFitWithOneLine) {
  const LimitCase& c = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX resource limits";
  ScratchDir dir;
  ScratchDir logs;
  const std::string err = logs.file("err");
  const int status = support::run_in_child(
      [&] {
        const rlimit limit{kAddressSpace, kAddressSpace};
        if (::setrlimit(RLIMIT_AS, &limit) != 0 || ::chdir(dir.path().c_str()) != 0) return 126;
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out_fd = ::open("/dev/null", O_WRONLY);
        if (err_fd < 0 || out_fd < 0 || ::dup2(err_fd, 2) < 0 || ::dup2(out_fd, 1) < 0) return 126;
        std::vector<char*> argv{const_cast<char*>(WIPE_STRESS_UNSANITIZED_EXE)};
        for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 127;
      },
      false, 60s);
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
                  false}),
    support::CaseName());
#endif
