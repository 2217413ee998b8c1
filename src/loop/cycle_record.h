// What one stress cycle did, and the one way reporters hear of it. Reporters (-v, the
// statistics, the trace, the progress line) depend on this alone, never on how the loop runs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/os.h"

// The steps of a cycle, as -v, the summary, the JSON and the trace name them. The first four
// are what a cycle does and can fail; a latency is measured for every step but the payload
// write (timed with the create) and for the whole cycle.
enum class Step : std::uint8_t {
  kCreate,        // the create, timed with the payload write: "create", "create+payload"
  kPayloadWrite,  // "payload write"
  kWipe,          // the wipe with its deletion: "wipe", "wipe+delete"
  kRecreate,      // "re-create"
  kNameBlocked,   // with a wait for a blocked name: until a new file could be made under it
  kCycle,         // the whole cycle, its tally line included
};
inline constexpr std::size_t kCycleSteps = 4;  // the steps a cycle can fail at, kCreate first
inline constexpr std::size_t kSteps = 6;
// A failed step as -v, the summary's failures and the trace name it: "re-create".
const char* step_name(Step step);
// A measured latency as the summary and the JSON name it: "create+payload".
const char* step_label(Step step);

struct CycleRecord {
  using Clock = std::chrono::steady_clock;

  unsigned worker = 1;      // from 1
  std::uint64_t cycle = 0;  // the run's number for it, over all workers, from 1, in start order
  // False when the create failed: the cycle went no further, is counted neither ok nor bad,
  // has no tally line, and ends the run.
  bool created = true;
  bool ok = false;  // the re-create made a new file under a free name

  // Failed steps, each with the system's reason as the step left it.
  std::array<bool, kCycleSteps> failed = {};
  std::array<os::Error, kCycleSteps> reason = {};
  bool failed_at(Step step) const { return failed[static_cast<std::size_t>(step)]; }

  // Times, read only when the run asks for them (StressConfig::timed).
  Clock::time_point start;     // when the cycle began
  Clock::duration create{};    // the create and the payload write
  Clock::duration wipe{};      // the wipe and its deletion
  Clock::duration recreate{};  // the re-create, without any wait for a blocked name
  Clock::duration total{};     // the whole cycle, its tally line included
  // With a wait for a blocked name: how long after the failed re-create a new file could be
  // made; empty when the name was not blocked or never came free (`never_free`).
  std::optional<Clock::duration> name_blocked;
  bool never_free = false;

  // Whether the cycle's tally line went out: false when the output failed at it or before.
  // With an interval, whether the output stood when the cycle was counted.
  bool tally_written = true;
};

// Takes the records of a run's cycles. Every record a reporter gets is complete and is never
// changed afterwards; every reporter of a run gets the same records: every cycle that ran,
// the one whose create failed and those whose tally line could not be written among them.
// A reporter the run holds for one worker is called on that worker's thread; one it holds for
// the whole run is called in the order of the tally lines, one call at a time.
class Reporter {
 public:
  using Clock = CycleRecord::Clock;
  virtual ~Reporter() = default;
  // `when`: the run's start by its own clock, which its time limit is counted from.
  virtual void started(Clock::time_point /*when*/) {}
  virtual void record(const CycleRecord& cycle) = 0;
  virtual void finished(Clock::time_point /*when*/) {}
};
