// Runs compared and merged in-process: the verdicts on histograms of seeded random samples
// (same distribution, a shifted median, a slower tail, a shift below --max-slowdown, small
// runs), the tests against values known from the literature, what a document must be to be
// read, and a merge against the run it was split from.
#include "compare/compare.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "case_name.h"
#include "cli/options.h"
#include "platform/os.h"
#include "report/json_report.h"
#include "report/run_stats.h"

namespace {

using nlohmann::json;

// A step's latency in the made runs: log-normal, with its median in microseconds and the
// spread of its logarithm, about as the program measures the steps on tmpfs.
struct Shape {
  const char* step;
  double median_us;
  double sigma;
};
constexpr Shape kShapes[] = {
    {"create+payload", 230, 0.15},  // the step each case changes
    {"wipe+delete", 240, 0.3},
    {"re-create", 3.4, 0.4},
    {"cycle", 480, 0.25},
};

// What NEW changes in create+payload.
enum class Change {
  kNone,
  kScale,  // every value times `factor`
  kTail,   // the values above the distribution's 98th percentile times `factor`
};

struct Runs {
  RunDocument old_run, new_run;
};

RunDocument made_run(const char* name, std::uint64_t cycles) {
  RunDocument run;
  run.name = name;
  run.version = "1.0.0";
  run.platform = {"Linux", "6.1.0", "x86_64", "tmpfs", "host"};
  run.arguments = std::vector<std::string>{"-n", std::to_string(cycles)};
  run.cycles = run.ok = cycles;
  run.sources.emplace_back();
  return run;
}

// Values of each shape, a pool to draw from: 2^16 log-normal values made once, so that a
// thousand pairs of runs cost a draw of a number and a look-up a value, which keeps this
// fast under the sanitizers. Drawn from at random, the pool is a distribution of its own,
// as log-normal as a sample of 65,536 is.
constexpr int kPoolBits = 16;

const std::vector<double>& pool(const Shape& shape) {
  static std::vector<std::vector<double>> pools;
  if (pools.empty()) {
    std::mt19937_64 random(1);
    std::normal_distribution<double> normal;
    for (const Shape& s : kShapes) {
      std::vector<double>& values = pools.emplace_back();
      for (int i = 0; i < 1 << kPoolBits; ++i) {
        values.push_back(s.median_us * 1000 * std::exp(s.sigma * normal(random)));
      }
    }
  }
  return pools[static_cast<std::size_t>(&shape - kShapes)];
}

// A pair of runs with a histogram for each shape, ready to be drawn into.
Runs pair_of_runs(std::uint64_t old_n, std::uint64_t new_n) {
  Runs runs{made_run("old", old_n), made_run("new", new_n)};
  for (RunDocument* run : {&runs.old_run, &runs.new_run}) {
    for (const Shape& shape : kShapes) run->latency.emplace_back().step = shape.step;
  }
  return runs;
}

// Draws the pair anew from `random`: OLD as the shapes say, NEW with `change` on the first
// step only. The histograms are emptied and filled again, not made anew, which under the
// sanitizers would cost more than the drawing.
void draw(Runs& runs, std::mt19937_64& random, Change change, double factor) {
  for (std::size_t step = 0; step < std::size(kShapes); ++step) {
    const Shape& shape = kShapes[step];
    const std::vector<double>& values = pool(shape);
    const double p98 = shape.median_us * 1000 * std::exp(2.0537 * shape.sigma);
    for (RunDocument* run : {&runs.old_run, &runs.new_run}) {
      const bool changed = run == &runs.new_run && step == 0;
      LatencyHistogram& histogram = run->latency[step].histogram;
      histogram.clear();
      for (std::uint64_t i = 0; i < run->cycles; ++i) {
        double ns = values[static_cast<std::size_t>(random() >> (64 - kPoolBits))];
        if (changed && change == Change::kScale) ns *= factor;
        if (changed && change == Change::kTail && ns > p98) ns *= factor;
        histogram.record(static_cast<std::uint64_t>(ns));
      }
    }
  }
}

struct VerdictCase {
  const char* name;
  std::uint64_t old_n, new_n;
  Change change;
  double factor;
  double max_slowdown;
  int pairs;
  Verdict expected;  // for create+payload; kSame: the whole comparison finds nothing worse
  double at_least;   // the share of pairs that must give it
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, GivesTheExpectedVerdictOftenEnough) {
  const VerdictCase& c = GetParam();
  std::mt19937_64 random(20261214);
  const CompareSettings settings{.max_slowdown = c.max_slowdown, .confidence = 99, .load_of = {}};
  int hits = 0;
  Runs runs = pair_of_runs(c.old_n, c.new_n);
  for (int pair = 0; pair < c.pairs; ++pair) {
    draw(runs, random, c.change, c.factor);
    const Comparison comparison = compare(runs.old_run, runs.new_run, settings);
    ASSERT_EQ(comparison.steps.size(), 4u);
    const StepComparison& changed = comparison.steps[0];
    bool hit = false;
    if (c.expected == Verdict::kSame) {
      hit = !comparison.worse();
    } else {
      hit = changed.verdict == c.expected && comparison.worse();
    }
    hits += hit ? 1 : 0;
    if (!hit && c.at_least == 1.0) {
      ADD_FAILURE() << "pair " << pair << ": " << verdict_name(changed.verdict) << "\n"
                    << format_comparison(comparison);
      break;
    }
    if (c.change == Change::kTail && changed.verdict == Verdict::kSlower) {
      // The median did not move: the tail's test found it.
      EXPECT_EQ(changed.why.find("p50"), std::string::npos) << changed.why;
      EXPECT_NE(changed.why.find("p99"), std::string::npos) << changed.why;
    }
    if (c.change == Change::kScale && c.factor == 1.05) {
      // The shift is there, and clearly significant: only --max-slowdown decides.
      EXPECT_LE(changed.whole.p_holm, 1e-6);
      EXPECT_EQ(changed.whole.direction, 1);
    }
  }
  EXPECT_GE(hits, std::ceil(c.at_least * c.pairs))
      << hits << " of " << c.pairs << " pairs gave " << verdict_name(c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, VerdictTest,
    ::testing::Values(
        // At 99% confidence for the comparison as a whole, at most 1% of pairs of runs alike
        // may be called worse; the 2% allowed is room for chance.
        VerdictCase{"same_distribution", 1000, 1000, Change::kNone, 1, 10, 1000, Verdict::kSame,
                    0.98},
        VerdictCase{"median_20_percent_slower", 5000, 5000, Change::kScale, 1.2, 10, 50,
                    Verdict::kSlower, 1.0},
        VerdictCase{"slowest_2_percent_three_times_slower", 10000, 10000, Change::kTail, 3, 10, 50,
                    Verdict::kSlower, 1.0},
        VerdictCase{"shift_of_5_percent_below_the_limit", 5000, 5000, Change::kScale, 1.05, 10, 50,
                    Verdict::kSame, 1.0},
        VerdictCase{"shift_of_5_percent_past_a_limit_of_3", 5000, 5000, Change::kScale, 1.05, 3, 50,
                    Verdict::kSlower, 1.0},
        VerdictCase{"same_distribution_in_small_runs", 300, 300, Change::kNone, 1, 10, 50,
                    Verdict::kSame, 0.88}),
    support::CaseName());

// ---- A document of the program's own, through json_report and back.

struct MadeRun {
  RunStats stats;
  StressResult result;
};

std::string document_of(const MadeRun& run, bool waited = false) {
  JsonRun about{
      .version = "1.0.0",
      .arguments = {"-n", std::to_string(run.result.tally.ok + run.result.tally.bad)},
      .platform = {"Linux", "6.1.0", "x86_64", "host"},
      .file_system = "tmpfs",
      .started = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)),
      .ended_by = "cycle limit",
      .waited_for_names = waited};
  return json_report(about, run.stats, run.result);
}

