// Documents made to hurt the one reader, the merge and the comparison, in-process: nesting,
// numbers out of range, negative times, counts that contradict each other or overflow when
// merged, counts that would keep the exact test summing for hours, and words that would steer
// a terminal. Each is refused with a short reason naming the document, or shown harmless.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "case_name.h"
#include "compare/comparison.h"
#include "compare/document_reader.h"
#include "compare/merge.h"
#include "compare/render.h"
#include "compare/statistics.h"
#include "report/run_document.h"

namespace {

using nlohmann::json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A whole, consistent run's document of `cycles`, `bad` of them bad, as the one writer writes
// it: every step's values in one bucket of 200 us.
json made_document(std::uint64_t cycles, std::uint64_t bad = 0) {
  const std::uint64_t upper = LatencyHistogram::bucket_upper(200'000);
  LatencyHistogram histogram;
  histogram.add_bucket(upper, cycles);
  histogram.set_extremes(upper, upper,
                         static_cast<long double>(upper) * static_cast<long double>(cycles));
  RunContent content;
  content.version = "1.0.0";
  content.arguments = std::vector<std::string>{"-n", std::to_string(cycles)};
  content.platform = {.system = "Linux",
                      .release = "6.1",
                      .machine = "x86_64",
                      .file_system = "tmpfs",
                      .host = "h1",
                      .delete_semantics = "posix",
                      .delete_fallbacks = 0};
  content.started_utc = "2026-12-15T10:00:00.000000Z";
  content.elapsed_s = 1;
  content.ended_by = "cycle limit";
  content.cycles = cycles;
  content.ok = cycles - bad;
  content.bad = bad;
  for (const char* step : {"create+payload", "wipe+delete", "re-create", "cycle"}) {
    content.latency.push_back({step, &histogram, std::nullopt});
  }
  content.workers.push_back({.cycles = cycles, .ok = cycles - bad, .bad = bad});
  return json::parse(write_run_document(content));
}

// `document` with `steps` more steps, each a copy of its "cycle" named `prefix` and a number.
void add_steps(json& document, std::size_t steps, const std::string& prefix) {
  for (std::size_t i = 0; i < steps; ++i) {
    document["latency"][prefix + std::to_string(i)] = document["latency"]["cycle"];
  }
}

std::string nested(std::size_t depth) {
  return R"({"schema": 1, "program": "wipe_stress", "kind": )" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

std::string edited(void (*edit)(json&)) {
  json document = made_document(3000, 10);
  edit(document);
  return document.dump();
}

std::string repeated(const std::string& words, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += words;
  return text;
}

// A whole document whose elapsed_s is written as `number`, a literal that JSON allows.
std::string with_elapsed(const std::string& number) {
  std::string text = edited([](json& d) { d["elapsed_s"] = 12345.5; });
  return text.replace(text.find("12345.5"), 7, number);
}

// A whole document with its first `from` written as `to` instead.
std::string with_text(const std::string& from, const std::string& to) {
  std::string text = edited([](json&) {});
  return text.replace(text.find(from), from.size(), to);
}

struct Hostile {
  const char* name;
  std::string text;
  const char* problem;  // a part of the reason given
};

std::ostream& operator<<(std::ostream& out, const Hostile& h) {
  return out << h.name;
}

class HostileDocumentTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileDocumentTest, IsRefusedWithAShortReasonNamingIt) {
  std::string why;
  EXPECT_FALSE(parse_run_document(GetParam().text, "doc.json", why).has_value());
  EXPECT_EQ(why.rfind("doc.json: ", 0), 0u) << why;
  EXPECT_NE(why.find(GetParam().problem), std::string::npos) << why;
  // Never the document echoed back, however much of it there is.
  EXPECT_LT(why.size(), 1000u) << why.substr(0, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, HostileDocumentTest,
    ::testing::Values(Hostile{"nested_100000_deep", nested(100'000), "nested more than 64 deep"},
                      Hostile{"nested_65_deep", nested(65), "nested more than 64 deep"},
                      Hostile{"a_million_values",
                              R"({"schema": 1, "program": "wipe_stress", "pad": [0)" +
                                  repeated(",0", 1'000'000) + "]}",
                              "more than 1000000 values"},
                      Hostile{"a_kind_of_a_megabyte",
                              R"({"schema": 1, "program": "wipe_stress", "kind": ")" +
                                  std::string(1 << 20, 'k') + "\"}",
                              "not a run's document"},
                      Hostile{"schema_1e999", R"({"schema": 1e999, "program": "wipe_stress"})",
                              "number overflow"},
                      Hostile{"elapsed_1e400", with_elapsed("1e400"), "number overflow"},
                      Hostile{"negative_elapsed", edited([](json& d) { d["elapsed_s"] = -1.5; }),
                              "\"elapsed_s\" is not a number from 0 up"},
                      Hostile{"negative_mean",
                              edited([](json& d) { d["latency"]["cycle"]["mean_us"] = -200.0; }),
                              "\"mean_us\" in \"latency.cycle\" is not a number from 0 up"},
                      Hostile{"cycles_below_the_histograms", edited([](json& d) {
                                d["cycles"] = 5;
                                d["ok"] = 0;
                                d["bad"] = 5;
                              }),
                              "holds 3000 values for 5 cycles"},
                      Hostile{"workers_that_disagree", edited([](json& d) {
                                d["workers"][0]["ok"] = 2000;
                                d["workers"][0]["cycles"] = 2010;
                              }),
                              "the workers' cycles, ok and bad do not add up"},
                      Hostile{"a_worker_that_does_not_add_up",
                              edited([](json& d) { d["workers"][0]["bad"] = 11; }),
                              "\"ok\" and \"bad\" of \"workers[0]\" do not add up"},
                      Hostile{"failures_above_bad", edited([](json& d) {
                                d["failures"] = json::array({{{"step", "re-create"},
                                                              {"message", "Permission denied"},
                                                              {"code", 13},
                                                              {"windows", false},
                                                              {"name", "EACCES"},
                                                              {"count", 11}}});
                              }),
                              "more re-create, payload write or wipe failures"},
                      Hostile{"failures_that_overflow", edited([](json& d) {
                                const json other = {{"step", nullptr}, {"message", "other reasons"},
                                                    {"code", nullptr}, {"windows", nullptr},
                                                    {"name", nullptr}, {"count", kMax}};
                                d["failures"] = json::array({other, other});
                              }),
                              "the counts of \"failures\" overflow"},
                      // Signed as JSON reads it, however small: not a count.
                      Hostile{"cycles_of_minus_zero", with_text("\"cycles\":3000", "\"cycles\":-0"),
                              "\"cycles\" is not a whole number from 0 up"},
                      // The last of a name given twice is the one read.
                      Hostile{"a_repeated_name_read_last",
                              with_text("\"ended_by\"", "\"elapsed_s\":-1,\"ended_by\""),
                              "\"elapsed_s\" is not a number from 0 up"},
                      Hostile{"sixty_five_steps",
                              edited([](json& d) { add_steps(d, 61, "step "); }),
                              "\"latency\" times more than 64 steps"},
                      Hostile{"ok_and_bad_that_wrap", edited([](json& d) {
                                d["ok"] = kMax;
                                d["bad"] = 1;
                                d["cycles"] = 0;
                              }),
                              "\"ok\" and \"bad\" do not add up to \"cycles\""}),
    support::CaseName());

// ---- A merge refuses sums that do not fit, rather than wrap or write null.

struct Unmergeable {
  const char* name;
  void (*edit)(json&);
  const char* problem;
};

std::ostream& operator<<(std::ostream& out, const Unmergeable& u) {
  return out << u.name;
}

class UnmergeableTest : public ::testing::TestWithParam<Unmergeable> {};

// `copies` runs read from the one document `text`.
std::vector<RunDocument> read_copies(const std::string& text, std::size_t copies) {
  std::vector<RunDocument> runs;
  for (std::size_t i = 0; i < copies; ++i) {
    std::string why;
    std::optional<RunDocument> run = parse_run_document(text, "doc.json", why);
    EXPECT_TRUE(run.has_value()) << why << " - each alone is a whole document";
    if (run) runs.push_back(std::move(*run));
  }
  return runs;
}

TEST_P(UnmergeableTest, TwoOfThemAreRefused) {
  json document = made_document(3000, 10);
  GetParam().edit(document);
  std::string why;
  EXPECT_TRUE(merged_document(read_copies(document.dump(), 1), why).has_value()) << why;
  const std::optional<std::string> merged = merged_document(read_copies(document.dump(), 2), why);
  EXPECT_FALSE(merged.has_value()) << *merged;
  EXPECT_NE(why.find(GetParam().problem), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Sums, UnmergeableTest,
    ::testing::Values(Unmergeable{"elapsed_past_the_largest_double",
                                  [](json& d) { d["elapsed_s"] = 1.7e308; },
                                  "elapsed_s add up to more than a number can hold"},
                      Unmergeable{"failures_past_2_to_the_64",
                                  [](json& d) {
                                    d["failures"] = json::array({{{"step", nullptr},
                                                                  {"message", "other reasons"},
                                                                  {"code", nullptr},
                                                                  {"windows", nullptr},
                                                                  {"name", nullptr},
                                                                  {"count", kMax - 1}}});
                                  },
                                  "failure counts add up to more than"}),
    support::CaseName());

TEST(HostileMergeTest, CyclesPastTwoToTheSixtyFourAreRefused) {
  std::string why;
  EXPECT_FALSE(merged_document(read_copies(made_document(kMax / 2 + 1).dump(), 2), why));
  EXPECT_NE(why.find("cycles add up to more than"), std::string::npos) << why;
}

TEST(HostileMergeTest, MoreStepsThanADocumentHoldsAreRefused) {
  // Each document alone is within the bound; the merge, which would write every step of both,
  // is not, and would write a document that no reader takes.
  json first = made_document(3000);
  json second = made_document(3000);
  add_steps(first, 30, "first ");
  add_steps(second, 31, "second ");
  std::vector<RunDocument> runs = read_copies(first.dump(), 1);
  std::vector<RunDocument> more = read_copies(second.dump(), 1);
  ASSERT_EQ(runs.size() + more.size(), 2u);
  more.front().sources.front().run_id = "another run";
  runs.push_back(std::move(more.front()));
  std::string why;
  const std::optional<std::string> merged = merged_document(runs, why);
  EXPECT_FALSE(merged.has_value()) << merged->substr(0, 200);
  EXPECT_NE(why.find("more than 64 steps between them"), std::string::npos) << why;
}

// ---- Counts the exact test would sum one term at a time, for hours.

TEST(BoundedExactTest, HugeCountsGetTheNormalApproximationAtOnce) {
  // 10^9 cycles against 1.8 * 10^19: an expected count far below 5, and a billion terms.
  const statistics::ProportionTest huge =
      statistics::proportions(0, 1'000'000'000, 50'000'000'000, 18'000'000'000'000'000'000u);
  EXPECT_FALSE(huge.exact);
  EXPECT_LT(huge.p_greater, 1.0);
  // Few terms, few cycles: still exact.
  EXPECT_TRUE(statistics::proportions(1, 4, 3, 4).exact);
  EXPECT_TRUE(statistics::proportions(0, 1'000'000, 3, 1'000'000).exact);
}

TEST(BoundedExactTest, DocumentsOfBillionsOfCyclesAreCompared) {
  std::string why;
  const std::optional<RunDocument> old_run =
      parse_run_document(made_document(1'000'000'000).dump(), "old.json", why);
  const std::optional<RunDocument> new_run = parse_run_document(
      made_document(18'000'000'000'000'000'000u, 50'000'000'000).dump(), "new.json", why);
  ASSERT_TRUE(old_run && new_run) << why;
  const Comparison c = compare(*old_run, *new_run, {});
  ASSERT_FALSE(c.rates.empty());
  EXPECT_STREQ(c.rates[0].test.test, "two-proportion z");
}

// ---- Words that would steer a terminal, and lines longer than any buffer.

TEST(HostileWordsTest, ControlCharactersAreEscapedAndNoLineIsCut) {
  json old_document = made_document(3000);
  json new_document = made_document(3000);
  const std::string osc =
      "\x1b]0;owned\x07\xc2\x9b"
      "31m";
  const std::string long_start = std::string(700, '7');
  for (json* d : {&old_document, &new_document}) {
    (*d)["latency"][osc + "step"] = (*d)["latency"]["cycle"];
    (*d)["platform"]["host"] = "h\x1b[2J";
    (*d)["started_utc"] = long_start;
  }
  std::string why;
  const std::optional<RunDocument> a = parse_run_document(old_document.dump(), "a\x1b[1m", why);
  const std::optional<RunDocument> b = parse_run_document(new_document.dump(), "b.json", why);
  ASSERT_TRUE(a && b) << why;
  const std::string table = format_comparison(compare(*a, *b, {}));
  for (const char control : {'\x1b', '\x07'}) {
    EXPECT_EQ(table.find(control), std::string::npos) << table;
  }
  EXPECT_EQ(table.find("\xc2\x9b"), std::string::npos) << table;
  EXPECT_NE(table.find("\\x1b]0;owned\\x07\\u009b31mstep"), std::string::npos) << table;
  EXPECT_NE(table.find("host h\\x1b[2J"), std::string::npos) << table;
  // The header's first line holds the whole start, and the second begins on a line of its own.
  const std::size_t start = table.find("started " + long_start + "\n");
  ASSERT_NE(start, std::string::npos) << table;
  EXPECT_EQ(table.compare(start + 9 + long_start.size(), 5, "     "), 0) << table;
}

}  // namespace
