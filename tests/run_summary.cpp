/*
 * Reads the program's tally lines and `--stats` summary back from standard error and checks what
 * any summary must satisfy. parse_summary finds the "wipe_stress: summary" line, then splits each
 * later line into an 18-column label and its values. The "failures", "latency (us)" and "worker"
 * labels switch which table the following lines fill. expect_consistent then checks the parsed
 * Summary against itself: ok plus bad against cycles, worker rows against the totals, and the
 * ordering and bounds of latencies.
 */
#include "run_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "stress_process.h"

namespace support {
namespace {

// Every line of the summary is a label in its first 18 columns and values after it.
constexpr std::size_t kLabelWidth = 18;

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  // An empty or all-space text gives ""; inner spaces are kept.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

const char* const kLatencyRows[] = {"create+payload", "wipe+delete", "re-create", "name blocked",
                                    "cycle"};

}  // namespace

Summary parse_summary(const std::string& err) {
  Summary summary;
  const std::vector<std::string> lines = lines_of(err);
  const auto start = std::find(lines.begin(), lines.end(), "wipe_stress: summary");
  EXPECT_NE(start, lines.end()) << err;
  if (start == lines.end()) return summary;
  // A header label switches the table for every line after it; plain facts are read only before
  // the first header.
  enum class Table { kNone, kFailures, kLatency, kWorkers } table = Table::kNone;
  for (auto line = start + 1; line != lines.end(); ++line) {
    // A line shorter than the label width is all label, with an empty rest.
    const std::string label = trimmed(line->substr(0, kLabelWidth));
    const std::string rest = line->size() > kLabelWidth ? line->substr(kLabelWidth) : "";
    if (label == "failures") {
      table = Table::kFailures;
    } else if (label == "latency (us)") {
      table = Table::kLatency;
    } else if (label == "worker") {
      table = Table::kWorkers;
    } else if (label.empty() && table == Table::kFailures) {
      // "re-create      File exists (EEXIST)       12": the step in 15 columns, the count last.
      const std::string step = trimmed(rest.substr(0, 15));
      // The count is whatever follows the last space, and the reason lies between column 15 and
      // it: "re-create      File exists (EEXIST)       12" gives ("re-create", "File exists
      // (EEXIST)") -> 12.
      const std::size_t count_at = rest.find_last_of(' ');
      summary.failures[{step, trimmed(rest.substr(15, count_at - 15))}] =
          std::stoull(rest.substr(count_at + 1));
    } else if (table == Table::kLatency &&
               std::find(std::begin(kLatencyRows), std::end(kLatencyRows), label) !=
                   std::end(kLatencyRows)) {
      std::vector<double> values;
      for (const std::string& word : words_of(rest)) {
        // A row with no samples prints "-"; it is kept as -1 so the row still has its six values.
        values.push_back(word == "-" ? -1 : std::stod(word));
      }
      EXPECT_EQ(values.size(), 6u) << *line;
      summary.latencies[label] = values;
    } else if (table == Table::kWorkers) {
      std::vector<std::uint64_t> row;
      for (const std::string& word : words_of(rest)) row.push_back(std::stoull(word));
      EXPECT_EQ(row.size(), 3u) << *line;
      // Worker labels must run 1, 2, 3… in order, matching the rows already read.
      EXPECT_EQ(label, std::to_string(summary.workers.size() + 1)) << *line;
      summary.workers.push_back(row);
    } else if (table == Table::kNone && !label.empty() && !rest.empty()) {
      summary.facts[label] = trimmed(rest);
    } else {
      // Any other line fails the test, such as a latency row not in kLatencyRows or a
      // blank-labelled line outside the failures table.
      ADD_FAILURE() << "unexpected summary line: " << *line;
    }
  }
  for (const char* name : {"ended by", "cycles", "ok", "bad", "payload failures", "wipe failures",
                           "elapsed", "cycles/s", "delete"}) {
    EXPECT_EQ(summary.facts.count(name), 1u) << name << " missing from:\n" << err;
  }
  // "name blocked" is not required, since a run where no name was blocked may omit it.
  for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    EXPECT_EQ(summary.latencies.count(step), 1u) << step << " missing from:\n" << err;
  }
  return summary;
}