// `cycles` cycles with log-normal step times; every `bad_every`-th cycle's re-create fails.
void add_cycles(MadeRun& run, std::mt19937_64& random, std::uint64_t cycles,
                std::uint64_t bad_every = 0) {
  std::normal_distribution<double> normal;
  const auto ns = [&](double median_us, double sigma) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(median_us * 1000 * std::exp(sigma * normal(random))));
  };
  for (std::uint64_t i = 1; i <= cycles; ++i) {
    CycleRecord cycle;
    cycle.create = ns(120, 0.2);
    cycle.wipe = ns(230, 0.2);
    cycle.recreate = ns(3.4, 0.4);
    cycle.total = cycle.create + cycle.wipe + cycle.recreate;
    const bool bad = bad_every != 0 && i % bad_every == 0;
    if (bad) {
      cycle.failed[static_cast<std::size_t>(Step::kRecreate)] = true;
      cycle.reason[static_cast<std::size_t>(Step::kRecreate)] = os::Error{EACCES, false};
      cycle.name_blocked = ns(300, 0.5);
    }
    run.stats.record(cycle);
    ++(bad ? run.result.tally.bad : run.result.tally.ok);
    run.result.workers.resize(1);
    ++(bad ? run.result.workers[0].bad : run.result.workers[0].ok);
  }
}

