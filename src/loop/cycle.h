// One stress cycle, on its own: create and fill the file, wipe and delete it, create it again,
// and the record of what happened. The run (stress_loop.cpp) calls it cycle after cycle on each
// worker; nothing here knows of workers, the tally or the reporters.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "loop/cycle_record.h"
#include "platform/os.h"

namespace stress_cycle {

using Clock = CycleRecord::Clock;

// What a worker's cycles take from the run: the same for every cycle of that worker.
struct CycleSettings {
  const char* path;
  std::uint64_t size;
  bool timed;
  std::optional<Clock::duration> wait_free;
  const std::atomic<int>* stop;
};

// Where each worker is, for naming those that a stop finds caught in a step.
enum class Phase : int {
  kIdle,
  kCreating,
  kWiping,
  kRecreating,
  kWaitingForName,
  kQueued,  // its cycle done, waiting for its turn: it leaves on its own once the run is closed
  kTally,
  kReporting
};

// The words for where a worker is caught: "wipe", "between cycles".
const char* phase_name(Phase phase);

// One cycle: create and fill the file, wipe and delete it, create it again. Records what
// happened; record.created is false when the create failed, which ends the run.
void run_cycle(const CycleSettings& settings, CycleRecord& record, std::atomic<Phase>& phase);

// A deadline `after` past `from`, or the end of the clock when that lies beyond it: durations
// of centuries are accepted, and the clock counts from the machine's start.
Clock::time_point deadline_after(Clock::time_point from, Clock::duration after);

// The first failed step whose reason is the program's own descriptor limit, if any: such a
// cycle says nothing about the file system, and is not counted.
std::optional<Step> out_of_descriptors(const CycleRecord& record);

}  // namespace stress_cycle
