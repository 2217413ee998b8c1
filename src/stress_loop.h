// The stress loop: write, wipe and delete, re-create, count, print; cycle after cycle, on one
// worker or several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cycle_record.h"
#include "os.h"

struct StressTally {
  std::uint64_t ok = 0;   // cycles whose re-create succeeded
  std::uint64_t bad = 0;  // cycles whose re-create failed
};

// The line printed after every cycle: "ok=N bad=N\n".
std::string tally_line(const StressTally& tally);

// Passing this as the cycle limit runs until the data file cannot be created.
inline constexpr std::uint64_t kNoCycleLimit = 0;

// Why the cycles stopped: the first reason that came, as the summary's "ended by" tells it.
// It is not the run's verdict: a failure that came after it still counts (RunFacts).
enum class StressEnd {
  kCycleLimit,    // ran the cycles asked for
  kTimeLimit,     // ran for the time asked for
  kBadCreate,     // a cycle could not create the data file
  kOutputFailed,  // the tally could not be written
  kStopped,       // a stop signal came; the run ended at a cycle boundary
  kOwnFailure,    // the program itself failed: memory, descriptors, a worker's exception
  kRefused,       // the caller's last check before the first cycle said no; nothing ran
};

// The facts that decide how a run ended. Each is set where it happens and only ever added to:
// nothing that comes later, from another worker or another reason to stop, takes one back.
struct RunFacts {
  StressEnd stopped_by = StressEnd::kCycleLimit;
  // The stop signal the run ends by: for kStopped, and for a run that a stop wound up without
  // the workers caught in a step, whatever ended its cycles first.
  int signal = 0;
  bool bad_create = false;  // some cycle's create failed; "bad creat" is printed
  int output_error = 0;     // the errno value of the tally's failed output; 0 when it stood
  std::uint64_t bad = 0;    // cycles whose re-create failed
  std::uint64_t payload_failures = 0;
  std::uint64_t wipe_failures = 0;
  unsigned idle_workers = 0;    // workers that ran no cycle of a run bounded in time
  std::string own_failure;      // the program's own failure, in a line; empty when none
  bool results_failed = false;  // a results file could not be written (set by the caller)
  // The run was slower or failed more often than the baseline it was compared with (set by
  // the caller, with --baseline).
  bool worse_than_baseline = false;
};

// How the process ends: with `status`, or, when `signal` is nonzero, by that signal.
struct RunVerdict {
  int status = 0;
  int signal = 0;
};

// The one judge of a run. A run stopped by a signal ends by it. Otherwise the program's own
// failures (the tally, a results file, memory, descriptors) give 1. An endless run (no -n, no
// -t) then ends with 0, its cycles' outcome being in the tally; a bounded one with 0 only if it
// reached its bound with every step of every cycle working, on every worker, and was no worse
// than its baseline.
RunVerdict judge(const RunFacts& facts, bool bounded);

// A worker that did not finish when the run was wound up after a stop signal: which, and
// the step it was in.
struct BlockedWorker {
  unsigned worker;
  std::string step;  // "create", "wipe", "re-create", "wait for the name", "tally", "reporting"
};

struct StressResult {
  StressTally tally;
  RunFacts facts;
  std::vector<StressTally> workers;    // each worker's share, in worker order
  std::vector<BlockedWorker> blocked;  // empty unless the run was wound up without them
  // False when a worker was caught in the middle of the reporters: they were not finished,
  // and may not be read.
  bool reporters_finished = true;
};

// What a run does besides the cycles and the tally; the defaults add nothing to a cycle.
struct StressConfig {
  using Clock = std::chrono::steady_clock;

  std::string file_name = "test.dat";
  std::uint64_t file_size = 1'000'000;
  // Workers at once. With one, the cycles run on the calling thread and no thread is started;
  // with more, worker k uses worker_file_name(file_name, k).
  unsigned jobs = 1;
  std::uint64_t cycle_limit = kNoCycleLimit;  // over all workers
  // End at the first cycle boundary after this; every worker runs at least one cycle.
  std::optional<Clock::duration> time_limit = {};
  // Print the tally at most once per this, and once more at the end, instead of after every
  // cycle.
  std::optional<Clock::duration> interval = {};
  // After a re-create finds the name taken, keep trying for up to this long.
  std::optional<Clock::duration> wait_free = {};
  // Reads the clock for every step, for the reporters. Off: the clock is read only for the
  // time limit, the interval and the wait for a blocked name.
  bool timed = false;
  // What consumes the cycles' records: each gets every record, complete, one call at a time,
  // in the order of the tally lines, on the worker that ran the cycle, never under the run's
  // lock.
  std::vector<Reporter*> reporters = {};
  // Read at every cycle boundary; once it is nonzero the run ends there (kStopped). Set by a
  // signal handler, hence lock-free.
  const std::atomic<int>* stop = nullptr;
  // With several workers, how long after a stop the run waits for workers caught in a step
  // that does not return (a scanner that never answers) before it is wound up without them.
  Clock::duration stop_grace = std::chrono::seconds(3);
  // Called once every worker has started and before the first cycle; false refuses the run
  // (kRefused) and no cycle runs. Where everything that can fail before a run has been had,
  // so that what it commits to (emptying a results file) happens only for a run that goes.
  std::function<bool()> ready = {};
};

// The name worker `worker` (from 1) uses when several run: "-k" put before the last
// extension, "test.dat" -> "test-1.dat", "data" -> "data-1".
std::string worker_file_name(const std::string& name, unsigned worker);

// Runs stress cycles in the current directory, writing "ok=N bad=N" to `out_fd` after every
// cycle (or at the interval). Ends after writing "bad creat" when a cycle cannot create its
// file, after `cycle_limit` cycles unless that is kNoCycleLimit, after the time limit, as soon
// as a line cannot be written, or when asked to stop. A worker that cannot be started throws
// std::system_error before any cycle has run.
StressResult run_stress(int out_fd, const StressConfig& config);
StressResult run_stress(int out_fd, std::uint64_t cycle_limit);
