// Sides of several runs, through the program's own writer, reader and merge: each run's summary
// survives merges of merges, a run is merged once, fleets on the same hosts raise no doubt, and
// a side without cycles or with a failed create cannot pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compare/comparison.h"
#include "compare/merge.h"
#include "compare/render.h"
#include "report/json_report.h"
#include "report/run_stats.h"

namespace {

// One run's document as the program writes it: `cycles` cycles whose step times are
// log-normal, all of them `factor` times slower, on `host`, under `label` (none when empty).
std::string run_document(std::mt19937_64& random, std::uint64_t cycles, double factor,
                         const std::string& host, const char* ended_by = "cycle limit",
                         const std::string& label = "") {
  RunStats stats;
  StressResult result;
  std::normal_distribution<double> normal;
  const auto ns = [&](double median_us) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(factor * median_us * 1000 * std::exp(0.2 * normal(random))));
  };
  result.workers.resize(1);
  for (std::uint64_t i = 0; i < cycles; ++i) {
    CycleRecord cycle;
    cycle.create = ns(120);
    cycle.wipe = ns(230);
    cycle.recreate = ns(3.4);
    cycle.total = cycle.create + cycle.wipe + cycle.recreate;
    stats.record(cycle);
    ++result.tally.ok;
    ++result.workers[0].ok;
  }
  const JsonRun about{
      .version = "1.0.0",
      .arguments = {"-n", std::to_string(cycles)},
      .label = label,
      .platform = {"Linux", "6.1.0", "x86_64", host},
      .file_system = "tmpfs",
      .started = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)),
      .ended_by = ended_by,
      .waited_for_names = false};
  return json_report(about, stats, result);
}

RunDocument read(const std::string& text, const std::string& name) {
  std::string why;
  std::optional<RunDocument> run = parse_run_document(text, name, why);
  EXPECT_TRUE(run.has_value()) << why;
  return run ? std::move(*run) : RunDocument{};
}

// A document's text and the name it is read by.
struct Named {
  std::string text, name;
};

// The documents merged: the merge's text, or nullopt with `why`.
std::optional<std::string> merge(const std::vector<Named>& documents, std::string& why) {
  std::vector<RunDocument> runs;
  for (const Named& d : documents) runs.push_back(read(d.text, d.name));
  return merged_document(runs, why);
}

TEST(CompareRunsTest, EachRunsSummarySurvivesMergesOfMerges) {
  std::mt19937_64 random(3);
  std::vector<Named> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back({run_document(random, 300, 1 + i, "h1"), "r" + std::to_string(i)});
  }
  std::string why;
  const std::optional<std::string> first = merge({runs[0], runs[1]}, why);
  ASSERT_TRUE(first) << why;
  const std::optional<std::string> all_text = merge({{*first, "m1"}, runs[2]}, why);
  ASSERT_TRUE(all_text) << why;
  const RunDocument all = read(*all_text, "m2");
  ASSERT_EQ(all.sources.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const RunDocument own = read(runs[i].text, runs[i].name);
    const RunDocument::Source& source = all.sources[i];
    ASSERT_TRUE(source.summary) << i;
    EXPECT_EQ(source.run_id, own.run_id) << i;
    EXPECT_EQ(source.file, runs[i].name);
    const LatencyHistogram& histogram = own.step("create+payload")->histogram;
    ASSERT_EQ(source.summary->latency.at(0).step, "create+payload");
    EXPECT_EQ(source.summary->latency[0].count, 300u);
    EXPECT_EQ(source.summary->latency[0].p50_us, microseconds(histogram.percentile(50))) << i;
    EXPECT_EQ(source.summary->latency[0].p99_us, microseconds(histogram.percentile(99))) << i;
    // Runs with a name of their own each have another.
    ASSERT_TRUE(own.run_id);
    EXPECT_EQ(own.run_id->size(), 32u);
    if (i > 0) {
      EXPECT_NE(own.run_id, all.sources[i - 1].run_id);
    }
  }
  EXPECT_FALSE(all.run_id);
}

// A run held twice: the same document, overlapping merges, and documents without a run_id
// known by where, when and how they ran.
struct TwiceCase {
  const char* name;
  bool drop_ids;
  bool overlap;  // m1 = a + b, then m1 + c, merged again with m1; else a with itself
};

