// The --stats summary as the program prints it, read back for the process tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct Summary {
  std::map<std::string, std::string> facts;  // "ended by" -> "SIGINT", ...
  // "re-create" -> min, median, p90, p99, p99.9, max; -1 where the row shows "-".
  std::map<std::string, std::vector<double>> latencies;
  // (step, reason) -> count, as the failures table gives them.
  std::map<std::pair<std::string, std::string>, std::uint64_t> failures;
  // Each worker's cycles, ok and bad, in worker order; empty with one worker.
  std::vector<std::vector<std::uint64_t>> workers;
};

// Reads the summary from standard error; fails the test when it is not there whole.
Summary parse_summary(const std::string& err);

// A count among the facts; UINT64_MAX when it is missing.
std::uint64_t count_of(const Summary& summary, const std::string& name);

// What every summary must satisfy, however the run ended.
void expect_consistent(const Summary& summary);

}  // namespace support
