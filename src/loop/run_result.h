// What a run ended with: its tally, the facts that decide its status, each worker's share.
// The reporters that sum a run up (the summary, the JSON) read this and the cycles' records
// (cycle_record.h), never how the loop runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loop/cycle_record.h"

struct StressTally {
  std::uint64_t ok = 0;   // cycles whose re-create succeeded
  std::uint64_t bad = 0;  // cycles whose re-create failed
};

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

// A failed step as the end of a run tells of it: which, the system's reason, and where.
struct FailedStep {
  Step step = Step::kCreate;
  os::Error reason = {};
  std::uint64_t cycle = 0;
  unsigned worker = 1;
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
  // What the end of a run says it failed of: the first failed step of the cycles counted, in
  // the order of the tally lines (the earliest step, where a cycle failed at several), and the
  // first create that failed. Kept as the records are counted, so that the reason costs the
  // cycles nothing.
  std::optional<FailedStep> first_failure;
  std::optional<FailedStep> failed_create;
};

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