class MergeTwiceTest : public ::testing::TestWithParam<TwiceCase> {};

TEST_P(MergeTwiceTest, IsRefusedNamingIt) {
  std::mt19937_64 random(5);
  std::vector<Named> runs;
  for (int i = 0; i < 3; ++i) {
    nlohmann::json document = nlohmann::json::parse(run_document(random, 100, 1, "h1"));
    if (GetParam().drop_ids) document.erase("run_id");
    // Different elapsed times keep the runs apart when only their words name them.
    document["elapsed_s"] = 1.0 + i;
    runs.push_back({document.dump(), std::string(1, static_cast<char>('a' + i)) + ".json"});
  }
  std::string why;
  std::optional<std::string> text;
  if (GetParam().overlap) {
    const std::optional<std::string> m1 = merge({runs[0], runs[1]}, why);
    ASSERT_TRUE(m1) << why;
    const std::optional<std::string> m2 = merge({{*m1, "m1.json"}, runs[2]}, why);
    ASSERT_TRUE(m2) << why;
    text = merge({{*m2, "m2.json"}, {*m1, "m1.json"}}, why);
    EXPECT_NE(why.find("'m2.json' (merged from 'a.json')"), std::string::npos) << why;
    EXPECT_NE(why.find("'m1.json' (merged from 'a.json')"), std::string::npos) << why;
  } else {
    text = merge({runs[0], runs[1], runs[0]}, why);
    EXPECT_NE(why.find("in 'a.json' and again in 'a.json'"), std::string::npos) << why;
  }
  EXPECT_FALSE(text);
  EXPECT_NE(why.find(GetParam().drop_ids ? "host h1, started" : "run_id "), std::string::npos)
      << why;
}

