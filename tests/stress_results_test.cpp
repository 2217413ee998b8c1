// The results as data against the real program: the JSON document and the trace against the
// tally, results files that cannot be made or fail later, a tally whose output fails, and a
// document that cannot be written whole. Run against the Windows build under Wine as well,
// where a case applies there.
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

using support::operator<<;  // prints a case as its name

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
  // A link made in @logs under this name before the run, to the run's data file: a name that
  // shows nothing yet, which the first cycle's create brings to life.
  const char* link_to_the_data_file = nullptr;
};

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
  if (c.link_to_the_data_file != nullptr) {
    ASSERT_EQ(::symlink(dir.file("test.dat").c_str(), logs.file(c.link_to_the_data_file).c_str()),
              0);
  }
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
    if (c.link_to_the_data_file != nullptr) left.emplace_back(c.link_to_the_data_file);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entries(logs.path()), left);
  }
}

// A run started in a directory that is gone has no path to name its results from: a relative
// name is refused, not taken from -C's directory, where it would be a data file's.
TEST(ResultsTest, ARelativeNameFromAWorkingDirectoryThatIsGoneIsRefused) {
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX removes a working directory";
  ScratchDir scratch;
  ScratchDir dir;
  const std::string gone = scratch.file("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  StressProcess run({.program = "/bin/sh",
                     .args = {"-c", R"(cd "$1" && rmdir "$1" && exec "$2" -C "$3" -n 2 "$4")", "sh",
                              gone, support::program_under_test(), dir.path(), "--json=test.dat"},
                     .directory = scratch.path(),
                     .stderr_file = scratch.file("err")});
  EXPECT_EQ(run.read_rest(), "");
  EXPECT_EQ(run.wait_exit(), 2);
  EXPECT_EQ(read_text(scratch.file("err")),
            "wipe_stress: cannot create the JSON file 'test.dat': the working directory it is "
            "named from cannot be found: No such file or directory\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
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
        ResultFileCase{"json_that_is_a_link_to_the_data_file_yet_to_be_made",
                       {"--json=@logs/run.json"},
                       2,
                       "wipe_stress: cannot write the JSON file to '@logs/run.json': it is the "
                       "run's data file 'test.dat'",
                       false,
                       {},
                       "POSIX links",
                       "run.json"},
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
// left half written: the new file is taken away, none is left under the name, and the run
// fails saying why.

struct CutShortCase {
  const char* name;
  bool needs_root;
  // Puts the JSON file where it cannot be written whole: its path, or empty when that
  // cannot be set up here. `scratch` is for mounts.
  std::function<std::string(StressOptions&, const ScratchDir& scratch)> prepare;
  const char* reason;
  std::function<void(const ScratchDir& scratch)> cleanup = {};
};

class JsonCutShortTest : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(JsonCutShortTest, LeavesNoFileAndFailsTheRun) {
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
  EXPECT_FALSE(std::filesystem::exists(json)) << "a document cut short is left";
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

// ---- A JSON file that no rename can replace, but a write in place can, is written in place
// at the end, as earlier versions wrote every one: the same file, now holding the document.
// One that neither way can write is refused before the run, rather than lost at its end.

struct InPlaceCase {
  const char* name;
  // Puts the JSON file where a rename cannot replace it: its path, or empty when that cannot
  // be set up here. `scratch` holds what it needs.
  std::function<std::string(StressOptions&, const ScratchDir& scratch)> prepare;
  const char* refusal;  // why the run is refused before it starts; nullptr when it runs
  std::function<void(const ScratchDir& scratch)> cleanup = {};
};

class JsonInPlaceTest : public ::testing::TestWithParam<InPlaceCase> {};

// A small tmpfs at `mount_point` with no file left to make, holding `run.json` (100 bytes of
// 'e') when `earlier`: that JSON file's path, or empty when that cannot be set up here.
std::string out_of_files(const std::string& mount_point, bool earlier) {
  if (::mkdir(mount_point.c_str(), 0777) != 0 ||
      ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,nr_inodes=4") != 0) {
    return "";
  }
  const std::string json = mount_point + "/run.json";
  if (earlier) support::write_file(json, 100, 'e');
  for (int i = 0; i < 8; ++i) {
    const std::string name = mount_point + "/" + std::to_string(i);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOSPC ? json : "";
    ::close(fd);
  }
  return "";
}

// A small tmpfs at `mount_point` holding `earlier` (100 bytes of 'e'), then filled until it
// has no block left; false when that cannot be set up here.
bool full_with_an_earlier_document(const std::string& mount_point, const std::string& earlier) {
  if (::mkdir(mount_point.c_str(), 0777) != 0 ||
      ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return false;
  }
  support::write_file(earlier, 100, 'e');
  const int fd = ::open((mount_point + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

TEST_P(JsonInPlaceTest, IsWrittenInPlaceOrRefusedBeforeTheRun) {
  const InPlaceCase& c = GetParam();
  if (!support::running_as_root()) GTEST_SKIP() << "needs root for owners and mounts";
  if (support::program_is_emulated()) GTEST_SKIP() << "POSIX owners and mounts";
  ScratchDir dir;
  ScratchDir scratch;
  StressOptions options{
      .args = {"-n", "2", "--size=0"}, .directory = dir.path(), .stderr_file = scratch.file("err")};
  const std::string json = c.prepare(options, scratch);
  if (json.empty()) GTEST_SKIP() << "cannot set up " << c.name << " here";
  const support::AtScopeExit cleanup([&] {
    if (c.cleanup) c.cleanup(scratch);
  });
  struct stat before {};
  const bool existed = ::stat(json.c_str(), &before) == 0;
  options.args.push_back("--json=" + json);
  {
    StressProcess run(options);
    const std::string out = run.read_rest();
    EXPECT_EQ(run.wait_exit(), c.refusal == nullptr ? 0 : 2);
    EXPECT_EQ(out.empty(), c.refusal != nullptr) << out;
  }
  const std::string err = read_text(scratch.file("err"));
  if (c.refusal != nullptr) {
    EXPECT_EQ(err, "wipe_stress: cannot create the JSON file '" + json + "': " + c.refusal + "\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    // An earlier document is kept whole.
    if (existed) {
      EXPECT_EQ(read_text(json), std::string(100, 'e'));
    }
    return;
  }
  EXPECT_EQ(err, "");
  const std::string text = read_text(json);
  ASSERT_TRUE(nlohmann::json::accept(text)) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["cycles"], 2);
  struct stat after {};
  ASSERT_EQ(::stat(json.c_str(), &after), 0);
  ASSERT_TRUE(existed);
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place";
  EXPECT_EQ(after.st_uid, before.st_uid);
}

std::string shared_sticky(const ScratchDir& scratch) {
  return scratch.file("sticky");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, JsonInPlaceTest,
    ::testing::Values(
        // Another user's file that everyone may write, in a sticky directory that is root's,
        // run by a third user: only the file's or the directory's owner may replace it (the
        // rename fails with EPERM), but anyone may write it.
        InPlaceCase{
            "shared_file_in_a_sticky_directory",
            [](StressOptions& o, const ScratchDir& scratch) {
              const std::string sticky = shared_sticky(scratch);
              const std::string file = sticky + "/shared.json";
              if (::mkdir(sticky.c_str(), 0777) != 0 || ::chmod(sticky.c_str(), 01777) != 0) {
                return std::string();
              }
              support::write_file(file, 100, 'x');
              constexpr uid_t kOwner = support::kUnprivilegedId - 1;
              if (::chown(file.c_str(), kOwner, kOwner) != 0 || ::chmod(file.c_str(), 0666) != 0) {
                return std::string();
              }
              // The program must be reachable by the unprivileged user wherever the
              // build lives.
              o.program = scratch.file("wipe_stress");
              std::filesystem::copy_file(support::program_under_test(), o.program);
              o.unprivileged = true;
              return file;
            },
            nullptr},
        // A file bind-mounted onto the name: a rename over a mount point fails with EBUSY.
        InPlaceCase{"bind_mounted_file",
                    [](StressOptions&, const ScratchDir& scratch) {
                      const std::string source = scratch.file("source.json");
                      const std::string target = scratch.file("run.json");
                      support::write_file(source, 100, 's');
                      support::write_file(target, 100, 't');
                      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                        return std::string();
                      }
                      return target;
                    },
                    nullptr,
                    [](const ScratchDir& scratch) {
                      ::umount2(scratch.file("run.json").c_str(), MNT_DETACH);
                    }},
        // Nothing under the name, in a file system with no file left to make: neither way
        // can write it, which is known before the run.
        InPlaceCase{
            "nothing_there_and_no_file_left_to_make",
            [](StressOptions&, const ScratchDir& scratch) {
              return out_of_files(tiny_mount(scratch), false);
            },
            "No space left on device",
            [](const ScratchDir& scratch) { ::umount2(tiny_mount(scratch).c_str(), MNT_DETACH); }},
        // An earlier document, in a file system with no file left to make: written in place,
        // it would be emptied first and most likely lost with the new one, so the run is
        // refused before it starts and the earlier document stays.
        InPlaceCase{
            "earlier_document_and_no_file_left_to_make",
            [](StressOptions&, const ScratchDir& scratch) {
              return out_of_files(tiny_mount(scratch), true);
            },
            "No space left on device",
            [](const ScratchDir& scratch) { ::umount2(tiny_mount(scratch).c_str(), MNT_DETACH); }},
        // An earlier document on a file system with no block left: the check's empty file
        // needs none, but the document does, and would only fail at the end.
        InPlaceCase{
            "earlier_document_on_a_full_file_system",
            [](StressOptions&, const ScratchDir& scratch) {
              const std::string json = tiny_mount(scratch) + "/run.json";
              return full_with_an_earlier_document(tiny_mount(scratch), json) ? json
                                                                              : std::string();
            },
            "No space left on device",
            [](const ScratchDir& scratch) { ::umount2(tiny_mount(scratch).c_str(), MNT_DETACH); }},
        // The same file bind-mounted onto the name, which the end writes in place: emptied
        // first, the earlier document would be lost with the new one.
        InPlaceCase{"bind_mounted_file_on_a_full_file_system",
                    [](StressOptions&, const ScratchDir& scratch) {
                      const std::string source = tiny_mount(scratch) + "/run.json";
                      const std::string target = scratch.file("run.json");
                      if (!full_with_an_earlier_document(tiny_mount(scratch), source))
                        return std::string();
                      support::write_file(target, 100, 't');
                      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                        return std::string();
                      }
                      return target;
                    },
                    "No space left on device",
                    [](const ScratchDir& scratch) {
                      ::umount2(scratch.file("run.json").c_str(), MNT_DETACH);
                      ::umount2(tiny_mount(scratch).c_str(), MNT_DETACH);
                    }}),
    support::CaseName());

}  // namespace
