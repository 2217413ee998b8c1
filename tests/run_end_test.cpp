// How a run ends, in-process: the one judge as a table, and the loop's ends with several
// workers, where one worker's failure comes after another has ended the run. The faults are
// ordered between the workers through the file layer's fault hook and the reporters, never
// by sleeping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "case_name.h"
#include "loop/stress_loop.h"
#include "platform/file_ops.h"
#include "report/failure_reasons.h"
#include "report/run_stats.h"
#include "test_support.h"

namespace {

using support::operator<<;  // prints a case as its name

// ---- The judge.

struct JudgeCase {
  const char* name;
  RunFacts facts;
  bool bounded;
  RunVerdict verdict;
};

RunFacts ended(StressEnd why) {
  RunFacts facts;
  facts.stopped_by = why;
  return facts;
}

template <typename Change>
RunFacts with(RunFacts facts, Change change) {
  change(facts);
  return facts;
}

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, GivesTheStatusTheFactsCallFor) {
  const JudgeCase& c = GetParam();
  const RunVerdict verdict = judge(c.facts, c.bounded);
  EXPECT_EQ(verdict.signal, c.verdict.signal);
  if (c.verdict.signal == 0) {
    EXPECT_EQ(verdict.status, c.verdict.status);
  }
}

const RunFacts kClean = ended(StressEnd::kCycleLimit);

