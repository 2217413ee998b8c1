// The stress loop: write, wipe and delete, re-create, count, print; cycle after cycle, on one
// worker or several at once.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os.h"

struct StressTally {
  std::uint64_t ok = 0;   // cycles whose re-create succeeded
  std::uint64_t bad = 0;  // cycles whose re-create failed
};

// The line printed after every cycle: "ok=N bad=N\n".
std::string tally_line(const StressTally& tally);

// Passing this as the cycle limit runs until the data file cannot be created.
inline constexpr std::uint64_t kNoCycleLimit = 0;

// The steps of a cycle that can fail, in the order they run.
enum class CycleStep { kCreate, kPayloadWrite, kWipe, kRecreate };
inline constexpr std::size_t kCycleSteps = 4;
// How -v, the summary and the trace name a step.
const char* step_name(CycleStep step);

// What one cycle did. A cycle whose create failed ends the run; it is recorded for its
// failure but counted neither ok nor bad, and no line is printed for it.
struct CycleRecord {
  using Clock = std::chrono::steady_clock;

  unsigned worker = 1;      // from 1
  std::uint64_t cycle = 0;  // the run's number for it, over all workers, from 1, in start order
  bool ok = false;          // the re-create made a new file under a free name

  // Failed steps, each with the system's reason as the step left it.
  std::array<bool, kCycleSteps> failed = {};
  std::array<os::Error, kCycleSteps> reason = {};
  bool failed_at(CycleStep step) const { return failed[static_cast<std::size_t>(step)]; }

  // Times, read only when the run asks for them (StressConfig::timed).
  Clock::time_point start;     // when the cycle began
  Clock::duration create{};    // the create and the payload write
  Clock::duration wipe{};      // the wipe and its deletion
  Clock::duration recreate{};  // the re-create, without any wait for a blocked name
  Clock::duration total{};     // the whole cycle, its tally line included
  // With a wait for a blocked name (StressConfig::wait_free): how long after the failed
  // re-create a new file could be made; empty when the name was not blocked or never came
  // free (`never_free`).
  std::optional<Clock::duration> name_blocked;
  bool never_free = false;
};

// Consumes what the cycles record. A worker sink takes each cycle's record on the worker that
// ran it, without a lock, one sink per worker; a run sink takes every record under the run's
// one lock, in the order of the tally lines. Both hear when the run starts and when it ends.
class CycleSink {
 public:
  using Clock = CycleRecord::Clock;
  virtual ~CycleSink() = default;
  virtual void started(Clock::time_point /*when*/) {}
  virtual void record(const CycleRecord& cycle) = 0;
  virtual void finished(Clock::time_point /*when*/) {}
};

enum class StressEnd {
  kCycleLimit,    // ran the cycles asked for
  kTimeLimit,     // ran for the time asked for
  kBadCreate,     // a cycle could not create the data file; "bad creat" was printed
  kOutputFailed,  // the output failed for good; nothing more could be reported
  kStopped,       // the stop flag was raised; the run ended at a cycle boundary
};

struct StressResult {
  StressTally tally;
  StressEnd end = StressEnd::kCycleLimit;
  int output_error = 0;  // the errno value of the failed output, for kOutputFailed
  // Failures that do not decide a cycle's count but do decide a bounded run's status.
  std::uint64_t payload_failures = 0;
  std::uint64_t wipe_failures = 0;
  std::vector<StressTally> workers;  // each worker's share, in worker order
};

// What a run does besides the cycles and the tally; the defaults add nothing to a cycle.
struct StressConfig {
  using Clock = std::chrono::steady_clock;

  std::string file_name = "test.dat";
  std::uint64_t file_size = 1'000'000;
  // Workers at once. With one, the cycles run on the calling thread and no thread is started;
  // with more, worker k uses worker_file_name(file_name, k).
  unsigned jobs = 1;
  std::uint64_t cycle_limit = kNoCycleLimit;       // over all workers
  std::optional<Clock::duration> time_limit = {};  // end at the first cycle boundary after this
  // Print the tally at most once per this, and once more at the end, instead of after every
  // cycle.
  std::optional<Clock::duration> interval = {};
  // After a re-create finds the name taken, keep trying for up to this long.
  std::optional<Clock::duration> wait_free = {};
  // Gets a line for every failure: the cycle, the step and the system's reason. -1: nowhere.
  int failure_fd = -1;
  // Reads the clock for every step, for the sinks. Off: the clock is read only for the time
  // limit, the interval and the wait for a blocked name.
  bool timed = false;
  // One per worker (or empty): each worker's records, on its own thread.
  std::vector<CycleSink*> worker_sinks = {};
  CycleSink* run_sink = nullptr;
  // Read at every cycle boundary; once it is nonzero the run ends there (kStopped).
  const volatile std::sig_atomic_t* stop = nullptr;
};

// The name worker `worker` (from 1) uses when several run: "-k" put before the last
// extension, "test.dat" -> "test-1.dat", "data" -> "data-1".
std::string worker_file_name(const std::string& name, unsigned worker);

// Runs stress cycles in the current directory, writing "ok=N bad=N" to `out_fd` after every
// cycle (or at the interval). Ends after writing "bad creat" when a cycle cannot create its
// file, after `cycle_limit` cycles unless that is kNoCycleLimit, after the time limit, as soon
// as a line cannot be written, or when asked to stop.
StressResult run_stress(int out_fd, const StressConfig& config);
StressResult run_stress(int out_fd, std::uint64_t cycle_limit);
