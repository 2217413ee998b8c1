// Runs of the program that make, compare and merge --json documents, for the tests of the
// modes that read them: each run to its end, with what it printed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stress_process.h"
#include "test_support.h"

namespace support {

// The runs' directories are on tmpfs where there is one: quick cycles, without the disk's
// syncs, whose times a busy machine spreads most.
std::string quick_parent();

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// The program with `options`, to its end: its status, standard output and standard error.
Outcome run_program(StressOptions options, const ScratchDir& logs);

// A bounded run of `cycles` in a directory of its own, its --json document written to `json`.
void make_run(const std::string& json_path, const std::string& cycles, const ScratchDir& logs,
              std::vector<std::string> more = {}, bool shim = false,
              std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace support
