/*
 * Builds the comparison's JSON from the Comparison model. It gives each side's description, and
 * for each step the old and new percentiles, their ratios and the across-run tests. Then come the
 * failure rates, the failures only the new side has, and the names under each verdict. Keys keep
 * the order given here, and absent or non-finite numbers become null, so every object keeps all
 * its keys. dumped writes the result indented by two with a closing newline.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "compare/render.h"
#include "loop/defaults.h"

namespace {

// Keys in the order written here, which reads better than sorted.
using json = nlohmann::ordered_json;

constexpr const char* kProgram = kProgramName;

json about_json(const DocumentAbout& a) {
  return {{"file", a.file},
          {"labels", a.labels},
          {"version", a.version},
          {"system", a.system},
          {"host", a.host},
          {"hosts", a.hosts},
          {"file_system", a.file_system},
          {"started_utc", a.started_utc},
          {"cycles", a.cycles},
          {"runs", a.runs},
          {"options", a.load}};
}

// A non-finite value, such as the infinite ratio the table shows as "-", has no JSON form, so it
// is written as null.
json number_or_null(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

json test_json(const TestResult& t) {
  // A test that was not run is null, which `across` below checks to leave it without ratio and df.
  if (!t.run) return nullptr;
  return {
      {"test", t.test},
      {"z", t.z},
      {"p", t.p},
      {"p_holm", t.p_holm},
      {"leans", t.direction > 0 ? "new larger" : (t.direction < 0 ? "new smaller" : "neither")}};
}

json failure_json(const RunDocument::Failure& f) {
  // Absent optional fields are written as null, so each failure object has the same six keys.
  return {{"step", f.step ? json(*f.step) : json(nullptr)},
          {"message", f.message},
          {"code", f.code ? json(*f.code) : json(nullptr)},
          {"windows", f.windows ? json(*f.windows) : json(nullptr)},
          {"name", f.name ? json(*f.name) : json(nullptr)},
          {"count", f.count}};
}

json comparison_object(const Comparison& c) {
  json steps = json::array();
  for (const StepComparison& s : c.steps) {
    // With a count of 0 every percentile is null: {"count": 0, "p50_us": null, ...}.
    const auto figures = [](std::uint64_t count, const std::array<double, 4>& us) {
      return json{{"count", count},
                  {"p50_us", count ? json(us[0]) : json(nullptr)},
                  {"p90_us", count ? json(us[1]) : json(nullptr)},
                  {"p99_us", count ? json(us[2]) : json(nullptr)},
                  {"p99_9_us", count ? json(us[3]) : json(nullptr)}};
    };
    // Ratios are given only when both sides timed the step; otherwise "ratio" is null.
    const bool both = s.old_count != 0 && s.new_count != 0;
    json ratio = nullptr;
    if (both) {
      ratio = {{"p50", number_or_null(ratio_of(s.old_us[0], s.new_us[0]))},
               {"p90", number_or_null(ratio_of(s.old_us[1], s.new_us[1]))},
               {"p99", number_or_null(ratio_of(s.old_us[2], s.new_us[2]))},
               {"p99_9", number_or_null(ratio_of(s.old_us[3], s.new_us[3]))}};
    }
    const auto across = [](const TestResult& t, double runs_ratio) {
      json test = test_json(t);
      if (test.is_null()) return test;
      test["ratio"] = number_or_null(runs_ratio);
      test["df"] = t.df;
      return test;
    };
    // An empty design name is written as null rather than as an empty string.
    const char* design = design_name(s.design);
    steps.push_back({{"step", s.step},
                     {"verdict", verdict_name(s.verdict)},
                     {"why", s.why},
                     {"old", figures(s.old_count, s.old_us)},
                     {"new", figures(s.new_count, s.new_us)},
                     {"ratio", ratio},
                     {"runs",
                      {{"old", s.old_runs},
                       {"new", s.new_runs},
                       {"test", *design != '\0' ? json(design) : json(nullptr)},
                       {"p50", across(s.p50, s.p50_ratio)},
                       {"p99", across(s.p99, s.p99_ratio)}}}});
  }
  json rates = json::array();
  for (const RateComparison& r : c.rates) {
    rates.push_back({{"rate", r.rate},
                     {"verdict", verdict_name(r.verdict)},
                     {"old", {{"count", r.old_count}, {"of", r.old_total}}},
                     {"new", {{"count", r.new_count}, {"of", r.new_total}}},
                     {"test", test_json(r.test)}});
  }
  json new_failures = json::array();
  for (const RunDocument::Failure& f : c.new_failures) new_failures.push_back(failure_json(f));
  // Steps first, then rates, each in the model's order: the same order the table's verdict line
  // uses.
  const auto listed = [&c](Verdict verdict) {
    json names = json::array();
    for (const StepComparison& s : c.steps) {
      if (s.verdict == verdict) names.push_back(s.step);
    }
    for (const RateComparison& r : c.rates) {
      if (r.verdict == verdict) names.push_back(r.rate);
    }
    return names;
  };
  // "regressed" is worse(), the same value that makes --compare exit with 1.
  return {{"schema", kComparisonSchemaVersion},
          {"program", kProgram},
          {"kind", "comparison"},
          {"old", about_json(c.old_run)},
          {"new", about_json(c.new_run)},
          {"doubts", c.doubts},
          {"cannot_pass", c.cannot_pass},
          {"latency_judged", c.latency_judged},
          {"runs_needed", kFewestRuns},
          {"max_slowdown_pct", c.max_slowdown},
          {"confidence_pct", c.confidence},
          {"tests", c.tests},
          {"steps", steps},
          {"rates", rates},
          {"new_failures", new_failures},
          {"slower", listed(Verdict::kSlower)},
          {"worse", listed(Verdict::kWorse)},
          {"faster", listed(Verdict::kFaster)},
          {"better", listed(Verdict::kBetter)},
          {"regressed", c.worse()}};
}

// The document is indented by two. Invalid UTF-8 in the documents' strings is replaced instead of
// making dump throw.
std::string dumped(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string comparison_json(const Comparison& c) {
  return dumped(comparison_object(c));
}
