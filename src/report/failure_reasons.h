// Why a run failed, in words: the lines at its end that say what of its cycles failed, so that
// no run ends in failure without a reason on standard error. Made from the run's facts alone,
// which the loop keeps as it counts; nothing here costs a cycle anything.
#pragma once

#include <string>
#include <vector>

#include "loop/run_result.h"

// The lines, each without the program's name and newline, in this order:
// - the cycles' failed steps: "3 of 3 payload writes failed: No space left on device", the
//   step of the run's first failure leading with that failure's reason, the other steps that
//   failed after it with their counts ("; 1 of 3 re-creates failed too");
// - the create that ended the run: "cannot create 'test-2.dat': Permission denied" (the name
//   as the worker used it), left out when `verbose`, whose own line for it is the last;
// - the workers of a run bounded in time that ran no cycle.
// None when every step of every cycle worked. `file` and `jobs` as the run had them.
std::vector<std::string> failure_reasons(const StressResult& result, const std::string& file,
                                         unsigned jobs, bool verbose);
