// Runs compared and merged through the program: --compare of real runs' documents, a run whose
// create is held against one whose is not, --baseline on a bounded run, documents refused
// before anything is touched, and --merge of several runs against their sum.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "document_runs.h"
#include "stress_process.h"
#include "test_support.h"

namespace {

using support::operator<<;  // prints a case as its name

using namespace std::chrono_literals;
using nlohmann::json;
using support::lines_of;
using support::make_run;
using support::Outcome;
using support::quick_parent;
using support::read_text;
using support::run_program;
using support::ScratchDir;
using support::StressOptions;
using support::StressProcess;

// The verdict column of the comparison's table, row by row: "create+payload" -> "slower",
// "bad cycles" -> "same". A step's verdict stands on its "old" row.
std::map<std::string, std::string> table_verdicts(const std::string& table) {
  std::map<std::string, std::string> verdicts;
  std::size_t column = std::string::npos;
  for (const std::string& line : lines_of(table)) {
    const bool header = line.rfind("latency (us)", 0) == 0 || line.rfind("failures ", 0) == 0;
    if (header) {
      column = line.find("verdict");
      continue;
    }
    if (column == std::string::npos || line.size() <= column || line[0] == ' ') continue;
    std::istringstream words(line.substr(column));
    std::string verdict, more;
    words >> verdict;
    if (verdict == "not" && words >> more) verdict += " " + more;  // "not judged"
    std::string row = line.substr(0, line.find("  "));
    verdicts[row] = verdict;
  }
  return verdicts;
}

TEST(CompareProcessTest, ADocumentComparedWithItselfIsTheSame) {
  ScratchDir logs;
  make_run(logs.file("a.json"), "300", logs);
  const Outcome c =
      run_program({.args = {"--compare", logs.file("a.json"), logs.file("a.json")}}, logs);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_NE(c.out.find("verdict: same: nothing is slower or worse"), std::string::npos) << c.out;
  const std::map<std::string, std::string> verdicts = table_verdicts(c.out);
  // One run a side: the latencies are shown, not judged; the failures are judged per cycle.
  for (const char* row : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    EXPECT_EQ(verdicts.count(row) ? verdicts.at(row) : "missing", "not judged") << row << "\n"
                                                                                << c.out;
  }
  for (const char* row : {"bad cycles", "payload failures", "wipe failures"}) {
    EXPECT_EQ(verdicts.count(row) ? verdicts.at(row) : "missing", "same") << row << "\n" << c.out;
  }
  EXPECT_NE(c.out.find("latency not judged: one run a side"), std::string::npos) << c.out;
  // Nothing doubtful in a run against itself.
  EXPECT_EQ(c.out.find("doubtful"), std::string::npos) << c.out;
}

// The header's lines of `side` ("old" or "new") after its first two: its labels, if any.
std::vector<std::string> side_lines(const std::string& table, const std::string& side) {
  const std::vector<std::string> lines = lines_of(table);
  std::vector<std::string> more;
  const auto first = std::find_if(lines.begin(), lines.end(), [&side](const std::string& line) {
    return line.rfind(side + "  ", 0) == 0;
  });
  if (first == lines.end() || lines.end() - first < 2) return {"no header for " + side};
  for (auto line = first + 2; line != lines.end() && line->rfind("     ", 0) == 0; ++line) {
    more.push_back(*line);
  }
  return more;
}

// Runs given --label are named by it wherever they are compared: in --compare's table and
// document, for a merged side by each label its runs hold, and in --baseline's table and the
// comparison its document holds. Runs without one show nothing of it.
TEST(CompareProcessTest, EachSideIsNamedByItsLabels) {
  ScratchDir logs;
  make_run(logs.file("a.json"), "20", logs, {"--label=rack-7"});
  make_run(logs.file("b.json"), "20", logs, {"--label", "rack-9"});
  make_run(logs.file("c.json"), "20", logs);
  const Outcome two = run_program({.args = {"--compare", logs.file("a.json"), logs.file("b.json"),
                                            "--json=" + logs.file("cmp.json")}},
                                  logs);
  EXPECT_EQ(two.status, 0) << two.err << two.out;
  EXPECT_EQ(side_lines(two.out, "old"), std::vector<std::string>{"     label rack-7"}) << two.out;
  EXPECT_EQ(side_lines(two.out, "new"), std::vector<std::string>{"     label rack-9"}) << two.out;
  const json cmp = json::parse(read_text(logs.file("cmp.json")));
  EXPECT_EQ(cmp["old"]["labels"], json({"rack-7"}));
  EXPECT_EQ(cmp["new"]["labels"], json({"rack-9"}));

  const Outcome merge =
      run_program({.args = {"--merge", logs.file("a.json"), logs.file("c.json"),
                            logs.file("b.json"), "--json=" + logs.file("m.json")}},
                  logs);
  ASSERT_EQ(merge.status, 0) << merge.err;
  const Outcome merged =
      run_program({.args = {"--compare", logs.file("m.json"), logs.file("c.json"),
                            "--json=" + logs.file("cmp.json")}},
                  logs);
  EXPECT_EQ(merged.status, 0) << merged.err << merged.out;
  EXPECT_EQ(side_lines(merged.out, "old"), std::vector<std::string>{"     labels rack-7, rack-9"})
      << merged.out;
  EXPECT_EQ(side_lines(merged.out, "new"), std::vector<std::string>{}) << merged.out;
  const json of_merge = json::parse(read_text(logs.file("cmp.json")));
  EXPECT_EQ(of_merge["old"]["labels"], json({"rack-7", "rack-9"}));
  EXPECT_EQ(of_merge["new"]["labels"], json::array());

  ScratchDir dir(quick_parent());
  const Outcome run =
      run_program({.args = {"-n", "20", "--label=rack-9", "--baseline=" + logs.file("a.json"),
                            "--max-slowdown=10000", "--json=" + logs.file("run.json")},
                   .directory = dir.path()},
                  logs);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(side_lines(run.err, "old"), std::vector<std::string>{"     label rack-7"}) << run.err;
  EXPECT_EQ(side_lines(run.err, "new"), std::vector<std::string>{"     label rack-9"}) << run.err;
  const json document = json::parse(read_text(logs.file("run.json")));
  EXPECT_EQ(document["comparison"]["old"]["labels"], json({"rack-7"}));
  EXPECT_EQ(document["comparison"]["new"]["labels"], json({"rack-9"}));
}

// Five runs of each side, alternating, merged: what the tests across runs need to reach 99%.
void make_side(const ScratchDir& logs, const char* side, const std::string& delay_us) {
  std::vector<std::string> merged = {"--merge", "--json=" + logs.file(std::string(side) + ".json")};
  for (int i = 0; i < 5; ++i) {
    const std::string run = logs.file(std::string(side) + std::to_string(i) + ".json");
    make_run(run, "100", logs, {}, true, {{"WIPE_SHIM_DELAY_CREATE_US", delay_us}});
    merged.push_back(run);
  }
  const Outcome merge = run_program({.args = merged}, logs);
  ASSERT_EQ(merge.status, 0) << merge.err;
}

// The hold reaches the create alone, so a step after it keeps its median: the runs' p50 of
// the step is nowhere near the limit of 1000% that judges it. Its tail may move: a held run
// lasts some twenty times as long as a plain one and meets that much more of a busy machine's
// preemptions (under ThreadSanitizer on eight loaded cores the re-create's p99 once came out
// past eleven times its baseline's, and was judged slower).
void expect_median_untouched(const json& steps, const std::string& name) {
  const auto step = std::find_if(steps.begin(), steps.end(),
                                 [&name](const json& s) { return s["step"] == name; });
  ASSERT_NE(step, steps.end()) << name << " is not compared: " << steps.dump();
  const json& median = (*step)["runs"]["p50"];
  ASSERT_TRUE(median.is_object() && median["ratio"].is_number()) << step->dump();
  EXPECT_LT(median["ratio"].get<double>(), 11) << step->dump();
  EXPECT_EQ((*step)["why"].get<std::string>().find("p50"), std::string::npos) << step->dump();
}

// The fault shim holds every open of the create for 100 ms; both sides go through the shim, so
// that its own cost is on both. The limit of 1000% asks only what no busy machine gives by
// chance: a step eleven times as slow, where the held create is some fifty times. (Held 20 ms,
// it was only 10.8 times its plain median under ThreadSanitizer on eight loaded cores.)
TEST(CompareProcessTest, AHeldCreateIsSlowerAndTheReCreateIsNot) {
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  ScratchDir logs;
  make_side(logs, "plain", "0");
  make_side(logs, "held", "100000");
  const Outcome c =
      run_program({.args = {"--compare", "--max-slowdown=1000", logs.file("plain.json"),
                            logs.file("held.json"), "--json=" + logs.file("cmp.json")}},
                  logs);
  EXPECT_EQ(c.status, 1) << c.err << c.out;
  const std::map<std::string, std::string> verdicts = table_verdicts(c.out);
  EXPECT_EQ(verdicts.at("create+payload"), "slower") << c.out;
  EXPECT_EQ(verdicts.at("bad cycles"), "same") << c.out;

  // The document says what the table says.
  const json doc = json::parse(read_text(logs.file("cmp.json")));
  EXPECT_EQ(doc["schema"], 2);
  EXPECT_EQ(doc["kind"], "comparison");
  EXPECT_EQ(doc["regressed"], true);
  // The cycle holds the create, and may be twice as slow with it: only the steps the hold
  // cannot reach are sure to keep their median.
  const auto slower = doc["slower"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(slower.begin(), slower.end(), "create+payload"), slower.end());
  expect_median_untouched(doc["steps"], "re-create");
  ASSERT_EQ(doc["steps"].size(), 4u);
  for (const json& step : doc["steps"]) {
    EXPECT_EQ(step["verdict"], verdicts.at(step["step"])) << step.dump();
  }
  ASSERT_EQ(doc["rates"].size(), 3u);
  for (const json& rate : doc["rates"]) {
    EXPECT_EQ(rate["verdict"], verdicts.at(rate["rate"])) << rate.dump();
  }
  const json& create = doc["steps"][0];
  EXPECT_EQ(create["step"], "create+payload");
  EXPECT_GT(create["new"]["p50_us"].get<double>(), 4000);
  EXPECT_EQ(create["runs"]["test"], "Welch t");
  EXPECT_EQ(create["runs"]["old"], 5);
  EXPECT_LT(create["runs"]["p50"]["p_holm"].get<double>(), 0.01);
  EXPECT_EQ(create["old"]["count"], 500);
}

TEST(BaselineTest, ABoundedRunSlowerThanItsBaselineFailsAndSaysWhy) {
  if (support::program_is_emulated()) GTEST_SKIP() << "the fault shim works on native programs";
  ScratchDir logs;
  ScratchDir dir(quick_parent());
  make_side(logs, "plain", "0");  // a baseline of five runs: its prediction interval judges
  // The hold is far past anything a busy machine does to the baseline's runs: held 20 ms,
  // the create was 11 times its baseline's median under ThreadSanitizer on eight loaded
  // cores, and the baseline's five medians were so spread that this was not told from
  // chance (p 0.012). Held 100 ms it is some fifty times.
  const Outcome run =
      run_program({.args = {"-n", "100", "-s", "--baseline=" + logs.file("plain.json"),
                            "--max-slowdown=1000", "--json=" + logs.file("held.json")},
                   .directory = dir.path(),
                   .env = {{"WIPE_SHIM_DELAY_CREATE_US", "100000"}},
                   .fault_shim = true},
                  logs);
  EXPECT_EQ(run.status, 1) << run.err;
  // Every cycle was ok: the comparison alone fails the run.
  EXPECT_EQ(lines_of(run.out).size(), 100u);
  EXPECT_EQ(lines_of(run.out).back(), support::tally(100, 0));
  const std::size_t summary = run.err.find("wipe_stress: summary");
  const std::size_t comparison = run.err.find("wipe_stress: comparison");
  ASSERT_NE(summary, std::string::npos) << run.err;
  ASSERT_NE(comparison, std::string::npos) << run.err;
  EXPECT_LT(summary, comparison) << "the comparison comes after the summary";
  EXPECT_EQ(table_verdicts(run.err.substr(comparison)).at("create+payload"), "slower") << run.err;
  EXPECT_NE(run.err.find("new  this run:"), std::string::npos) << run.err;

  const json doc = json::parse(read_text(logs.file("held.json")));
  EXPECT_EQ(doc["cycles"], 100);
  ASSERT_TRUE(doc.contains("comparison"));
  const auto slower = doc["comparison"]["slower"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(slower.begin(), slower.end(), "create+payload"), slower.end());
  expect_median_untouched(doc["comparison"]["steps"], "re-create");
  EXPECT_EQ(doc["comparison"]["regressed"], true);
}

TEST(BaselineTest, ARunNoWorseThanItsBaselinePasses) {
  ScratchDir logs;
  ScratchDir dir(quick_parent());
  make_run(logs.file("old.json"), "200", logs);
  // No latency can count as slower past a limit of 100 times; the rates are both nothing.
  const Outcome run = run_program(
      {.args = {"-n", "200", "--baseline", logs.file("old.json"), "--max-slowdown=10000"},
       .directory = dir.path()},
      logs);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("verdict: same"), std::string::npos) << run.err;
  EXPECT_EQ(lines_of(run.out).size(), 200u);
}

