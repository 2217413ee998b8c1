// The options that aim the file, shape the load, measure a blocked name and keep the results,
// against the real program. Run against the Windows build under Wine as well, where a case
// applies there.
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
  const char* err;  // how standard error starts ("@logs" as above)
  bool runs;        // the cycles run (and print their tallies)
  // Where standard output goes ("@logs" as above); a pipe the test reads when empty.
  std::string stdout_file = {};
  const char* not_under_wine = nullptr;  // why the case cannot be shown under Wine
};

std::ostream& operator<<(std::ostream& out, const ResultFileCase& c) {
  return out << c.name;
}

class ResultFileTest : public ::testing::TestWithParam<ResultFileCase> {};

// Wine gives a standard handle made from a Unix file no volume serial number, so the program
// cannot tell that the file it opens is that one; Windows does.
constexpr const char* kWineHidesStandardFiles =
    "Wine cannot tell which file a standard handle shows";

TEST_P(ResultFileTest, AFileThatCannotBeMadeIsRefusedFirstAndOneThatFailsLaterFailsTheRun) {
  const ResultFileCase& c = GetParam();
  if (support::program_is_emulated() && c.runs) GTEST_SKIP() << "no /dev/full under Wine";
  if (support::program_is_emulated() && c.not_under_wine) GTEST_SKIP() << c.not_under_wine;
  ScratchDir dir;
  ScratchDir logs;
  const auto in_logs = [&logs](std::string text) {
    if (const std::size_t at = text.find("@logs"); at != std::string::npos) {
      text.replace(at, 5, logs.path());
    }
    return text;
  };
  std::vector<std::string> args = {"-n", "20"};
  for (const std::string& arg : c.args) args.push_back(in_logs(arg));
  StressProcess run({.args = args,
                     .directory = dir.path(),
                     .stdout_file = in_logs(c.stdout_file),
                     .stderr_file = logs.file("err")});
  const std::string out =
      c.stdout_file.empty() ? run.read_rest() : read_text(in_logs(c.stdout_file));
  EXPECT_EQ(run.wait_exit(), c.status);
  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_EQ(err.rfind(in_logs(c.err), 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  if (c.runs) {
    expect_one_cycle_a_line(lines_of(out));
    EXPECT_EQ(lines_of(out).size(), 20u);
  } else {
    EXPECT_EQ(plain_lines(c.stdout_file.empty() ? out : read_text(in_logs(c.stdout_file))), "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    std::vector<std::string> left = {"err"};
    if (!c.stdout_file.empty())
      left.push_back(std::filesystem::path(c.stdout_file).filename().string());
    EXPECT_EQ(entries(logs.path()), left);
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
        // A results file in standard output's or standard error's file would take the tally
        // or the messages into the document, or write over them: refused, as a data file is.
        ResultFileCase{"json_that_is_standard_output",
                       {"--json=@logs/out.log"},
                       2,
                       "wipe_stress: cannot write the JSON file to '@logs/out.log': it is "
                       "standard output's file\n",
                       false,
                       "@logs/out.log",
                       kWineHidesStandardFiles},
        ResultFileCase{"json_that_names_standard_output",
                       {"--json=/dev/stdout"},
                       2,
                       "wipe_stress: cannot write the JSON file to '/dev/stdout': it is standard "
                       "output's file\n",
                       false,
                       "@logs/out.log",
                       "POSIX device names"},
        ResultFileCase{"trace_that_is_standard_error",
                       {"--trace", "@logs/err", "-s"},
                       2,
                       "wipe_stress: cannot write the trace to '@logs/err': it is standard "
                       "error's file\n",
                       false,
                       {},
                       kWineHidesStandardFiles},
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

// A terminal or ssh session that closes under a run sends it SIGHUP: the run ends after the
// cycle under way with everything it owes, and then by that signal.
TEST(ResultsTest, AHangUpStillGetsTheResultsWritten) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX signals";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-s", "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  for (int cycle = 0; cycle < 5; ++cycle) ASSERT_TRUE(run.read_line().has_value());
  run.send(SIGHUP);
  run.read_rest();
  EXPECT_EQ(run.wait_signaled(), SIGHUP);
  const support::Summary summary = support::parse_summary(read_text(logs.file("err")));
  EXPECT_EQ(summary.facts.at("ended by"), "SIGHUP");
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  EXPECT_EQ(json["ended_by"], "SIGHUP");
  EXPECT_EQ(json["cycles"], support::count_of(summary, "cycles"));
}

// Standard output and the JSON file on the null device alike: nothing is overwritten, and the
// run is no less good for it.
TEST(ResultsTest, TheNullDeviceMayTakeBothTheTallyAndTheJson) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX device names";
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "5", "--json=/dev/null"},
                     .directory = dir.path(),
                     .stdout_file = "/dev/null",
                     .stderr_file = logs.file("err")});
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(read_text(logs.file("err")), "");
}