RunDocument read_back(const std::string& text, const char* name) {
  std::string why;
  std::optional<RunDocument> run = parse_run_document(text, name, why);
  EXPECT_TRUE(run.has_value()) << why;
  return run ? std::move(*run) : RunDocument{};
}

TEST(CompareTest, EqualDocumentsAreTheSameInEveryRespect) {
  std::mt19937_64 random(7);
  MadeRun run;
  add_cycles(run, random, 3000, 100);
  const std::string text = document_of(run);
  const Comparison c = compare(read_back(text, "a"), read_back(text, "b"), {});
  EXPECT_FALSE(c.worse());
  EXPECT_TRUE(c.doubts.empty());
  ASSERT_EQ(c.steps.size(), 4u);
  for (const StepComparison& s : c.steps) {
    EXPECT_EQ(s.verdict, Verdict::kSame) << s.step;
    EXPECT_DOUBLE_EQ(s.whole.p, 1.0) << s.step;
    EXPECT_EQ(s.old_above, s.new_above) << s.step;
    EXPECT_EQ(s.old_us, s.new_us) << s.step;
  }
  for (const RateComparison& r : c.rates) EXPECT_EQ(r.verdict, Verdict::kSame) << r.rate;
  EXPECT_TRUE(c.new_failures.empty());
  EXPECT_NE(format_comparison(c).find("verdict: same"), std::string::npos);
}

// More bad cycles, for a new reason: worse, and the reason listed.
TEST(CompareTest, MoreFailuresAreWorseAndANewReasonIsListed) {
  std::mt19937_64 random(8);
  MadeRun old_run, new_run;
  add_cycles(old_run, random, 5000);
  add_cycles(new_run, random, 5000, 50);
  const Comparison c =
      compare(read_back(document_of(old_run), "old"), read_back(document_of(new_run), "new"), {});
  EXPECT_TRUE(c.worse());
  ASSERT_EQ(c.rates.size(), 3u);
  EXPECT_EQ(c.rates[0].rate, "bad cycles");
  EXPECT_EQ(c.rates[0].verdict, Verdict::kWorse);
  EXPECT_EQ(c.rates[0].new_count, 100u);
  EXPECT_EQ(c.rates[1].verdict, Verdict::kSame);  // no payload failures on either side
  ASSERT_EQ(c.new_failures.size(), 1u);
  EXPECT_EQ(c.new_failures[0].step, "re-create");
#ifndef _WIN32
  EXPECT_EQ(c.new_failures[0].name, "EACCES");  // the Windows runtime's errno values have none
#endif
  EXPECT_EQ(c.new_failures[0].count, 100u);
  // And the other way round, fewer: better, never worse.
  const Comparison back =
      compare(read_back(document_of(new_run), "new"), read_back(document_of(old_run), "old"), {});
  EXPECT_FALSE(back.worse());
  EXPECT_EQ(back.rates[0].verdict, Verdict::kBetter);
  EXPECT_TRUE(back.new_failures.empty());
}

