// The tally lines and the --stats summary as the program prints them, read back for the process
// tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct Tally {
  std::uint64_t ok;
  std::uint64_t bad;
};

// "ok=N bad=M", and nothing else.
std::optional<Tally> parse_tally(const std::string& line);

// Every line is a whole tally, and each counts exactly one cycle more than the one before.
void expect_one_cycle_a_line(const std::vector<std::string>& lines);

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
