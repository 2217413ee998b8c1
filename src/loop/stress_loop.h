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

#include "loop/cycle_record.h"
#include "loop/defaults.h"
#include "loop/run_result.h"
#include "platform/os.h"

// The line printed after every cycle: "ok=N bad=N\n".
std::string tally_line(const StressTally& tally);

// Passing this as the cycle limit runs until the data file cannot be created.
inline constexpr std::uint64_t kNoCycleLimit = 0;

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

// What a run does besides the cycles and the tally; the defaults add nothing to a cycle.
struct StressConfig {
  using Clock = std::chrono::steady_clock;

  std::string file_name = kDefaultFileName;
  std::uint64_t file_size = kDefaultFileSize;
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