// Runs made differently are compared all the same, and the header says how they differ.
TEST(CompareTest, TheHeaderSaysWhatMakesTheComparisonDoubtful) {
  RunDocument a = made_run("a", 10);
  RunDocument b = made_run("b", 10);
  a.arguments = std::vector<std::string>{"-n", "10", "--json=a.json"};
  b.arguments = std::vector<std::string>{"--cycles=10", "-s", "--json", "b.json"};
  const CompareSettings settings{.max_slowdown = 10, .confidence = 99, .load_of = load_options};
  EXPECT_TRUE(compare(a, b, settings).doubts.empty()) << "results files make no difference";
  b.arguments = std::vector<std::string>{"-n", "10", "-j", "4"};
  b.platform.file_system = "ext4";
  b.platform.host = "elsewhere";
  const Comparison c = compare(a, b, settings);
  ASSERT_EQ(c.doubts.size(), 3u);
  EXPECT_EQ(c.doubts[0],
            "other options: OLD -f test.dat --size=1000000 -j 1, NEW -f test.dat "
            "--size=1000000 -j 4");
  EXPECT_EQ(c.doubts[1], "another file system: OLD tmpfs, NEW ext4");
  EXPECT_EQ(c.doubts[2], "another machine: OLD host, NEW elsewhere");
  // A document from before the host was recorded cannot say it was another machine.
  b.platform.host.reset();
  EXPECT_EQ(compare(a, b, settings).doubts.size(), 2u);
  const std::string table = format_comparison(c);
  EXPECT_NE(table.find("doubtful:"), std::string::npos) << table;
  EXPECT_NE(table.find("few cycles"), std::string::npos) << table;
}

// ---- The tests against values computed from their textbook formulas and known tables.

TEST(StatisticsTest, MannWhitneyWithoutTies) {
  // 1, 2, 3 against 4, 5, 6: U = 9, and with the continuity correction the normal
  // approximation gives p = 0.0404 (R: wilcox.test(4:6, 1:3, "greater", exact = FALSE)).
  const statistics::RankTest t = statistics::mann_whitney({1, 1, 1, 0, 0, 0}, {0, 0, 0, 1, 1, 1});
  EXPECT_DOUBLE_EQ(t.u, 9);
  EXPECT_NEAR(t.p_greater, 0.04043, 5e-5);
  EXPECT_NEAR(t.p_less, 1 - statistics::normal_upper(5 / std::sqrt(5.25)), 1e-12);
}

TEST(StatisticsTest, MannWhitneyWithTiesUsesTheSmallerVariance) {
  // 1, 1, 2 against 2, 3, 3: U = 8.5; the three tied pairs cut the variance from 5.25 to 4.8,
  // so p = Q((8.5 - 4.5 - 0.5) / sqrt(4.8)) = 0.0551.
  const statistics::RankTest t = statistics::mann_whitney({2, 1, 0}, {0, 1, 2});
  EXPECT_DOUBLE_EQ(t.u, 8.5);
  EXPECT_NEAR(t.p_greater, statistics::normal_upper(3.5 / std::sqrt(4.8)), 1e-12);
  EXPECT_NEAR(t.p_greater, 0.05508, 5e-5);
  // Everything in one bucket: no variance, nothing to tell.
  const statistics::RankTest tied = statistics::mann_whitney({5}, {7});
  EXPECT_EQ(tied.p_greater, 1);
  EXPECT_EQ(tied.p_less, 1);
}

TEST(StatisticsTest, FewCountsGetFishersExactTest) {
  // The lady tasting tea: 3 of 4 right against 1 of 4 by chance, p = 17/70.
  const statistics::ProportionTest t = statistics::proportions(1, 4, 3, 4);
  EXPECT_TRUE(t.exact);
  EXPECT_NEAR(t.p_greater, 17.0 / 70, 1e-9);
  EXPECT_NEAR(t.p_less, 1 - 1.0 / 70, 1e-9);
}

TEST(StatisticsTest, ManyCountsGetTheTwoProportionZTest) {
  // 50 of 5000 against 100 of 5000: z = 0.01 / sqrt(0.015 * 0.985 * 2 / 5000) = 4.114.
  const statistics::ProportionTest t = statistics::proportions(50, 5000, 100, 5000);
  EXPECT_FALSE(t.exact);
  EXPECT_NEAR(t.z, 4.11345, 1e-4);
  EXPECT_NEAR(t.p_greater, 1.9489e-5, 1e-8);
  // Nothing on either side: nothing to tell.
  EXPECT_EQ(statistics::proportions(0, 5000, 0, 5000).p_greater, 1);
}

