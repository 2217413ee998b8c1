/*
 * Builds the comparison of two run documents that the table and the comparison's JSON are rendered
 * from. Each side is first described, and their descriptions are set against each other to raise
 * doubts. Next, each step the two share is compared across runs, and three failure rates are
 * compared per cycle. Holm's correction then runs over every test that could be run, and only
 * after that are verdicts given, because judging reads p_holm. Reasons a side cannot pass are
 * gathered apart from the tests, and NEW's failure reasons that OLD lacks are listed last.
 */
#include "compare/comparison.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <utility>

#include "compare/statistics.h"
#include "compare/text.h"

namespace {

constexpr const char* kMixed = "(mixed)";
constexpr const char* kUnknown = "unknown";

// A nullopt means the runs of a merge did not share one value, so it is shown as "(mixed)" rather
// than left blank.
std::string optional_or_mixed(const std::optional<std::string>& value) {
  return value ? *value : kMixed;
}

// Words are separated by single spaces, with none leading; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

DocumentAbout about(const RunDocument& run, const CompareSettings& settings) {
  DocumentAbout a;
  a.file = run.name;
  a.version = optional_or_mixed(run.version);
  const RunAbout::Platform& p = run.platform;
  a.system =
      p.system && p.release && p.machine ? *p.system + " " + *p.release + " " + *p.machine : kMixed;
  // A file system that is present but empty reads as "unknown", which raises no doubt; one that is
  // absent reads as "(mixed)", which does.
  a.file_system = p.file_system ? (p.file_system->empty() ? kUnknown : *p.file_system) : kMixed;
  for (const RunDocument::Source& source : run.sources) {
    if (source.platform.host) a.hosts.push_back(*source.platform.host);
  }
  std::sort(a.hosts.begin(), a.hosts.end());
  a.hosts.erase(std::unique(a.hosts.begin(), a.hosts.end()), a.hosts.end());
  // The hosts are already sorted and unique, so two sides with the same hosts get the same text
  // whatever order their runs came in.
  for (const std::string& host : a.hosts) a.host += (a.host.empty() ? "" : ", ") + host;
  if (a.host.empty()) a.host = kUnknown;
  for (const RunDocument::Source& source : run.sources) {
    if (source.label &&
        std::find(a.labels.begin(), a.labels.end(), *source.label) == a.labels.end())
      a.labels.push_back(*source.label);
  }
  a.started_utc = run.started_utc;
  a.cycles = run.cycles;
  a.runs = run.sources.size();
  // A merge's runs were made alike when each one's options shape the same load, whatever
  // their results files were called.
  const std::size_t runs = std::max<std::size_t>(run.sources.size(), 1);
  // With at most one source the document's own arguments are used once. With several, each
  // source's arguments are used, and the first load that differs from the one before makes the
  // whole side "(mixed)".
  for (std::size_t i = 0; i < runs; ++i) {
    const std::optional<std::vector<std::string>>& arguments =
        run.sources.size() > 1 ? run.sources[i].arguments : run.arguments;
    std::string load = kMixed;
    if (arguments) {
      load = settings.load_of ? settings.load_of(*arguments) : "";
      if (load.empty()) load = "as given: " + joined(*arguments);
    }
    if (i > 0 && load != a.load) {
      a.load = kMixed;
      break;
    }
    a.load = load;
  }
  return a;
}

// Equal values raise no doubt unless both are "(mixed)", because two mixed sides may still differ
// inside. For example, OLD "xfs" against NEW "(mixed)" adds "another file system: OLD xfs, NEW
// (mixed)".
void doubt_if(std::vector<std::string>& doubts, const char* what, const std::string& old_value,
              const std::string& new_value) {
  if (old_value == new_value && old_value != kMixed) return;
  // A document that does not say (one written before the host was recorded) raises no doubt.
  if (old_value == kUnknown || new_value == kUnknown) return;
  doubts.push_back(std::string(what) + ": OLD " + old_value + ", NEW " + new_value);
}

// The two-sided p is twice the smaller one-sided p, capped at 1. For example, p_greater 0.003 and
// p_less 0.997 give p 0.006, and the direction is taken from the sign of z.
TestResult from(const char* test, double z, double p_greater, double p_less, bool run) {
  TestResult result;
  result.test = test;
  result.run = run;
  result.z = z;
  result.p = std::min(1.0, 2 * std::min(p_greater, p_less));
  result.direction = z > 0 ? 1 : (z < 0 ? -1 : 0);
  return result;
}

constexpr double kPercentiles[] = {50, 90, 99, 99.9};

// One test across runs, NEW against OLD: its ratio of geometric means and its result.
TestResult across(RunDesign design, const std::vector<double>& old_values,
                  const std::vector<double>& new_values, double& ratio) {
  const statistics::SpreadTest test = across_runs(design, old_values, new_values);
  ratio = std::exp(test.difference);
  TestResult result = from(design_name(design), test.t, test.p_greater, test.p_less, test.valid);
  // The direction follows the sign of the difference, not of the statistic, so it agrees with the
  // ratio. A difference of 0.0953 gives a ratio of about 1.10 and a direction of +1.
  result.direction = test.difference > 0 ? 1 : (test.difference < 0 ? -1 : 0);
  result.df = test.df;
  return result;
}

StepComparison compare_step(const RunDocument& old_run, const RunDocument::Latency& old_l,
                            const RunDocument& new_run, const RunDocument::Latency& new_l) {
  StepComparison s;
  s.step = new_l.step;
  const LatencyHistogram& a = old_l.histogram;
  const LatencyHistogram& b = new_l.histogram;
  s.old_count = a.count();
  s.new_count = b.count();
  // A step that one side never timed is left with no percentiles and no tests, and judge_step
  // calls it no data.
  if (s.old_count == 0 || s.new_count == 0) return s;
  for (std::size_t i = 0; i < 4; ++i) {
    s.old_us[i] = microseconds(a.percentile(kPercentiles[i]));
    s.new_us[i] = microseconds(b.percentile(kPercentiles[i]));
  }
  const RunValues old_values = run_values(old_run, s.step);
  const RunValues new_values = run_values(new_run, s.step);
  s.old_runs = old_values.p50.size();
  s.new_runs = new_values.p50.size();
  s.design = design_for(s.old_runs, s.new_runs);
  // When the runs are too few, p50 and p99 stay unrun, so they join no family and judge_step gives
  // "not judged".
  if (s.design == RunDesign::kTooFew) return s;
  s.p50 = across(s.design, old_values.p50, new_values.p50, s.p50_ratio);
  s.p99 = across(s.design, old_values.p99, new_values.p99, s.p99_ratio);
  return s;
}

RateComparison compare_rate(const char* rate, std::uint64_t old_count, std::uint64_t old_total,
                            std::uint64_t new_count, std::uint64_t new_total) {
  RateComparison r;
  r.rate = rate;
  r.old_count = old_count;
  r.new_count = new_count;
  // A failure counted in a cycle that was not (one the run stopped in) still counts as one.
  r.old_total = std::max(old_total, old_count);
  r.new_total = std::max(new_total, new_count);
  // A side with no cycles and no failures has nothing to divide by, so the rate stays kNoData and
  // its test unrun.
  if (r.old_total == 0 || r.new_total == 0) return r;
  const statistics::ProportionTest test =
      statistics::proportions(old_count, r.old_total, new_count, r.new_total);
  // The test joins the family only when either side failed at least once; 0 of n against 0 of m
  // tests nothing.
  r.test = from(test.exact ? "Fisher exact" : "two-proportion z", test.z, test.p_greater,
                test.p_less, old_count + new_count != 0);
  // This is only the default verdict; compare() turns it into worse or better once the
  // Holm-adjusted p is known.
  r.verdict = Verdict::kSame;
  return r;
}

std::string change_text(double ratio) {
  if (std::isinf(ratio)) return "from 0";
  // A ratio of 1.25 prints "+25%", and 0.8 prints "-20%".
  return format("%+.0f%%", (ratio - 1) * 100);
}

// Checks run in order: no data, then not judged, then slower, faster and same. With max_slowdown
// 10 the limit is 1.10, so faster needs a ratio below 1/1.10, about 0.909. For example, a p99
// ratio of 1.15 with p_holm 0.004 at alpha 0.01 makes the step slower.
void judge_step(StepComparison& s, double alpha, double limit) {
  if (s.old_count == 0 || s.new_count == 0) {
    s.verdict = Verdict::kNoData;
    return;
  }
  if (!s.p50.run) {
    s.verdict = Verdict::kNotJudged;
    return;
  }
  const auto significant = [alpha](const TestResult& t, int direction) {
    return t.run && t.direction == direction && t.p_holm <= alpha;
  };
  std::string slower, faster;
  const auto note = [](std::string& text, const char* what, double ratio, const TestResult& t) {
    text += (text.empty() ? "" : "; ") + std::string("runs' ") + what + " " + change_text(ratio) +
            ", " + t.test + " p=" + p_text(t.p_holm);
  };
  if (s.p50_ratio > limit && significant(s.p50, 1)) note(slower, "p50", s.p50_ratio, s.p50);
  if (s.p99_ratio > limit && significant(s.p99, 1)) note(slower, "p99", s.p99_ratio, s.p99);
  if (s.p50_ratio < 1 / limit && significant(s.p50, -1)) note(faster, "p50", s.p50_ratio, s.p50);
  if (s.p99_ratio < 1 / limit && significant(s.p99, -1)) note(faster, "p99", s.p99_ratio, s.p99);
  // A step whose median got faster while its tail got slower is slower: that is what gates.
  if (!slower.empty()) {
    s.verdict = Verdict::kSlower;
    s.why = slower;
  } else if (!faster.empty()) {
    s.verdict = Verdict::kFaster;
    s.why = faster;
  } else {
    s.verdict = Verdict::kSame;
  }
}

// Why a side cannot pass, whatever the tests say: it has no cycles, or a create failed (a run
// ended at "bad creat", or the reasons list a failed create).
void cannot_pass(std::vector<std::string>& reasons, const char* side, const RunDocument& run) {
  if (run.cycles == 0) reasons.push_back(std::string(side) + " has no cycles");
  // A merge counts as ended at a failed create if any one of its sources did.
  const bool ended =
      std::any_of(run.sources.begin(), run.sources.end(),
                  [](const RunDocument::Source& source) { return source.ended_by == "bad creat"; });
  std::uint64_t failed = 0;
  for (const RunDocument::Failure& failure : run.failures) {
    if (failure.step && *failure.step == "create") failed += failure.count;
  }
  // Either sign is enough; the message gives the listed count and the ended run when each is
  // present.
  if (ended || failed != 0) {
    reasons.push_back(std::string(side) + " has a failed create" +
                      (failed != 0 ? format(" (%" PRIu64 " listed)", failed) : std::string()) +
                      (ended ? ": a run ended at \"bad creat\"" : std::string()));
  }
}

}  // namespace

