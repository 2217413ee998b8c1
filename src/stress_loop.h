// The stress loop: write, wipe and delete, re-create, count, print; cycle after cycle.
#pragma once

#include <cstdint>
#include <string>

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
};

struct StressResult {
  StressTally tally;
  StressEnd end = StressEnd::kCycleLimit;
  int output_error = 0;  // the errno value of the failed output, for kOutputFailed
};

// Runs stress cycles on "test.dat" in the current directory, writing "ok=N bad=N" to `out_fd`
// after every cycle. Ends after writing "bad creat" when a cycle cannot create the file, after
// `cycle_limit` cycles unless that is kNoCycleLimit, or as soon as a line cannot be written.
StressResult run_stress(int out_fd, std::uint64_t cycle_limit);