// ---- What is not a run's document is refused, by every mode, before anything is touched.

struct BadDocument {
  const char* name;
  const char* text;     // the file's content; nullptr: no file at all
  const char* problem;  // a part of the message
};

class BadDocumentTest : public ::testing::TestWithParam<BadDocument> {};

TEST_P(BadDocumentTest, IsRefusedWithStatusTwoAndNothingTouched) {
  const BadDocument& d = GetParam();
  ScratchDir logs;
  make_run(logs.file("good.json"), "20", logs);
  const std::string bad = logs.file("bad.json");
  if (d.text != nullptr) std::ofstream(bad) << d.text;
  support::write_file(logs.file("results.json"), 4, 'k');

  // As a baseline: refused before the first cycle, the results file not emptied, no trace,
  // no data file.
  ScratchDir dir;
  const Outcome run =
      run_program({.args = {"-n", "5", "--baseline=" + bad, "--json=" + logs.file("results.json"),
                            "--trace=" + logs.file("trace.csv")},
                   .directory = dir.path()},
                  logs);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("wipe_stress: " + bad + ": ", 0), 0u) << run.err;
  // Windows has its own words for a missing file.
  const std::string problem = d.text == nullptr && support::program_is_emulated() ? "" : d.problem;
  EXPECT_NE(run.err.find(problem), std::string::npos) << run.err;
  EXPECT_TRUE(support::entries(dir.path()).empty());
  EXPECT_EQ(read_text(logs.file("results.json")), "kkkk");
  EXPECT_FALSE(support::name_exists(logs.file("trace.csv")));

  // Compared, on either side, and merged: status 2, and no output file made.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--compare", bad, logs.file("good.json")},
        std::vector<std::string>{"--compare", logs.file("good.json"), bad,
                                 "--json=" + logs.file("out.json")},
        std::vector<std::string>{"--merge", logs.file("good.json"), bad,
                                 "--json=" + logs.file("out.json")}}) {
    const Outcome mode = run_program({.args = args}, logs);
    EXPECT_EQ(mode.status, 2) << args[0];
    EXPECT_EQ(mode.out, "") << args[0];
    EXPECT_NE(mode.err.find(problem), std::string::npos) << mode.err;
    EXPECT_FALSE(support::name_exists(logs.file("out.json"))) << args[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, BadDocumentTest,
    ::testing::Values(BadDocument{"missing", nullptr, "No such file or directory"},
                      BadDocument{"a_tally", "ok=1 bad=0\n", "not JSON"},
                      BadDocument{"another_programs_json", "{\"results\": []}",
                                  "not a wipe_stress --json document"},
                      BadDocument{"a_comparison",
                                  "{\"schema\": 1, \"program\": \"wipe_stress\", "
                                  "\"kind\": \"comparison\"}",
                                  "a comparison of two runs, not a run's document"},
                      BadDocument{"a_later_schema", "{\"schema\": 2, \"program\": \"wipe_stress\"}",
                                  "schema 2, which this wipe_stress cannot read"}),
    support::CaseName());

TEST(CompareProcessTest, AResultsFileMayNotBeADocumentRead) {
  ScratchDir logs;
  make_run(logs.file("a.json"), "20", logs);
  make_run(logs.file("b.json"), "20", logs);
  const std::string a = read_text(logs.file("a.json"));
  const std::string b = read_text(logs.file("b.json"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--compare", logs.file("a.json"), logs.file("b.json"),
                                 "--json=" + logs.file("a.json")},
        std::vector<std::string>{"--merge", logs.file("a.json"), logs.file("b.json"),
                                 "--json=" + logs.file("b.json")}}) {
    const Outcome mode = run_program({.args = args}, logs);
    EXPECT_EQ(mode.status, 2) << args[0];
    EXPECT_NE(mode.err.find("which is read"), std::string::npos) << mode.err;
  }
  EXPECT_EQ(read_text(logs.file("a.json")), a);
  EXPECT_EQ(read_text(logs.file("b.json")), b);
}

