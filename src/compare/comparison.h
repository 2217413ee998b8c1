// A comparison of two runs' documents, and its verdicts: the model that the table and the
// comparison's JSON document are both rendered from (render.h). Each step's latency and each
// failure rate is judged with a stated statistical test (statistics.h), corrected for the
// number of tests; doc/options.md says which and what they cannot tell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compare/document_reader.h"

// The layout of the comparison's own document; the run's is kJsonSchemaVersion.
inline constexpr int kComparisonSchemaVersion = 1;

struct CompareSettings {
  double max_slowdown = 10;  // percent: a smaller change of p50 or p99 never counts
  double confidence = 99;    // percent, for the comparison as a whole
  // The options of a run's command line that shape what it measures, written one way whatever
  // way they were given; empty for words that are not a run's command line. Without it the
  // arguments are compared as they were given.
  std::function<std::string(const std::vector<std::string>&)> load_of;
};

enum class Verdict { kSame, kSlower, kFaster, kWorse, kBetter, kNoData };
const char* verdict_name(Verdict verdict);  // "same", "slower", ... "no data"

// One test of the comparison. p is two-sided; the direction says which way the data lean.
struct TestResult {
  const char* test = "";  // "Mann-Whitney U", "two-proportion z", "Fisher exact"
  double z = 0;           // the normal score, where the test has one
  double p = 1;
  double p_holm = 1;  // p adjusted by Holm's method over every test of the comparison
  int direction = 0;  // +1: NEW's values larger (slower, or more failures); -1: smaller
  bool run = false;   // false where a side has no values: not a test of the family
};

struct StepComparison {
  std::string step;
  std::uint64_t old_count = 0, new_count = 0;
  // p50, p90, p99 and p99.9 in microseconds, nearest-rank from each histogram.
  std::array<double, 4> old_us{}, new_us{};
  // The whole distribution: Mann-Whitney U on the bucketed values, ties corrected;
  // `superiority` is the chance that a NEW value lies above an OLD one, ties counted half.
  TestResult whole;
  double superiority = 0.5;
  // The tail: how many values of each lie above the bucket of OLD's 99th percentile.
  TestResult tail;
  double tail_from_us = 0;  // that bucket's largest value
  std::uint64_t old_above = 0, new_above = 0;
  Verdict verdict = Verdict::kNoData;
  std::string why;  // which test decided a verdict other than same
};

struct RateComparison {
  std::string rate;  // "bad cycles", "payload failures", "wipe failures"
  std::uint64_t old_count = 0, old_total = 0, new_count = 0, new_total = 0;
  TestResult test;
  Verdict verdict = Verdict::kNoData;
};

// What the header says about one side.
struct DocumentAbout {
  std::string file, version, system, file_system, host, started_utc, load;
  std::uint64_t cycles = 0;
  std::size_t runs = 1;
};

struct Comparison {
  DocumentAbout old_run, new_run;
  std::vector<std::string> doubts;  // why the two may not be comparable
  double max_slowdown = 10, confidence = 99;
  std::size_t tests = 0;  // the family Holm's method corrects for
  std::vector<StepComparison> steps;
  std::vector<RateComparison> rates;
  std::vector<RunDocument::Failure> new_failures;  // reasons NEW has and OLD has not

  // Something is slower or worse: a bounded run with a baseline fails, --compare exits 1.
  bool worse() const;
};

Comparison compare(const RunDocument& old_run, const RunDocument& new_run,
                   const CompareSettings& settings);
// NEW's value over OLD's; infinite where only OLD's is 0, 1 where both are.
double ratio_of(double old_value, double new_value);
// A p-value as the table and the verdicts' reasons give it: "0.012", "3.1e-05", "<1e-16".
std::string p_text(double p);
