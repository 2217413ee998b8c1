// wipe_stress: writes, wipes, deletes and re-creates "test.dat" in the current directory,
// cycle after cycle, printing how many re-creates succeeded and failed. Takes no arguments;
// runs until the file cannot be created, or until stopped.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "stress_loop.h"

int main() {
  const StressResult result = run_stress(STDOUT_FILENO, kNoCycleLimit);
  if (result.end == StressEnd::kOutputFailed) {
    // The tally is the program's whole product; without it a run would only wear the disk.
    std::fprintf(stderr, "wipe_stress: cannot write the tally: %s\n",
                 std::strerror(result.output_error));
    return 1;
  }
  return 0;
}