// ---- --merge: three runs as one, which is their sum.

// The nearest-rank percentile of buckets (largest value -> count), as doc/json.md defines it,
// clamped to the smallest and largest value.
double percentile_of(const std::map<double, std::uint64_t>& buckets, std::uint64_t count, double p,
                     double min_us, double max_us) {
  // ceil(p% of count), in thousandths of a percent, without rounding in floating point.
  const auto thousandths = static_cast<std::uint64_t>(std::llround(p * 1000));
  const std::uint64_t rank = (count * thousandths + 99'999) / 100'000;
  std::uint64_t seen = 0;
  for (const auto& [le, n] : buckets) {
    seen += n;
    if (seen >= std::max<std::uint64_t>(rank, 1)) return std::clamp(le, min_us, max_us);
  }
  return max_us;
}

TEST(MergeProcessTest, ThreeRunsMergedAreTheirSum) {
  ScratchDir logs;
  make_run(logs.file("a.json"), "150", logs);
  make_run(logs.file("b.json"), "200", logs, {"-j", "2"});
  make_run(logs.file("c.json"), "250", logs, {"-f", "setup.exe"});
  const Outcome merged =
      run_program({.args = {"--merge", logs.file("a.json"), logs.file("b.json"),
                            logs.file("c.json"), "--json=" + logs.file("m.json")}},
                  logs);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, "");
  const json m = json::parse(read_text(logs.file("m.json")));
  std::vector<json> parts;
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    parts.push_back(json::parse(read_text(logs.file(name))));
  }
  EXPECT_EQ(m["schema"], 1);
  EXPECT_EQ(m["ended_by"], "merged");
  for (const char* count : {"cycles", "ok", "bad", "payload_failures", "wipe_failures"}) {
    std::uint64_t sum = 0;
    for (const json& part : parts) sum += part[count].get<std::uint64_t>();
    EXPECT_EQ(m[count], sum) << count;
  }
  EXPECT_EQ(m["cycles"], 600);
  EXPECT_EQ(m["workers"].size(), 4u);
  EXPECT_EQ(m["arguments"], nullptr) << "the runs' options differ";
  ASSERT_EQ(m["sources"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const json& source = m["sources"][i];
    EXPECT_EQ(source["version"], parts[i]["version"]);
    EXPECT_EQ(source["platform"]["system"], parts[i]["platform"]["system"]);
    EXPECT_EQ(source["started_utc"], parts[i]["started_utc"]);
    EXPECT_EQ(source["cycles"], parts[i]["cycles"]);
  }

  for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    std::map<double, std::uint64_t> buckets;
    std::uint64_t count = 0;
    double min_us = 1e300, max_us = 0;
    for (const json& part : parts) {
      const json& latency = part["latency"][step];
      for (const json& bucket : latency["histogram"]) {
        buckets[bucket["le_us"].get<double>()] += bucket["count"].get<std::uint64_t>();
      }
      count += latency["count"].get<std::uint64_t>();
      min_us = std::min(min_us, latency["min_us"].get<double>());
      max_us = std::max(max_us, latency["max_us"].get<double>());
    }
    const json& got = m["latency"][step];
    EXPECT_EQ(got["count"], count) << step;
    EXPECT_EQ(got["min_us"], min_us) << step;
    EXPECT_EQ(got["max_us"], max_us) << step;
    std::map<double, std::uint64_t> merged_buckets;
    for (const json& bucket : got["histogram"]) {
      merged_buckets[bucket["le_us"].get<double>()] = bucket["count"].get<std::uint64_t>();
    }
    EXPECT_EQ(merged_buckets, buckets) << step;
    for (const auto& [key, p] : {std::pair{"p50_us", 50.0}, std::pair{"p90_us", 90.0},
                                 std::pair{"p99_us", 99.0}, std::pair{"p99_9_us", 99.9}}) {
      EXPECT_EQ(got[key], percentile_of(buckets, count, p, min_us, max_us)) << step << " " << key;
    }
  }

  // A merged document is a run's document to --merge and --compare.
  const Outcome two = run_program({.args = {"--merge", logs.file("a.json"), logs.file("b.json"),
                                            "--json=" + logs.file("ab.json")}},
                                  logs);
  ASSERT_EQ(two.status, 0) << two.err;
  const Outcome again =
      run_program({.args = {"--merge", logs.file("ab.json"), logs.file("c.json")}}, logs);
  ASSERT_EQ(again.status, 0) << again.err;
  const json abc = json::parse(again.out);
  EXPECT_EQ(abc["cycles"], m["cycles"]);
  for (const auto& [step, latency] : m["latency"].items()) {
    // Everything but the mean, whose sum is added in floating point in another order.
    json a = abc["latency"][step], b = latency;
    EXPECT_NEAR(a["mean_us"].get<double>(), b["mean_us"].get<double>(), 1e-6) << step;
    a.erase("mean_us");
    b.erase("mean_us");
    EXPECT_TRUE(a == b) << step;
  }
  EXPECT_EQ(abc["sources"].size(), 3u) << "the runs of a merge are listed, not the merge";
  const Outcome compared =
      run_program({.args = {"--compare", logs.file("m.json"), logs.file("m.json")}}, logs);
  EXPECT_EQ(compared.status, 0) << compared.err;
  EXPECT_NE(compared.out.find("600 cycles in 3 runs merged"), std::string::npos) << compared.out;
}

}  // namespace