// ---- A JSON document that cannot be written whole (a file size limit, a full disk) is not
// left half written: the file is cut back to what it was, empty, and the run fails saying why.

struct CutShortCase {
  const char* name;
  bool needs_root;
  // Puts the JSON file where it cannot be written whole: its path, or empty when that
  // cannot be set up here. `scratch` is for mounts.
  std::function<std::string(StressOptions&, const ScratchDir& scratch)> prepare;
  const char* reason;
  std::function<void(const ScratchDir& scratch)> cleanup = {};
};

std::ostream& operator<<(std::ostream& out, const CutShortCase& c) {
  return out << c.name;
}

class JsonCutShortTest : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(JsonCutShortTest, LeavesTheFileEmptyAndFailsTheRun) {
  const CutShortCase& c = GetParam();
  if (c.needs_root && !support::running_as_root()) GTEST_SKIP() << "needs root";
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX resource limits and mounts";
  ScratchDir dir;
  ScratchDir scratch;
  // Sixty-four workers make a document of some 19 KB; the payload of none fits any limit.
  StressOptions options{.args = {"-n", "64", "-j", "64", "--size=0"},
                        .directory = dir.path(),
                        .stderr_file = scratch.file("err")};
  const std::string json = c.prepare(options, scratch);
  if (json.empty()) GTEST_SKIP() << "cannot set up " << c.name << " here";
  const support::AtScopeExit cleanup([&] {
    if (c.cleanup) c.cleanup(scratch);
  });
  options.args.push_back("--json=" + json);
  {
    StressProcess run(options);
    expect_one_cycle_a_line(lines_of(run.read_rest()));
    EXPECT_EQ(run.wait_exit(), 1);
  }
  EXPECT_EQ(read_text(scratch.file("err")),
            "wipe_stress: cannot write the JSON file '" + json + "': " + c.reason + "\n");
  EXPECT_EQ(std::filesystem::file_size(json), 0u) << "a document cut short is left";
}

std::string tiny_mount(const ScratchDir& scratch) {
  return scratch.file("tiny");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, JsonCutShortTest,
    ::testing::Values(
        // The first 4 KiB go out, the rest fails with EFBIG: SIGXFSZ is ignored.
        CutShortCase{"file_size_limit", false,
                     [](StressOptions& o, const ScratchDir& scratch) {
                       o.limits.emplace_back(RLIMIT_FSIZE, 4096);
                       return scratch.file("run.json");
                     },
                     "File too large"},
        // A tmpfs of one page: the document fills it and the rest finds no space.
        CutShortCase{
            "file_system_fills_up", true,
            [](StressOptions&, const ScratchDir& scratch) {
              const std::string mount_point = tiny_mount(scratch);
              if (::mkdir(mount_point.c_str(), 0777) != 0 ||
                  ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4k") != 0) {
                return std::string();
              }
              return mount_point + "/run.json";
            },
            "No space left on device",
            [](const ScratchDir& scratch) { ::umount2(tiny_mount(scratch).c_str(), MNT_DETACH); }}),
    support::CaseName());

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

std::ostream& operator<<(std::ostream& out, const ClosedCase& c) {
  return out << c.name;
}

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