INSTANTIATE_TEST_SUITE_P(
    Facts, JudgeTest,
    ::testing::Values(
        JudgeCase{"bound_reached_clean", kClean, true, {0, 0}},
        JudgeCase{"time_bound_reached_clean", ended(StressEnd::kTimeLimit), true, {0, 0}},
        JudgeCase{"bad_cycle", with(kClean, [](RunFacts& f) { f.bad = 1; }), true, {1, 0}},
        JudgeCase{"payload_failure",
                  with(kClean, [](RunFacts& f) { f.payload_failures = 2; }),
                  true,
                  {1, 0}},
        JudgeCase{
            "wipe_failure", with(kClean, [](RunFacts& f) { f.wipe_failures = 1; }), true, {1, 0}},
        // A create that failed after another worker reached the bound still counts.
        JudgeCase{"bad_create_after_the_bound",
                  with(kClean, [](RunFacts& f) { f.bad_create = true; }),
                  true,
                  {1, 0}},
        JudgeCase{"bad_create_ends_an_endless_run", ended(StressEnd::kBadCreate), false, {0, 0}},
        JudgeCase{"bad_create_ends_a_bounded_run", ended(StressEnd::kBadCreate), true, {1, 0}},
        JudgeCase{"worse_than_the_baseline",
                  with(kClean, [](RunFacts& f) { f.worse_than_baseline = true; }),
                  true,
                  {1, 0}},
        JudgeCase{
            "worse_than_the_baseline_endless",
            with(ended(StressEnd::kBadCreate), [](RunFacts& f) { f.worse_than_baseline = true; }),
            false,
            {0, 0}},
        JudgeCase{"idle_worker",
                  with(ended(StressEnd::kTimeLimit), [](RunFacts& f) { f.idle_workers = 1; }),
                  true,
                  {1, 0}},
        // The tally that failed after the bound was reached, on either kind of run.
        JudgeCase{"output_failed_after_the_bound",
                  with(kClean, [](RunFacts& f) { f.output_error = EPIPE; }),
                  true,
                  {1, 0}},
        JudgeCase{
            "output_failed_endless",
            with(ended(StressEnd::kOutputFailed), [](RunFacts& f) { f.output_error = ENOSPC; }),
            false,
            {1, 0}},
        JudgeCase{"results_file_failed",
                  with(kClean, [](RunFacts& f) { f.results_failed = true; }),
                  false,
                  {1, 0}},
        JudgeCase{"own_failure",
                  with(ended(StressEnd::kOwnFailure), [](RunFacts& f) { f.own_failure = "x"; }),
                  false,
                  {1, 0}},
        JudgeCase{"bad_cycles_in_an_endless_run",
                  with(ended(StressEnd::kBadCreate), [](RunFacts& f) { f.bad = 7; }),
                  false,
                  {0, 0}},
        JudgeCase{"stopped_by_a_signal",
                  with(ended(StressEnd::kStopped), [](RunFacts& f) { f.signal = SIGINT; }),
                  true,
                  {1, SIGINT}},
        // The signal is how the run ended, even with failures told on standard error.
        JudgeCase{"stopped_after_a_failure",
                  with(ended(StressEnd::kStopped),
                       [](RunFacts& f) {
                         f.signal = SIGTERM;
                         f.output_error = EPIPE;
                         f.bad = 3;
                       }),
                  false,
                  {1, SIGTERM}},
        // Wound up by a stop after the bound had ended the cycles: the signal still ends it.
        JudgeCase{"wound_up_by_a_stop_after_the_bound",
                  with(kClean, [](RunFacts& f) { f.signal = SIGINT; }),
                  true,
                  {1, SIGINT}},
        JudgeCase{"refused", ended(StressEnd::kRefused), true, {1, 0}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- What the end of a failed run says of its cycles: one line for the steps, with the
// first failure's reason, one for the create that ended it, one for idle workers.

struct ReasonCase {
  const char* name;
  StressResult result;
  std::vector<std::string> lines;
  unsigned jobs = 1;
  bool verbose = false;
};

StressResult counted(std::uint64_t ok, std::uint64_t bad,
                     const std::function<void(RunFacts&)>& change) {
  StressResult result;
  result.tally = {ok, bad};
  result.facts.bad = bad;
  change(result.facts);
  return result;
}

FailedStep failed(Step step, int error, std::uint64_t cycle = 1, unsigned worker = 1) {
  return {step, os::Error{error, false}, cycle, worker};
}

class ReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTest, SaysWhatFailedHowOftenAndWhyFirst) {
  const ReasonCase& c = GetParam();
  EXPECT_EQ(failure_reasons(c.result, "test.dat", c.jobs, c.verbose), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ReasonTest,
    ::testing::Values(
        ReasonCase{"clean", counted(5, 0, [](RunFacts&) {}), {}},
        ReasonCase{"every_payload_write",
                   counted(3, 0,
                           [](RunFacts& f) {
                             f.payload_failures = 3;
                             f.first_failure = failed(Step::kPayloadWrite, ENOSPC);
                           }),
                   {"3 of 3 payload writes failed: No space left on device"}},
        ReasonCase{
            "one_cycle",
            counted(0, 1, [](RunFacts& f) { f.first_failure = failed(Step::kRecreate, EEXIST); }),
            {"1 of 1 re-create failed: File exists"}},
        // The first failure leads, whatever the order of the steps.
        ReasonCase{"a_wipe_then_re_creates_and_payload_writes",
                   counted(3, 2,
                           [](RunFacts& f) {
                             f.wipe_failures = 1;
                             f.payload_failures = 4;
                             f.first_failure = failed(Step::kWipe, EPERM, 2);
                           }),
                   {"1 of 5 wipes failed: Operation not permitted; 4 of 5 payload writes and 2 "
                    "of 5 re-creates failed too"}},
        ReasonCase{"a_create",
                   counted(7, 0,
                           [](RunFacts& f) {
                             f.bad_create = true;
                             f.failed_create = failed(Step::kCreate, EACCES, 8);
                           }),
                   {"cannot create 'test.dat': Permission denied"}},
        ReasonCase{"a_workers_create",
                   counted(7, 0,
                           [](RunFacts& f) {
                             f.bad_create = true;
                             f.failed_create = failed(Step::kCreate, EACCES, 8, 3);
                           }),
                   {"cannot create 'test-3.dat': Permission denied"},
                   4},
        // --verbose's own line for the create is the last it printed.
        ReasonCase{"a_create_verbose",
                   counted(7, 0,
                           [](RunFacts& f) {
                             f.bad_create = true;
                             f.failed_create = failed(Step::kCreate, EACCES, 8);
                           }),
                   {},
                   1,
                   true},
        ReasonCase{"re_creates_then_a_create",
                   counted(5, 2,
                           [](RunFacts& f) {
                             f.first_failure = failed(Step::kRecreate, EACCES, 3);
                             f.bad_create = true;
                             f.failed_create = failed(Step::kCreate, ENOENT, 8);
                           }),
                   {"2 of 7 re-creates failed: Permission denied",
                    "cannot create 'test.dat': No such file or directory"}},
        ReasonCase{"an_idle_worker",
                   counted(9, 0, [](RunFacts& f) { f.idle_workers = 1; }),
                   {"1 of 4 workers ran no cycle before the time limit"},
                   4}),
    support::CaseName());

// ---- The loop's ends.

// What the fault hook does, set by each test; the hook is a plain function, so it lives here.
struct Faults {
  std::mutex lock;
  std::condition_variable changed;
  std::string hold_create_of;  // this name's first create waits until `released`...
  int held_create_error = 0;   // ...and then fails with this, or goes on when it is 0
  bool held = false;
  bool released = false;
  bool left = false;       // the held create has returned
  int write_fd = -1;       // writes to this descriptor...
  int writes_allowed = 0;  // ...succeed this many times, then fail with `write_error`
  int write_error = 0;
  std::string refuse_overwrite_of;  // the wipe's open of this name fails with `overwrite_error`
  int overwrite_error = 0;

  void release() {
    {
      const std::lock_guard<std::mutex> hold(lock);
      released = true;
    }
    changed.notify_all();
  }
};
Faults* faults = nullptr;

int inject(file_ops::Call call, const char* name, int fd) {
  Faults& f = *faults;
  std::unique_lock<std::mutex> hold(f.lock);
  switch (call) {
    case file_ops::Call::kCreate:
      if (f.hold_create_of.empty() || f.hold_create_of != name || f.held) {
        return 0;
      } else {
        f.held = true;
        f.changed.wait(hold, [&f] { return f.released; });
        f.left = true;
        f.changed.notify_all();
        return f.held_create_error;
      }
    case file_ops::Call::kWrite:
      if (fd != f.write_fd || f.write_error == 0) return 0;
      return f.writes_allowed-- > 0 ? 0 : f.write_error;
    case file_ops::Call::kOverwrite:
      return !f.refuse_overwrite_of.empty() && f.refuse_overwrite_of == name ? f.overwrite_error
                                                                             : 0;
    case file_ops::Call::kRemove:
      break;
  }
  return 0;
}

// Counts what it is given, as every reporter must see it; and can act on a record.
class CountingReporter : public Reporter {
 public:
  std::function<void(const CycleRecord&)> on_record;
  std::uint64_t records = 0;
  std::uint64_t counted = 0;  // records of cycles that counted ok or bad
  std::uint64_t ok = 0;
  std::uint64_t bad_creates = 0;
  std::uint64_t name_blocked = 0;
  std::uint64_t never_free = 0;
  std::vector<std::uint64_t> per_worker = std::vector<std::uint64_t>(64);
  bool finished_ = false;

  void record(const CycleRecord& cycle) override {
    ++records;
    if (cycle.created) {
      ++counted;
      ok += cycle.ok ? 1 : 0;
      ++per_worker[cycle.worker];
    } else {
      ++bad_creates;
    }
    name_blocked += cycle.name_blocked ? 1 : 0;
    never_free += cycle.never_free ? 1 : 0;
    if (on_record) on_record(cycle);
  }
  void finished(Clock::time_point /*when*/) override { finished_ = true; }
};

class RunEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    faults = &faults_;
    file_ops::fault_hook.store(inject);
  }
  void TearDown() override {
    // A create still held is let go, and waited for, before the hook goes.
    faults_.release();
    {
      std::unique_lock<std::mutex> hold(faults_.lock);
      if (faults_.held) {
        faults_.changed.wait_for(hold, std::chrono::minutes(2), [this] { return faults_.left; });
      }
    }
    file_ops::fault_hook.store(nullptr);
    faults = nullptr;
    std::filesystem::current_path(home_);
  }

  // The tally's output: a file in the scratch directory's neighbour, read back by out().
  int out_fd() {
    if (!out_) {
      out_ = UniqueFd(
          ::open(logs_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    return out_.get();
  }
  std::string out() const { return support::read_text(logs_.file("out")); }

  // Two workers and a time bound of 1 ns: worker 2's first create waits until worker 1's
  // first cycle is reported; worker 1 then finds the bound passed at its next boundary and
  // ends the run, while worker 2's cycle comes back as `faults_` say.
  StressResult run_with_worker_two_after_the_bound(CountingReporter& reporter) {
    faults_.hold_create_of = "test-2.dat";
    reporter.on_record = [this](const CycleRecord& cycle) {
      if (cycle.worker == 1) faults_.release();
    };
    return run_stress(out_fd(), StressConfig{.jobs = 2,
                                             .time_limit = std::chrono::nanoseconds(1),
                                             .reporters = {&reporter}});
  }

  support::ScratchDir dir_;
  support::ScratchDir logs_;
  std::filesystem::path home_;
  Faults faults_;
  UniqueFd out_;
};

std::uint64_t cycles_of(const StressResult& result) {
  return result.tally.ok + result.tally.bad;
}

// A failure on one worker in a cycle that began before another worker ended the run by its
// bound: it is printed and judged, not dropped because the bound came first.
TEST_F(RunEndTest, ACreateThatFailsAfterAnotherWorkerReachedTheBoundIsPrintedAndJudged) {
  faults_.held_create_error = EACCES;
  CountingReporter reporter;
  const StressResult result = run_with_worker_two_after_the_bound(reporter);
  EXPECT_TRUE(result.facts.bad_create);
  EXPECT_EQ(judge(result.facts, true).status, 1);
  const std::string text = out();
  EXPECT_EQ(text.substr(text.size() - 10), "bad creat\n") << text;
  EXPECT_EQ(reporter.bad_creates, 1u);
}

// The same for the tally's output: a line that fails after the bound was reached is the
// run's failure, with its own error.
TEST_F(RunEndTest, AnOutputThatFailsAfterAnotherWorkerReachedTheBoundIsJudged) {
  faults_.held_create_error = 0;  // worker 2's cycle goes on; only its tally line fails
  faults_.write_fd = out_fd();
  faults_.writes_allowed = 1;
  faults_.write_error = EPIPE;
  CountingReporter reporter;
  const StressResult result = run_with_worker_two_after_the_bound(reporter);
  EXPECT_EQ(result.facts.output_error, EPIPE);
  EXPECT_EQ(judge(result.facts, true).status, 1);
  // Both cycles ran and counted, and every reporter heard of both.
  EXPECT_EQ(cycles_of(result), 2u);
  EXPECT_EQ(reporter.counted, 2u);
}

// With an interval, the last tally line is the one that tells the run's end: one that cannot
// be written fails the run, as any other line does.
TEST_F(RunEndTest, AFinalTallyThatCannotBeWrittenFailsTheRun) {
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full) << std::strerror(errno);
  const StressResult result =
      run_stress(full.get(), StressConfig{.cycle_limit = 5, .interval = std::chrono::hours(1)});
  EXPECT_EQ(cycles_of(result), 5u);
  EXPECT_EQ(result.facts.output_error, ENOSPC);
  EXPECT_EQ(judge(result.facts, true).status, 1);
}

// Every reporter counts the cycles the tally counts, the cycle whose line failed among them.
struct AgreeCase {
  const char* name;
  unsigned jobs;
  std::uint64_t cycles;
  std::optional<std::chrono::hours> interval;
};

class ReportersAgreeTest : public RunEndTest, public ::testing::WithParamInterface<AgreeCase> {};

TEST_P(ReportersAgreeTest, AfterTheOutputFails) {
  const AgreeCase& c = GetParam();
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  CountingReporter reporter;
  std::unique_ptr<RunStats[]> stats = allocate_run_stats(1);
  ASSERT_TRUE(stats);
  const StressResult result =
      run_stress(full.get(), StressConfig{.jobs = c.jobs,
                                          .cycle_limit = c.cycles,
                                          .interval = c.interval,
                                          .timed = true,
                                          .reporters = {&reporter, &stats[0]}});
  EXPECT_EQ(result.facts.output_error, ENOSPC);
  EXPECT_GE(cycles_of(result), 1u);
  EXPECT_EQ(reporter.counted, cycles_of(result));
  EXPECT_EQ(stats[0].latency(Step::kCycle).count(), cycles_of(result));
  std::uint64_t shares = 0;
  for (unsigned worker = 1; worker <= c.jobs; ++worker) {
    EXPECT_EQ(reporter.per_worker[worker],
              result.workers[worker - 1].ok + result.workers[worker - 1].bad);
    shares += reporter.per_worker[worker];
  }
  EXPECT_EQ(shares, cycles_of(result));
  EXPECT_TRUE(reporter.finished_);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReportersAgreeTest,
                         ::testing::Values(AgreeCase{"one_worker", 1, 5, std::nullopt},
                                           AgreeCase{"eight_workers", 8, 400, std::nullopt},
                                           AgreeCase{"eight_workers_interval", 8, 400,
                                                     std::chrono::hours(1)}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Every worker of a run bounded in time runs a cycle, however short the bound and however
// many workers there are for the processors.
TEST_F(RunEndTest, EveryWorkerOfARunBoundedInTimeRunsACycle) {
  constexpr unsigned kJobs = 32;
  const StressResult result =
      run_stress(out_fd(), StressConfig{.jobs = kJobs, .time_limit = std::chrono::nanoseconds(1)});
  ASSERT_EQ(result.workers.size(), kJobs);
  for (unsigned worker = 0; worker < kJobs; ++worker) {
    EXPECT_GE(result.workers[worker].ok + result.workers[worker].bad, 1u)
        << "worker " << worker + 1;
  }
  EXPECT_EQ(result.facts.idle_workers, 0u);
  EXPECT_EQ(judge(result.facts, true).status, 0);
}

// A wipe that never wrote (its open refused, as a content scanner refuses it) leaves a file
// nobody overwrote: the wait for the name neither deletes it nor times the program's own
// deletion as a blocked name.
TEST_F(RunEndTest, AWipeThatNeverRanGivesNoBlockedNameAndNoRetriedDeletion) {
  faults_.refuse_overwrite_of = "test.dat";
  faults_.overwrite_error = EPERM;
  CountingReporter reporter;
  const StressResult result =
      run_stress(out_fd(), StressConfig{.cycle_limit = 3,
                                        .wait_free = std::chrono::seconds(30),
                                        .reporters = {&reporter}});
  EXPECT_EQ(result.tally.bad, 3u);
  EXPECT_EQ(result.facts.wipe_failures, 3u);
  EXPECT_EQ(reporter.name_blocked, 0u);
  EXPECT_EQ(reporter.never_free, 0u);
  // The last cycle's file is there, as the payload left it.
  EXPECT_EQ(std::filesystem::file_size("test.dat"), 1'000'000u);
}

// Deadlines centuries away saturate instead of overflowing the clock: an interval that never
// comes gives one line, at the end.
TEST_F(RunEndTest, DeadlinesBeyondTheClockSaturate) {
  const StressResult result = run_stress(
      out_fd(),
      StressConfig{.cycle_limit = 5, .interval = std::chrono::steady_clock::duration::max()});
  EXPECT_EQ(cycles_of(result), 5u);
  EXPECT_EQ(out(), "ok=5 bad=0\n");
}

// Running out of descriptors is the program's own failure: no cycle is counted bad for it.
TEST_F(RunEndTest, RunningOutOfDescriptorsIsTheProgramsFailureNotABadCycle) {
  faults_.refuse_overwrite_of = "test.dat";
  faults_.overwrite_error = EMFILE;
  CountingReporter reporter;
  const StressResult result =
      run_stress(out_fd(), StressConfig{.cycle_limit = 5, .reporters = {&reporter}});
  EXPECT_EQ(result.facts.stopped_by, StressEnd::kOwnFailure);
  EXPECT_NE(result.facts.own_failure.find("EMFILE"), std::string::npos) << result.facts.own_failure;
  EXPECT_EQ(result.tally.bad, 0u);
  EXPECT_EQ(reporter.records, 0u);
  EXPECT_EQ(judge(result.facts, true).status, 1);
}

// A reporter that runs out of memory on a worker ends the run as the program's failure, with
// what was recorded; it does not end the process.
class ThrowingReporter : public Reporter {
 public:
  void record(const CycleRecord& cycle) override {
    if (cycle.cycle >= 3) throw std::bad_alloc();
  }
};

class WorkerExceptionTest : public RunEndTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(WorkerExceptionTest, EndsTheRunAsTheProgramsFailure) {
  ThrowingReporter thrower;
  CountingReporter reporter;
  const StressResult result = run_stress(
      out_fd(),
      StressConfig{.jobs = GetParam(), .cycle_limit = 100, .reporters = {&reporter, &thrower}});
  EXPECT_EQ(result.facts.stopped_by, StressEnd::kOwnFailure);
  EXPECT_NE(result.facts.own_failure.find("memory"), std::string::npos);
  EXPECT_LT(cycles_of(result), 100u);
  EXPECT_TRUE(reporter.finished_);
  EXPECT_EQ(judge(result.facts, true).status, 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerExceptionTest, ::testing::Values(1u, 4u));

// A last check that says no before the first cycle leaves nothing touched, with any number of
// workers, all of whom had been started.
class RefusedTest : public RunEndTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RefusedTest, TouchesNothing) {
  bool asked = false;
  const StressResult result =
      run_stress(out_fd(), StressConfig{.jobs = GetParam(), .cycle_limit = 10, .ready = [&asked] {
                                          asked = true;
                                          return false;
                                        }});
  EXPECT_TRUE(asked);
  EXPECT_EQ(result.facts.stopped_by, StressEnd::kRefused);
  EXPECT_EQ(cycles_of(result), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  EXPECT_EQ(out(), "");
}

INSTANTIATE_TEST_SUITE_P(Workers, RefusedTest, ::testing::Values(1u, 3u));

// A step that never returns (a scanner that never answers) cannot keep a stop from ending a
// run of several workers: after the grace, the run is wound up with what was recorded, and
// the worker caught is named with its step.
TEST_F(RunEndTest, AStopEndsTheRunDespiteAWorkerCaughtInAStep) {
  faults_.hold_create_of = "test-2.dat";
  faults_.held_create_error = EACCES;
  std::atomic<int> stop{0};
  CountingReporter reporter;
  reporter.on_record = [&stop](const CycleRecord& cycle) {
    if (cycle.worker == 1 && cycle.cycle >= 1) stop.store(SIGINT);
  };
  const StressResult result =
      run_stress(out_fd(), StressConfig{.jobs = 2,
                                        .reporters = {&reporter},
                                        .stop = &stop,
                                        .stop_grace = std::chrono::milliseconds(100)});
  EXPECT_EQ(result.facts.stopped_by, StressEnd::kStopped);
  EXPECT_EQ(result.facts.signal, SIGINT);
  ASSERT_EQ(result.blocked.size(), 1u);
  EXPECT_EQ(result.blocked[0].worker, 2u);
  EXPECT_EQ(result.blocked[0].step, "create");
  EXPECT_TRUE(result.reporters_finished);
  EXPECT_EQ(reporter.counted, cycles_of(result));
  EXPECT_FALSE(result.facts.bad_create);  // what the caught worker met later is left out
}

}  // namespace
