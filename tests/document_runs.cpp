/*
 * Runs the stress program to its end and gathers its status, output and standard error into an
 * Outcome. Standard error always goes to stderr.txt in `logs` and is read back after the exit.
 * make_run gives each bounded --json run a fresh scratch directory, on /dev/shm when that is
 * writable.
 */
#include "document_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace support {

using namespace std::chrono_literals;

std::string quick_parent() {
  if (program_is_emulated()) return "";
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

Outcome run_program(StressOptions options, const ScratchDir& logs) {
  options.stderr_file = logs.file("stderr.txt");
  if (options.directory.empty()) options.directory = logs.path();
  StressProcess process(options);
  Outcome outcome;
  outcome.out = process.read_rest(60s);
  outcome.status = process.wait_exit(60s);
  outcome.err = plain_lines(read_text(logs.file("stderr.txt")));
  return outcome;
}

void make_run(const std::string& json_path, const std::string& cycles, const ScratchDir& logs,
              std::vector<std::string> more, bool shim,
              std::vector<std::pair<std::string, std::string>> env) {
  ScratchDir dir(quick_parent());
  std::vector<std::string> args{"-n", cycles, "--json=" + json_path};
  args.insert(args.end(), more.begin(), more.end());
  const Outcome run =
      run_program({.args = args, .directory = dir.path(), .env = env, .fault_shim = shim}, logs);
  // ASSERT_EQ returns only from make_run, so a caller that must stop on a failed run checks for
  // the fatal failure itself.
  ASSERT_EQ(run.status, 0) << run.err;
}

}  // namespace support