TEST(StatisticsTest, HolmMultipliesByTheHypothesesLeftAndStaysMonotone) {
  const std::vector<double> adjusted = statistics::holm({0.01, 0.04, 0.03, 0.005});
  ASSERT_EQ(adjusted.size(), 4u);
  EXPECT_DOUBLE_EQ(adjusted[0], 0.03);
  EXPECT_DOUBLE_EQ(adjusted[1], 0.06);  // 0.04 alone would be 0.04: kept at the one before
  EXPECT_DOUBLE_EQ(adjusted[2], 0.06);
  EXPECT_DOUBLE_EQ(adjusted[3], 0.02);
}

// ---- What a document must be to be read.

struct Refusal {
  const char* name;
  const char* text;
  const char* problem;  // a part of the reason given
};

// A run's document of two cycles with `latency` as its create+payload entry.
std::string with_create(const std::string& latency) {
  return R"({"schema": 1, "program": "wipe_stress", "version": "1.0.0", "arguments": [],
    "platform": {"system": "Linux", "release": "6.1", "machine": "x86_64", "file_system": "tmpfs"},
    "started_utc": "2026-12-14T23:59:01.123456Z", "elapsed_s": 0.1, "ended_by": "cycle limit",
    "cycles": 2, "ok": 2, "bad": 0, "payload_failures": 0, "wipe_failures": 0, "failures": [],
    "latency": {"create+payload": )" +
         latency + "}}";
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, SaysWhyItIsNotARunsDocument) {
  std::string why;
  EXPECT_FALSE(parse_run_document(GetParam().text, "doc.json", why).has_value());
  EXPECT_EQ(why.rfind("doc.json: ", 0), 0u) << why;
  EXPECT_NE(why.find(GetParam().problem), std::string::npos) << why;
}

const std::string kTwoValues =
    with_create(R"({"count": 2, "min_us": 120.001, "mean_us": 121, "max_us": 122.879,
                    "histogram": [{"le_us": 120.831, "count": 1}, {"le_us": 122.879, "count": 1}]})");
const std::string kOtherLayout =
    with_create(R"({"count": 2, "min_us": 120, "mean_us": 121, "max_us": 125,
                    "histogram": [{"le_us": 120, "count": 1}, {"le_us": 125, "count": 1}]})");
const std::string kCountsDisagree =
    with_create(R"({"count": 3, "min_us": 120.001, "mean_us": 121, "max_us": 122.879,
                    "histogram": [{"le_us": 120.831, "count": 1}, {"le_us": 122.879, "count": 1}]})");
const std::string kDescending =
    with_create(R"({"count": 2, "min_us": 120.001, "mean_us": 121, "max_us": 122.879,
                    "histogram": [{"le_us": 122.879, "count": 1}, {"le_us": 120.831, "count": 1}]})");
const std::string kMinOutside =
    with_create(R"({"count": 2, "min_us": 100, "mean_us": 121, "max_us": 122.879,
                    "histogram": [{"le_us": 120.831, "count": 1}, {"le_us": 122.879, "count": 1}]})");