INSTANTIATE_TEST_SUITE_P(Runs, MergeTwiceTest,
                         ::testing::Values(TwiceCase{"same_document", false, false},
                                           TwiceCase{"overlapping_merges", false, true},
                                           TwiceCase{"without_ids", true, false},
                                           TwiceCase{"overlapping_without_ids", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Two fleets: the sets of hosts decide whether they ran on other machines.
TEST(CompareRunsTest, FleetsOnTheSameHostsAreNotDoubtful) {
  std::mt19937_64 random(9);
  const auto fleet = [&random](const std::vector<std::string>& hosts, const char* name) {
    std::vector<Named> runs;
    for (const std::string& host : hosts)
      runs.push_back({run_document(random, 100, 1, host), host});
    std::string why;
    const std::optional<std::string> side = merge(runs, why);
    EXPECT_TRUE(side) << why;
    return read(side.value_or(""), name);
  };
  const RunDocument old_side = fleet({"h1", "h2", "h1"}, "old");
  const auto machine_doubts = [&old_side](const RunDocument& new_side) {
    std::size_t count = 0;
    for (const std::string& doubt : compare(old_side, new_side, {}).doubts) {
      count += doubt.rfind("another machine", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  EXPECT_EQ(machine_doubts(fleet({"h2", "h1", "h2"}, "same hosts")), 0u);
  EXPECT_EQ(machine_doubts(fleet({"h1", "h3", "h1"}, "one host other")), 1u);
}

// Each side named by the --label its runs were given, in the table's header and in the
// comparison's document; a merged side by each label its runs hold, once, in their order.
struct LabelCase {
  const char* name;
  // The label of each run of a side ("" none); a side of several runs is their merge.
  std::vector<std::string> old_runs, new_runs;
  // The header's label lines, each after the side it belongs to ("old: ..."), and what the
  // document says of each side.
  std::vector<std::string> shown;
  std::vector<std::string> old_labels, new_labels;
};

std::ostream& operator<<(std::ostream& out, const LabelCase& c) {
  return out << c.name;
}

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, EachSideIsShownWithItsLabels) {
  const LabelCase& c = GetParam();
  std::mt19937_64 random(13);
  const auto side = [&random](const std::vector<std::string>& labels, const char* name) {
    std::vector<Named> runs;
    for (const std::string& label : labels) {
      runs.push_back({run_document(random, 100, 1, "h1", "cycle limit", label), name});
    }
    if (runs.size() == 1) return read(runs[0].text, name);
    std::string why;
    const std::optional<std::string> merged = merge(runs, why);
    EXPECT_TRUE(merged) << why;
    return read(merged.value_or(""), name);
  };
  const Comparison comparison = compare(side(c.old_runs, "old"), side(c.new_runs, "new"), {});
  const std::string table = format_comparison(comparison);
  std::vector<std::string> shown;
  std::string current;
  for (std::size_t start = 0, end; start < table.size(); start = end + 1) {
    end = table.find('\n', start);
    const std::string line = table.substr(start, end - start);
    if (line.rfind("old  ", 0) == 0 || line.rfind("new  ", 0) == 0) current = line.substr(0, 3);
    if (line.find("label") != std::string::npos) shown.push_back(current + ": " + line);
  }
  EXPECT_EQ(shown, c.shown) << table;
  const nlohmann::json document = nlohmann::json::parse(comparison_json(comparison));
  EXPECT_EQ(document["old"]["labels"], nlohmann::json(c.old_labels));
  EXPECT_EQ(document["new"]["labels"], nlohmann::json(c.new_labels));
}

INSTANTIATE_TEST_SUITE_P(
    Sides, LabelTest,
    ::testing::Values(
        // Runs without --label: no line of it, so that their table is as it always was.
        LabelCase{"unlabelled", {""}, {""}, {}, {}, {}},
        LabelCase{"one_run_a_side",
                  {"rack-7"},
                  {"rack-9"},
                  {"old:      label rack-7", "new:      label rack-9"},
                  {"rack-7"},
                  {"rack-9"}},
        LabelCase{"one_side_labelled",
                  {""},
                  {"node-3 nightly"},
                  {"new:      label node-3 nightly"},
                  {},
                  {"node-3 nightly"}},
        LabelCase{"merged_sides",
                  {"rack-7", "", "rack-9", "rack-7"},
                  {"rack-9", "rack-9"},
                  {"old:      labels rack-7, rack-9", "new:      label rack-9"},
                  {"rack-7", "rack-9"},
                  {"rack-9"}},
        // A document is anyone's: what it says is shown, its control characters escaped.
        LabelCase{"a_label_that_would_move_the_cursor",
                  {"a\x1b[2Jb"},
                  {"c"},
                  {"old:      label a\\x1b[2Jb", "new:      label c"},
                  {"a\x1b[2Jb"},
                  {"c"}}),
    [](const auto& row) { return std::string(row.param.name); });

// A side without cycles, or in which a create failed, cannot pass, whatever the tests say.
struct CannotPassCase {
  const char* name;
  std::uint64_t new_cycles;
  const char* new_ended_by;
  const char* expected;
};

class CannotPassTest : public ::testing::TestWithParam<CannotPassCase> {};

TEST_P(CannotPassTest, GivesStatusOne) {
  const CannotPassCase& c = GetParam();
  std::mt19937_64 random(11);
  const RunDocument old_side = read(run_document(random, 500, 1, "h1"), "old");
  const RunDocument new_side =
      read(run_document(random, c.new_cycles, 1, "h1", c.new_ended_by), "new");
  const Comparison comparison = compare(old_side, new_side, {});
  ASSERT_EQ(comparison.cannot_pass.size(), 1u);
  EXPECT_EQ(comparison.cannot_pass[0].rfind(c.expected, 0), 0u) << comparison.cannot_pass[0];
  EXPECT_TRUE(comparison.worse());
  const std::string table = format_comparison(comparison);
  EXPECT_NE(table.find("cannot pass: " + std::string(c.expected)), std::string::npos) << table;
  const nlohmann::json document = nlohmann::json::parse(comparison_json(comparison));
  EXPECT_EQ(document["schema"], 2);
  EXPECT_EQ(document["regressed"], true);
  EXPECT_EQ(document["cannot_pass"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sides, CannotPassTest,
                         ::testing::Values(CannotPassCase{"no_cycles", 0, "SIGINT",
                                                          "NEW has no cycles"},
                                           CannotPassCase{"ended_at_bad_creat", 200, "bad creat",
                                                          "NEW has a failed create"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
