// Runs compared and merged, from their --json documents: --compare OLD NEW, --baseline=OLD on a
// run, and --merge A B .... A comparison judges each step's latency and each failure rate with
// a stated statistical test, corrected for the number of tests (doc/options.md says which and
// what they cannot tell); a merge adds counts and histograms bucket by bucket. doc/json.md
// describes the documents read and written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/run_stats.h"

// The layout of the comparison's own document; the run's is kJsonSchemaVersion.
inline constexpr int kComparisonSchemaVersion = 1;

// What a run says of itself at the top of its document: where and how it ran, how it ended and
// what it counted. A merged document says it for the merge, and again for each run merged.
struct RunAbout {
  struct Platform {
    std::optional<std::string> system, release, machine, file_system, host;
  };
  std::optional<std::string> version;
  Platform platform;
  std::string started_utc;
  double elapsed_s = 0;
  std::string ended_by;
  std::optional<std::vector<std::string>> arguments;
  std::uint64_t cycles = 0, ok = 0, bad = 0;
};

// A run's --json document read back and checked: where and how it was measured, its counts and
// failures, and each step's histogram rebuilt from its buckets. A merged document reads the
// same; the fields its runs did not share are empty (nullopt).
struct RunDocument : RunAbout {
  struct Failure {
    std::optional<std::string> step;  // nullopt: the "other reasons" entry
    std::string message;
    std::optional<std::int64_t> code;
    bool windows = false;
    std::optional<std::string> name;  // "EEXIST"
    std::uint64_t count = 0;
  };
  struct Latency {
    std::string step;  // "create+payload", ...
    LatencyHistogram histogram;
    std::optional<std::uint64_t> never_free;  // "name blocked" only
  };
  struct Worker {
    std::uint64_t cycles = 0, ok = 0, bad = 0;
    std::size_t source = 1;  // in a merged document, the run it belongs to (from 1)
  };
  // One run that went into the document: the document itself, or each run merged into it.
  struct Source : RunAbout {
    std::string file;  // as it was named when read or merged
  };

  std::string name;  // the file it was read from, or what else names it ("this run")
  std::uint64_t payload_failures = 0, wipe_failures = 0;
  std::vector<Failure> failures;
  std::vector<Latency> latency;  // in the document's order
  std::vector<Worker> workers;
  std::vector<Source> sources;  // one for a run's own document

  const Latency* step(std::string_view label) const;
};

// Reads a run's document from `text` (`name` says where it came from), or says why it is not
// one this program can read: not JSON, not wipe_stress's, a comparison rather than a run, a
// schema it does not know, a field missing or of the wrong kind, counts that do not add up, or
// buckets of another layout. `why` begins with `name`.
std::optional<RunDocument> parse_run_document(std::string_view text, const std::string& name,
                                              std::string& why);
// The same from the file at `path`, which names it.
std::optional<RunDocument> read_run_document(const std::string& path, std::string& why);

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
// The table, for people: header, one block per step, the rates, new failures, the verdict.
std::string format_comparison(const Comparison& comparison);
// The comparison as its own JSON document, ending with a newline.
std::string comparison_json(const Comparison& comparison);

// --baseline: this run's document (as json_report wrote it) compared with the baseline's. Gives
// the table and whether something is slower or worse, and adds the comparison to
// `run_document` under "comparison", in the same layout.
struct BaselineCheck {
  std::string table;
  bool worse = false;
};
BaselineCheck check_against_baseline(const RunDocument& baseline, std::string& run_document,
                                     const CompareSettings& settings);

// Several run documents as one: counts and failures added, histograms added bucket by bucket
// and their percentiles taken from the sums, each run listed under "sources". Ends with a
// newline.
std::string merged_document(const std::vector<RunDocument>& runs);

// The modes --compare and --merge, whole: what goes to standard output, what to standard
// error, and the exit status (0 nothing slower or worse, 1 something is, 2 a document or the
// output file refused). `json_path`, when not empty, takes the comparison or the merged
// document (which otherwise goes to standard output); it may not be one of the documents read.
struct ModeResult {
  int status = 0;
  std::string out;
  std::string errors;
};
ModeResult compare_files(const std::string& old_path, const std::string& new_path,
                         const std::string& json_path, const CompareSettings& settings);
ModeResult merge_files(const std::vector<std::string>& paths, const std::string& json_path);

// The tests themselves, exposed for their own tests.
namespace statistics {
// The chance that a standard normal variable exceeds z.
double normal_upper(double z);
// One-sided p-values of two samples, each given as counts in the same ordered bins:
// Mann-Whitney U with the tie correction and a continuity correction of 1/2.
struct RankTest {
  double u = 0;  // U of the second sample: pairs in which it is larger, ties half
  double z = 0;
  double p_greater = 1;  // the second sample tends to larger values
  double p_less = 1;
};
RankTest mann_whitney(const std::vector<std::uint64_t>& first,
                      const std::vector<std::uint64_t>& second);
// Whether x2 of n2 is a larger share than x1 of n1: the two-proportion z test with a pooled
// variance when every expected cell count is at least 5, else Fisher's exact test.
struct ProportionTest {
  double z = 0;
  double p_greater = 1;
  double p_less = 1;
  bool exact = false;
};
ProportionTest proportions(std::uint64_t x1, std::uint64_t n1, std::uint64_t x2, std::uint64_t n2);
// Holm's step-down adjustment: each p multiplied by the number of hypotheses not yet rejected
// before it, kept monotone, at most 1.
std::vector<double> holm(const std::vector<double>& p);
}  // namespace statistics
