// A comparison of two sides' documents (each one run or several merged), and its verdicts: the
// model that the table and the comparison's JSON document are both rendered from (render.h).
// Each step's latency is judged across runs (between_runs.h), each failure rate per cycle
// (statistics.h), all corrected for the number of tests; doc/options.md says which and what
// they cannot tell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compare/between_runs.h"
#include "compare/document_reader.h"

// The layout of the comparison's own document; the run's is kJsonSchemaVersion.
inline constexpr int kComparisonSchemaVersion = 2;

struct CompareSettings {
  double max_slowdown = 10;  // percent: a smaller change of p50 or p99 never counts
  double confidence = 99;    // percent, for the comparison as a whole
  // The options of a run's command line that shape what it measures, written one way whatever
  // way they were given; empty for words that are not a run's command line. Without it the
  // arguments are compared as they were given.
  std::function<std::string(const std::vector<std::string>&)> load_of;
};

// kNotJudged: a step whose sides have too few runs to tell a change from the spread between runs.
enum class Verdict { kSame, kSlower, kFaster, kWorse, kBetter, kNoData, kNotJudged };
const char* verdict_name(Verdict verdict);  // "same", "slower", ... "no data", "not judged"

// One test of the comparison. p is two-sided; the direction says which way the data lean.
struct TestResult {
  const char* test = "";  // "Welch t", "prediction interval", "two-proportion z", ...
  double z = 0;           // the test's statistic: t, or the normal score
  double df = 0;          // t's degrees of freedom; 0 for the tests of rates
  double p = 1;
  double p_holm = 1;  // p adjusted by Holm's method over every test of the comparison
  int direction = 0;  // +1: NEW's values larger (slower, or more failures); -1: smaller
  bool run = false;   // false where a side has no values: not a test of the family
};

struct StepComparison {
  std::string step;
  std::uint64_t old_count = 0, new_count = 0;
  // p50, p90, p99 and p99.9 in microseconds, nearest-rank from each side's summed histogram.
  std::array<double, 4> old_us{}, new_us{};
  // Across runs: how many runs of each side timed the step, the design the runs allow, and for
  // the runs' medians and 99th percentiles NEW's geometric mean over OLD's and its test.
  std::size_t old_runs = 0, new_runs = 0;
  RunDesign design = RunDesign::kTooFew;
  double p50_ratio = 1, p99_ratio = 1;
  TestResult p50, p99;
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
  std::vector<std::string> hosts;  // every host its runs name, sorted, once each
  // Every --label its runs were given, once each, in the order of its runs; a run without one
  // adds nothing.
  std::vector<std::string> labels;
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
  // Why a side cannot pass whatever the tests say: no cycles, or a failed create.
  std::vector<std::string> cannot_pass;
  // Whether any step's latency was judged across runs; when none was, how many runs a side
  // (kFewestRuns) the table says it needs.
  bool latency_judged = false;

  // Something is slower or worse, or a side cannot pass: a bounded run with a baseline fails,
  // --compare exits 1.
  bool worse() const;
};

Comparison compare(const RunDocument& old_run, const RunDocument& new_run,
                   const CompareSettings& settings);
// NEW's value over OLD's; infinite where only OLD's is 0, 1 where both are.
double ratio_of(double old_value, double new_value);
// A p-value as the table and the verdicts' reasons give it: "0.012", "3.1e-05", "<1e-16".
std::string p_text(double p);