std::uint64_t count_of(const Summary& summary, const std::string& name) {
  const auto fact = summary.facts.find(name);
  // A missing fact yields UINT64_MAX, so sums and equalities using it fail instead of passing on
  // zero.
  return fact == summary.facts.end() ? UINT64_MAX : std::stoull(fact->second);
}

void expect_consistent(const Summary& s) {
  const std::uint64_t cycles = count_of(s, "cycles");
  EXPECT_EQ(count_of(s, "ok") + count_of(s, "bad"), cycles);
  if (!s.workers.empty()) {
    std::vector<std::uint64_t> sums(3, 0);
    for (const auto& row : s.workers) {
      for (std::size_t i = 0; i < 3; ++i) sums[i] += row[i];
      // Each worker row must hold cycles = ok + bad.
      EXPECT_EQ(row[1] + row[2], row[0]);
    }
    EXPECT_EQ(sums, (std::vector<std::uint64_t>{cycles, count_of(s, "ok"), count_of(s, "bad")}));
  }
  // With no cycles, every latency row must be all "-".
  if (cycles == 0) {
    for (const auto& [step, values] : s.latencies) {
      EXPECT_EQ(values, std::vector<double>(6, -1)) << step << ": no cycle, no latency";
    }
    return;
  }
  const double elapsed = std::stod(s.facts.at("elapsed"));
  EXPECT_GT(elapsed, 0);
  // Elapsed time is printed to the microsecond, the rate to a tenth.
  const double rate = static_cast<double>(cycles) / elapsed;
  // The tolerance covers elapsed rounded to a microsecond and the rate to a tenth: 1000 cycles in
  // 2.000000 s gives rate 500 and a tolerance of about 0.10025.
  EXPECT_NEAR(std::stod(s.facts.at("cycles/s")), rate, rate * 0.000001 / elapsed + 0.1);
  for (const auto& [step, values] : s.latencies) {
    if (step == "name blocked" && values[0] < 0) continue;  // no name was blocked
    EXPECT_GT(values[0], 0) << step;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << step;
  }
  // The whole cycle holds each of its steps: its shortest is at least the sum of theirs, its
  // longest at least the longest of any (with the printed rounding). With several workers at
  // once the run's elapsed time is shared, so only one worker's bound applies.
  const auto& cycle = s.latencies.at("cycle");
  double shortest_steps = 0;
  for (const char* step : {"create+payload", "wipe+delete", "re-create"}) {
    shortest_steps += s.latencies.at(step)[0];
    EXPECT_GE(cycle[5] + 0.1, s.latencies.at(step)[5]) << step;
  }
  // Adding 0.3 allows for the three minimums each being printed to a tenth.
  EXPECT_GE(cycle[0] + 0.3, shortest_steps);
  // Elapsed is in seconds, latencies in microseconds.
  EXPECT_LE(cycle[5], elapsed * 1e6 + 0.1);
}

std::optional<Tally> parse_tally(const std::string& line) {
  unsigned long long ok = 0;
  unsigned long long bad = 0;
  int end = 0;
  // %n gives how many characters were consumed, so trailing text is rejected. Comparing with
  // tally(ok, bad) also rejects any spelling sscanf accepts but tally would not print.
  if (std::sscanf(line.c_str(), "ok=%llu bad=%llu%n", &ok, &bad, &end) != 2 ||
      static_cast<std::size_t>(end) != line.size() || line != tally(ok, bad)) {
    return std::nullopt;
  }
  return Tally{ok, bad};
}

void expect_one_cycle_a_line(const std::vector<std::string>& lines) {
  std::uint64_t cycles = 0;
  for (const std::string& line : lines) {
    const std::optional<Tally> t = parse_tally(line);
    ASSERT_TRUE(t.has_value()) << "not a whole tally line: '" << line << "'";
    // cycles counts lines, so the nth line must total exactly n.
    EXPECT_EQ(t->ok + t->bad, ++cycles) << line;
  }
}

}  // namespace support
