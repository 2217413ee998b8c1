// wipe_stress: writes, wipes, deletes and re-creates "test.dat" in the current directory,
// cycle after cycle, printing how many re-creates succeeded and failed. Takes no arguments;
// runs until the file cannot be created, or until stopped.
#include <unistd.h>

#include "stress_loop.h"

int main() {
  run_stress(STDOUT_FILENO, kNoCycleLimit);
  return 0;
}
