#include "report/failure_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/file_ops.h"

void FailureLog::record(const CycleRecord& cycle) {
  for (std::size_t step = 0; step < kCycleSteps; ++step) {
    if (!cycle.failed[step]) continue;
    const std::string why = os::describe(cycle.reason[step]);
    char worker[32] = "";
    if (name_workers_) std::snprintf(worker, sizeof worker, "worker %u: ", cycle.worker);
    char line[512];
    const int size =
        std::snprintf(line, sizeof line, "wipe_stress: %scycle %" PRIu64 ": %s: %s\n", worker,
                      cycle.cycle, step_name(static_cast<Step>(step)), why.c_str());
    if (size <= 0) continue;
    // Standard error that cannot be written has no one to tell; the run goes on.
    (void)file_ops::write_all(fd_, line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
  }
}
