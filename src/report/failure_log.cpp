#include "report/failure_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/file_ops.h"

void FailureLog::record(const CycleRecord& cycle) {
  if (lines_ == Lines::kEvery) {
    for (std::size_t step = 0; step < kCycleSteps; ++step) {
      if (cycle.failed[step]) say(cycle, static_cast<Step>(step), "");
    }
    return;
  }
  // The re-creates that fail are the tally's bad count, and a failed create ends the run with
  // its own line: only these two would pass unseen while the tally goes on.
  for (const Step step : {Step::kPayloadWrite, Step::kWipe}) {
    const auto at = static_cast<std::size_t>(step);
    if (!cycle.failed[at] || said_[at]) continue;
    said_[at] = true;
    say(cycle, step, " (the first; -v shows every one)");
  }
}

void FailureLog::say(const CycleRecord& cycle, Step step, const char* more) {
  const std::string why = os::describe(cycle.reason[static_cast<std::size_t>(step)]);
  char worker[32] = "";
  if (name_workers_) std::snprintf(worker, sizeof worker, "worker %u: ", cycle.worker);
  char line[512];
  const int size = std::snprintf(line, sizeof line, "wipe_stress: %scycle %" PRIu64 ": %s: %s%s\n",
                                 worker, cycle.cycle, step_name(step), why.c_str(), more);
  if (size <= 0) return;
  // Standard error that cannot be written has no one to tell; the run goes on.
  (void)file_ops::write_message(fd_, line,
                                std::min(static_cast<std::size_t>(size), sizeof line - 1));
}
