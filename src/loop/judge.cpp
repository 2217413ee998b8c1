/*
 * Turns a run's facts into its status and signal: a stop signal decides first, then the program's
 * own failures; a bounded run passes only on reaching its cycle or time bound with every step
 * working.
 */
#include "loop/stress_loop.h"

RunVerdict judge(const RunFacts& facts, bool bounded) {
  if (facts.signal != 0) return {1, facts.signal};
  constexpr int kFailed = 1;
  if (!facts.own_failure.empty() || facts.output_error != 0 || facts.results_failed) {
    return {kFailed, 0};
  }
  // Without a bound, failed cycles and a failed create do not fail the run; only the checks above
  // do.
  if (!bounded) return {0, 0};
  const bool reached_bound =
      facts.stopped_by == StressEnd::kCycleLimit || facts.stopped_by == StressEnd::kTimeLimit;
  const bool every_step_worked = !facts.bad_create && facts.bad == 0 &&
                                 facts.payload_failures == 0 && facts.wipe_failures == 0 &&
                                 facts.idle_workers == 0 && !facts.worse_than_baseline;
  return {reached_bound && every_step_worked ? 0 : kFailed, 0};
}