std::ostream& operator<<(std::ostream& out, const NameLengthCase& c) {
  return out << c.name;
}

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

  // Waits for the `count`th close; false if none comes for as long as a hang takes.
  bool wait_for(int count) const {
    for (int seen = 0; seen < count;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(support::kHangBound.count())) != 1) return false;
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
  // From just before the wipe's close to the program's end: the window it measures lies
  // within, however slow the machine.
  std::optional<std::chrono::steady_clock::time_point> wiped;
  if (c.release_after_ms) {
    ASSERT_TRUE(held.wait_for_the_wipe()) << read_text(logs.file("err"));
    wiped = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(*c.release_after_ms));
    ASSERT_TRUE(held.release());
  }
  EXPECT_EQ(run.read_rest(), support::tally(0, 1) + "\n");
  EXPECT_EQ(run.wait_exit(), 1);  // a bad cycle fails a bounded run
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], c.came_free);
  EXPECT_EQ(blocked["never_free"], c.never_free);
  if (c.release_after_ms) {
    // The hold began once the wipe had closed the file, just before the failure, so the
    // window is about the hold; half of it is slack for a program held up between its wipe
    // and its re-create on a busy machine. It cannot be longer than the test's own view of it.
    const double held_us = *c.release_after_ms * 1000.0;
    const double outer_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - *wiped)
            .count();
    EXPECT_GE(blocked["min_us"].get<double>(), held_us / 2);
    EXPECT_LE(blocked["max_us"].get<double>(), outer_us);
    // The file the cycle made is gone; the new one is there, empty.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"test.dat"});
    EXPECT_EQ(std::filesystem::file_size(dir.file("test.dat")), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Holds, BlockedNameTest,
                         // The wait allowed is there to catch a hang only.
                         ::testing::Values(BlockedCase{"released_after_a_second", "5m", 1000, 1, 0},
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
  EXPECT_EQ(run.wait_signaled(), SIGINT);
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
  StressProcess run({.args = {"-n", "2", "-w", "2m", "-s", "--json", logs.file("run.json")},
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
  EXPECT_LT(std::stod(summary.facts.at("elapsed")), 120.0) << "the refused create was retried";
  EXPECT_EQ(summary.failures.at({"re-create", "Permission denied (EACCES)"}), 1u);
}

// Windows: a scanner stand-in holds the cycle's file once it holds the payload, sharing reading
// and writing but not deletion: the wipe overwrites the file but cannot delete it, and the name
// is blocked until it lets go. (Sharing no writing, it would land before or after the wipe's
// open by chance, and a wipe that never ran rightly measures no blocked name.)
TEST(BlockedNameTest, MeasuresHowLongAHolderKeepsTheNameOnWindows) {
  const char* holder = std::getenv("WIPE_STRESS_HOLDER");
  if (!support::program_is_emulated() || holder == nullptr) {
    GTEST_SKIP() << "Windows only: set WIPE_STRESS_EMULATOR and WIPE_STRESS_HOLDER";
  }
  ScratchDir dir;
  ScratchDir logs;
  // Unbounded, and ended by Ctrl+C once the held cycle is counted, so that it lasts as long
  // as the holder takes to start (seconds under emulation, more on a busy machine); the JSON
  // is written on the way out. The wait allowed is there to catch a hang only.
  StressProcess run({.args = {"-w", "5m", "-v", "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  ASSERT_TRUE(run.read_line().has_value());
  const auto holder_started = std::chrono::steady_clock::now();
  StressProcess hold({.program = holder,
                      .args = {"test.dat", "3000", "nonempty", "share-write"},
                      .directory = dir.path()});
  ASSERT_EQ(hold.read_line(), "held");
  EXPECT_EQ(hold.wait_exit(), 0);
  // The held cycle's line comes once the name is free again; bounded by lines, not by time.
  std::optional<Tally> counted;
  for (int lines = 0; lines < 1'000'000 && !(counted && counted->bad > 0); ++lines) {
    const std::optional<std::string> line = run.read_line();
    ASSERT_TRUE(line.has_value()) << "the run stopped before the held cycle was counted";
    counted = parse_tally(*line);
    ASSERT_TRUE(counted.has_value()) << *line;
  }
  ASSERT_EQ(counted->bad, 1u) << "the held cycle never counted bad";
  const double outer_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - holder_started)
          .count();
  run.send(SIGINT);
  run.read_rest();
  // A console program that Ctrl+C ends exits with STATUS_CONTROL_C_EXIT, whose low byte Wine
  // passes on.
  EXPECT_EQ(run.wait_exit(), 0x3A);
  const nlohmann::json blocked = name_blocked(logs.file("run.json"));
  EXPECT_EQ(blocked["count"], 1);
  EXPECT_EQ(blocked["never_free"], 0);
  // The hold began just before the wipe failed, and lasted 3 s: a third of that is slack for
  // a program held up between the holder's open and its wipe. Nor can the window be longer
  // than the test saw from the holder's start to the held cycle's line.
  EXPECT_GE(blocked["min_us"].get<double>(), 1'000'000);
  EXPECT_LE(blocked["max_us"].get<double>(), outer_us);
  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_NE(err.find(": wipe: "), std::string::npos) << err;
}

// ---- How names are deleted (--delete): each way says in the summary and the JSON which
// semantics its deletions had, and the ways agree with one another and with what the holder
// of a deleted file meets.

struct DeleteRun {
  std::optional<int> status;
  std::string err;
  std::optional<nlohmann::json> platform;  // the JSON's platform section, where it was written
  std::string summary;                     // the summary's "delete" line, where it was printed
  std::vector<std::string> left;           // the run's directory afterwards
};

DeleteRun run_deleting(const std::string& how) {
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-n", "3", "-s", "--delete=" + how, "--json", logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  run.read_rest(60s);
  DeleteRun result;
  result.status = run.wait_exit(60s);
  // Without Wine's own word on the volume it cannot name, which its JSON run prints as root.
  for (const std::string& line : lines_of(plain_lines(read_text(logs.file("err"))))) {
    if (!line.starts_with("wine: ")) result.err += line + "\n";
  }
  if (std::filesystem::exists(logs.file("run.json"))) {
    result.platform = nlohmann::json::parse(read_text(logs.file("run.json")))["platform"];
  }
  if (result.err.starts_with("wipe_stress: summary\n")) {
    result.summary = support::parse_summary(result.err).facts["delete"];
  }
  result.left = entries(dir.path());
  return result;
}

TEST(DeleteOptionTest, EachWayReportsTheSemanticsItsDeletionsHad) {
  const DeleteRun platform = run_deleting("platform");
  const DeleteRun classic = run_deleting("classic");
  const DeleteRun posix = run_deleting("posix");
  ASSERT_EQ(platform.status, 0) << platform.err;
  ASSERT_TRUE(platform.platform.has_value());
  const std::string semantics = (*platform.platform)["delete"];
  const std::uint64_t fallbacks = (*platform.platform)["delete_fallbacks"];
  if (!support::program_is_emulated()) {
    // An unlink releases the name at once: POSIX semantics, and nothing to fall back from.
    for (const DeleteRun* run : {&platform, &posix}) {
      EXPECT_EQ(run->status, 0) << run->err;
      ASSERT_TRUE(run->platform.has_value());
      EXPECT_EQ((*run->platform)["delete"], "posix");
      EXPECT_EQ((*run->platform)["delete_fallbacks"], 0);
      EXPECT_EQ(run->summary, "posix");
    }
    // The older Windows way cannot be had: a usage error, before anything is touched.
    EXPECT_EQ(classic.status, kUsageErrorStatus);
    EXPECT_EQ(classic.err,
              "wipe_stress: option '--delete=classic' is for Windows only (here platform and "
              "posix both unlink); see 'wipe_stress --help'\n");
    EXPECT_EQ(classic.left, std::vector<std::string>{});
    EXPECT_FALSE(classic.platform.has_value());
    return;
  }
  // Windows: the older way whenever it is asked for.
  EXPECT_EQ(classic.status, 0) << classic.err;
  ASSERT_TRUE(classic.platform.has_value());
  EXPECT_EQ((*classic.platform)["delete"], "classic");
  EXPECT_EQ((*classic.platform)["delete_fallbacks"], 0);
  EXPECT_EQ(classic.summary, "classic");
  // As the system deletes: the older way on a Windows that does not ask for POSIX semantics
  // (before 10 1903), with no fallback; from 1903 on, POSIX semantics where they are granted,
  // and where they are refused (Wine 8, FAT) a fallback for each of the five deletions of
  // three cycles: each wipe's, and the removal of each file re-created before the last.
  const std::string release = (*platform.platform)["release"];  // "10.0.18362"
  const bool asks = release.starts_with("10.0.") && std::stoul(release.substr(5)) >= 18362;
  if (!asks) {
    EXPECT_EQ(semantics, "classic");
    EXPECT_EQ(fallbacks, 0u);
    EXPECT_EQ(platform.summary, "classic");
  } else if (semantics == "posix") {
    EXPECT_EQ(fallbacks, 0u);
    EXPECT_EQ(platform.summary, "posix");
  } else {
    EXPECT_EQ(semantics, "classic");
    EXPECT_EQ(fallbacks, 5u);
    EXPECT_EQ(platform.summary, "classic (5 fallbacks)");
  }
  // Insisting on POSIX semantics gets them where the platform's way got them, and is refused
  // where the platform's way asked for them and fell back: before the run, with one line,
  // leaving nothing behind, neither a probe file nor test.dat nor the JSON file.
  if (semantics == "posix") {
    EXPECT_EQ(posix.status, 0) << posix.err;
  }
  if (fallbacks != 0) {
    EXPECT_EQ(posix.status, 1);
    EXPECT_TRUE(
        posix.err.starts_with("wipe_stress: --delete=posix: POSIX semantics are refused "
                              "in the working directory: "))
        << posix.err;
    EXPECT_EQ(std::count(posix.err.begin(), posix.err.end(), '\n'), 1) << posix.err;
    EXPECT_EQ(posix.left, std::vector<std::string>{});
    EXPECT_FALSE(posix.platform.has_value());
  }
  if (posix.status == 0) {
    ASSERT_TRUE(posix.platform.has_value());
    EXPECT_EQ((*posix.platform)["delete"], "posix");
    EXPECT_EQ((*posix.platform)["delete_fallbacks"], 0);
    EXPECT_EQ(posix.summary, "posix");
  }
}

// Windows: a scanner stand-in that shares deletion holds the cycle's file once it holds the
// payload. Every deletion works; only the older way leaves the deleted name pending until the
// holder lets go, which -w measures. With POSIX semantics no cycle meets the name.
class SharedHolderTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedHolderTest, KeepsTheNameOnlyFromADeletionTheOlderWay) {
  const char* holder = std::getenv("WIPE_STRESS_HOLDER");
  if (!support::program_is_emulated() || holder == nullptr) {
    GTEST_SKIP() << "Windows only: set WIPE_STRESS_EMULATOR and WIPE_STRESS_HOLDER";
  }
  ScratchDir dir;
  ScratchDir logs;
  StressProcess run({.args = {"-t", "8", "-w", "20s", "-v", "--delete", GetParam(), "--json",
                              logs.file("run.json")},
                     .directory = dir.path(),
                     .stderr_file = logs.file("err")});
  ASSERT_TRUE(run.read_line().has_value());
  StressProcess hold({.program = holder,
                      .args = {"test.dat", "1500", "nonempty", "share-delete"},
                      .directory = dir.path()});
  ASSERT_EQ(hold.read_line(), "held");
  EXPECT_EQ(hold.wait_exit(30s), 0);
  run.read_rest(60s);
  const std::optional<int> status = run.wait_exit(60s);
  const nlohmann::json json = nlohmann::json::parse(read_text(logs.file("run.json")));
  const nlohmann::json& blocked = json["latency"]["name blocked"];
  const std::string err = plain_lines(read_text(logs.file("err")));
  EXPECT_EQ(json["wipe_failures"], 0) << err;
  if (json["platform"]["delete"] == "posix") {
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(json["bad"], 0);
    EXPECT_EQ(blocked["count"], 0);
    EXPECT_EQ(err, "");
    return;
  }
  EXPECT_EQ(json["platform"]["delete"], "classic");
  EXPECT_EQ(status, 1);  // the cycle it held was bad
  EXPECT_EQ(json["bad"], 1);
  EXPECT_EQ(blocked["count"], 1);
  EXPECT_EQ(blocked["never_free"], 0);
  // The name came free when the holder let go, some 1.5 s after it took the file; Wine's
  // process start and teardown add their own latency.
  EXPECT_GE(blocked["min_us"].get<double>(), 1'000'000);
  EXPECT_LE(blocked["max_us"].get<double>(), 3'000'000);
  EXPECT_NE(err.find(": re-create: "), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Ways, SharedHolderTest, ::testing::Values("classic", "platform"),
                         [](const auto& way) { return std::string(way.param); });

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
        if (::chdir(dir.path().c_str()) != 0) return 126;
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out_fd = ::open("/dev/null", O_WRONLY);
        if (err_fd < 0 || out_fd < 0 || ::dup2(err_fd, 2) < 0 || ::dup2(out_fd, 1) < 0) return 126;
        std::vector<char*> argv{const_cast<char*>(WIPE_STRESS_UNSANITIZED_EXE)};
        for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // The limit comes last: this child is still the test program, whose sanitizer runtime
        // needs more room than the limit leaves for anything but the exec.
        const rlimit limit{kAddressSpace, kAddressSpace};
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
                  false}),
    support::CaseName());
#endif