INSTANTIATE_TEST_SUITE_P(
    Documents, RefusalTest,
    ::testing::Values(
        Refusal{"not_json", "ok=1 bad=0\n", "not JSON"}, Refusal{"empty", "", "not JSON"},
        Refusal{"another_programs", R"({"schema": 1, "program": "other"})",
                "not a wipe_stress --json document"},
        Refusal{"an_array", "[1, 2]", "not a wipe_stress --json document"},
        Refusal{"a_comparison", R"({"schema": 1, "program": "wipe_stress", "kind": "comparison"})",
                "a comparison of two runs, not a run's document"},
        Refusal{"a_later_schema", R"({"schema": 2, "program": "wipe_stress"})",
                "schema 2, which this wipe_stress cannot read (it reads schema 1)"},
        Refusal{"no_schema", R"({"program": "wipe_stress"})", "no \"schema\""},
        Refusal{"no_latency", R"({"schema": 1, "program": "wipe_stress", "version": "1.0.0",
                  "arguments": [], "platform": {"system": "Linux", "release": "6.1",
                  "machine": "x86_64", "file_system": "tmpfs"}, "started_utc": "x",
                  "elapsed_s": 1, "ended_by": "cycle limit", "cycles": 0, "ok": 0, "bad": 0,
                  "payload_failures": 0, "wipe_failures": 0, "failures": []})",
                "no \"latency\""},
        Refusal{"a_negative_count", R"({"schema": 1, "program": "wipe_stress", "version": "1",
                  "arguments": [], "platform": {"system": "Linux", "release": "6.1",
                  "machine": "x86_64", "file_system": "tmpfs"}, "started_utc": "x",
                  "elapsed_s": 1, "ended_by": "cycle limit", "cycles": -1})",
                "\"cycles\" is not a whole number from 0 up"},
        Refusal{"another_bucket_layout", kOtherLayout.c_str(), "another bucket layout"},
        Refusal{"counts_that_disagree", kCountsDisagree.c_str(), "hold 2 values, its count says 3"},
        Refusal{"buckets_out_of_order", kDescending.c_str(), "not in ascending order"},
        Refusal{"a_minimum_outside_the_buckets", kMinOutside.c_str(),
                "do not lie in its first and last bucket"}),
    support::CaseName());

TEST(DocumentTest, OneOfTheRightShapeIsRead) {
  std::string why;
  const std::optional<RunDocument> run = parse_run_document(kTwoValues, "doc.json", why);
  ASSERT_TRUE(run.has_value()) << why;
  ASSERT_NE(run->step("create+payload"), nullptr);
  const LatencyHistogram& h = run->step("create+payload")->histogram;
  EXPECT_EQ(h.count(), 2u);
  EXPECT_EQ(h.min(), 120001u);
  EXPECT_EQ(h.max(), 122879u);
  EXPECT_EQ(h.percentile(50), 120831u);
}

// ---- A merge: the run split in three and merged again is the run whole.

TEST(MergeTest, ThreePartsMergedAreTheWholeBucketByBucket) {
  std::mt19937_64 random(99);
  MadeRun whole;
  MadeRun parts[3];
  for (int part = 0; part < 3; ++part) {
    std::mt19937_64 same = random;  // the whole sees the very cycles each part sees
    add_cycles(parts[part], random, 700 + 300 * static_cast<std::uint64_t>(part), 37);
    add_cycles(whole, same, 700 + 300 * static_cast<std::uint64_t>(part), 37);
  }
  std::vector<RunDocument> read;
  for (const MadeRun& part : parts) read.push_back(read_back(document_of(part), "part"));
  const json merged = json::parse(merged_document(read));
  const json expected = json::parse(document_of(whole));

  for (const char* count : {"cycles", "ok", "bad", "payload_failures", "wipe_failures"}) {
    EXPECT_EQ(merged[count], expected[count]) << count;
  }
  EXPECT_EQ(merged["failures"], expected["failures"]);
  EXPECT_EQ(merged["ended_by"], "merged");
  EXPECT_EQ(merged["sources"].size(), 3u);
  EXPECT_EQ(merged["sources"][2]["cycles"], 1300u);
  EXPECT_EQ(merged["workers"].size(), 3u);
  for (const auto& [step, latency] : expected["latency"].items()) {
    const json& got = merged["latency"][step];
    EXPECT_EQ(got["histogram"], latency["histogram"]) << step;
    for (const char* key :
         {"count", "min_us", "max_us", "p50_us", "p90_us", "p99_us", "p99_9_us"}) {
      EXPECT_EQ(got[key], latency[key]) << step << " " << key;
    }
    EXPECT_NEAR(got["mean_us"].get<double>(), latency["mean_us"].get<double>(), 1e-6) << step;
  }
  // The merged document reads as a run's: it can be compared, and merged again.
  std::string why;
  const std::optional<RunDocument> again = parse_run_document(merged_document(read), "merged", why);
  ASSERT_TRUE(again.has_value()) << why;
  EXPECT_EQ(again->sources.size(), 3u);
  EXPECT_FALSE(compare(*again, read_back(document_of(whole), "whole"), {}).worse());
}

}  // namespace