std::string p_text(double p) {
  // Very small p-values are all shown the same way, so no digits are printed beneath the smallest
  // shown.
  if (p < 1e-16) return "<1e-16";
  return format(p < 0.001 ? "%.1e" : "%.3f", p);
}

double ratio_of(double old_value, double new_value) {
  if (old_value == 0) return new_value == 0 ? 1.0 : std::numeric_limits<double>::infinity();
  return new_value / old_value;
}

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSame:
      return "same";
    case Verdict::kSlower:
      return "slower";
    case Verdict::kFaster:
      return "faster";
    case Verdict::kWorse:
      return "worse";
    case Verdict::kBetter:
      return "better";
    case Verdict::kNotJudged:
      return "not judged";
    case Verdict::kNoData:
      break;
  }
  return "no data";
}

bool Comparison::worse() const {
  // Faster steps and better rates never fail a comparison, but any reason in cannot_pass does,
  // whatever the tests say.
  return std::any_of(steps.begin(), steps.end(),
                     [](const StepComparison& s) { return s.verdict == Verdict::kSlower; }) ||
         std::any_of(rates.begin(), rates.end(),
                     [](const RateComparison& r) { return r.verdict == Verdict::kWorse; }) ||
         !cannot_pass.empty();
}

Comparison compare(const RunDocument& old_run, const RunDocument& new_run,
                   const CompareSettings& settings) {
  Comparison c;
  c.old_run = about(old_run, settings);
  c.new_run = about(new_run, settings);
  c.max_slowdown = settings.max_slowdown;
  c.confidence = settings.confidence;
  doubt_if(c.doubts, "other options", c.old_run.load, c.new_run.load);
  doubt_if(c.doubts, "another file system", c.old_run.file_system, c.new_run.file_system);
  // Fleets merged from the same hosts on both sides ran on the same machines.
  if (!c.old_run.hosts.empty() && !c.new_run.hosts.empty() && c.old_run.hosts != c.new_run.hosts) {
    c.doubts.push_back("another machine: OLD " + c.old_run.host + ", NEW " + c.new_run.host);
  }
  doubt_if(c.doubts, "another system", c.old_run.system, c.new_run.system);

  // Steps follow NEW's order, and a step only one side timed is left out of the comparison.
  for (const RunDocument::Latency& entry : new_run.latency) {
    if (const RunDocument::Latency* old_entry = old_run.step(entry.step)) {
      c.steps.push_back(compare_step(old_run, *old_entry, new_run, entry));
    }
  }
  // Each rate is taken per cycle of its own side, so sides of different lengths compare fairly.
  c.rates.push_back(
      compare_rate("bad cycles", old_run.bad, old_run.cycles, new_run.bad, new_run.cycles));
  c.rates.push_back(compare_rate("payload failures", old_run.payload_failures, old_run.cycles,
                                 new_run.payload_failures, new_run.cycles));
  c.rates.push_back(compare_rate("wipe failures", old_run.wipe_failures, old_run.cycles,
                                 new_run.wipe_failures, new_run.cycles));

  // Holm's method over every test that was run, so that the confidence holds for the whole.
  std::vector<TestResult*> family;
  // Each step offers two tests, p50 and p99, and only those that ran join the family, so unrun
  // tests do not loosen the correction.
  for (StepComparison& s : c.steps) {
    for (TestResult* t : {&s.p50, &s.p99}) {
      if (t->run) family.push_back(t);
    }
  }
  for (RateComparison& r : c.rates) {
    if (r.test.run) family.push_back(&r.test);
  }
  std::vector<double> p;
  for (const TestResult* t : family) p.push_back(t->p);
  const std::vector<double> adjusted = statistics::holm(p);
  // holm returns its values in the order it was given, so each adjusted p goes back to the test it
  // came from.
  for (std::size_t i = 0; i < family.size(); ++i) family[i]->p_holm = adjusted[i];
  c.tests = family.size();

  // A confidence of 99 gives alpha 0.01, and a max_slowdown of 10 gives a limit of 1.10.
  const double alpha = 1 - settings.confidence / 100;
  const double limit = 1 + settings.max_slowdown / 100;
  for (StepComparison& s : c.steps) {
    judge_step(s, alpha, limit);
    // This stays false only when no step had enough runs, and the table then says how many runs
    // are needed.
    c.latency_judged = c.latency_judged || s.p50.run;
  }
  cannot_pass(c.cannot_pass, "OLD", old_run);
  cannot_pass(c.cannot_pass, "NEW", new_run);
  for (RateComparison& r : c.rates) {
    // A rate that was not significant keeps the kSame verdict compare_rate gave it, or kNoData.
    if (r.test.run && r.test.p_holm <= alpha && r.test.direction != 0) {
      r.verdict = r.test.direction > 0 ? Verdict::kWorse : Verdict::kBetter;
    }
  }

  // Each NEW failure reason that matches no OLD reason under same_reason is listed as new.
  for (const RunDocument::Failure& failure : new_run.failures) {
    const bool known = std::any_of(
        old_run.failures.begin(), old_run.failures.end(),
        [&failure](const RunDocument::Failure& other) { return same_reason(failure, other); });
    if (!known) c.new_failures.push_back(failure);
  }
  return c;
}
