// The stress loop: write, wipe and delete, re-create, count, print; cycle after cycle.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

struct RunStats;

struct StressTally {
  std::uint64_t ok = 0;   // cycles whose re-create succeeded
  std::uint64_t bad = 0;  // cycles whose re-create failed
};

// The line printed after every cycle: "ok=N bad=N\n".
std::string tally_line(const StressTally& tally);

// Passing this as the cycle limit runs until the data file cannot be created.
inline constexpr std::uint64_t kNoCycleLimit = 0;

enum class StressEnd {
  kCycleLimit,    // ran the cycles asked for
  kBadCreate,     // a cycle could not create the data file; "bad creat" was printed
  kOutputFailed,  // the output failed for good; nothing more could be reported
  kStopped,       // the stop flag was raised; the run ended at a cycle boundary
};

struct StressResult {
  StressTally tally;
  StressEnd end = StressEnd::kCycleLimit;
  int output_error = 0;  // the errno value of the failed output, for kOutputFailed
};

// What a run does besides the cycles and the tally; the defaults add nothing to a cycle.
struct StressConfig {
  std::uint64_t cycle_limit = kNoCycleLimit;
  // Gets a line for every failure: the cycle, the step and the system's reason. -1: nowhere.
  int failure_fd = -1;
  // Times every step and counts the wipe's failures. nullptr: nothing is measured.
  RunStats* stats = nullptr;
  // Read at every cycle boundary; once it is nonzero the run ends there (kStopped).
  const volatile std::sig_atomic_t* stop = nullptr;
};

// Runs stress cycles on "test.dat" in the current directory, writing "ok=N bad=N" to `out_fd`
// after every cycle. Ends after writing "bad creat" when a cycle cannot create the file, after
// `cycle_limit` cycles unless that is kNoCycleLimit, as soon as a line cannot be written, or
// when asked to stop.
StressResult run_stress(int out_fd, const StressConfig& config);
StressResult run_stress(int out_fd, std::uint64_t cycle_limit);
