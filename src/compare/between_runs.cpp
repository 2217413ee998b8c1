#include "compare/between_runs.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A latency of 0 (below the clock's step) is read as a thousandth of a microsecond, so that
// its logarithm is a number; no step of a real run is that fast.
constexpr double kSmallestUs = 0.001;

double log_of(double us) {
  return std::log(std::max(us, kSmallestUs));
}

}  // namespace

RunDesign design_for(std::size_t old_runs, std::size_t new_runs) {
  const bool old_enough = old_runs >= kFewestRuns, new_enough = new_runs >= kFewestRuns;
  if (old_enough && new_enough) return RunDesign::kWelch;
  if (old_enough && new_runs > 0) return RunDesign::kOldPredicts;
  if (new_enough && old_runs > 0) return RunDesign::kNewPredicts;
  return RunDesign::kTooFew;
}

const char* design_name(RunDesign design) {
  switch (design) {
    case RunDesign::kWelch:
      return "Welch t";
    case RunDesign::kOldPredicts:
    case RunDesign::kNewPredicts:
      return "prediction interval";
    case RunDesign::kTooFew:
      break;
  }
  return "";
}

RunValues run_values(const RunDocument& side, const std::string& step) {
  RunValues values;
  for (const RunDocument::Source& source : side.sources) {
    if (!source.summary) continue;
    for (const RunSummary::Step& entry : source.summary->latency) {
      if (entry.step != step || entry.count == 0) continue;
      values.p50.push_back(log_of(entry.p50_us));
      values.p99.push_back(log_of(entry.p99_us));
    }
  }
  return values;
}

std::size_t summarised_runs(const RunDocument& side) {
  return static_cast<std::size_t>(
      std::count_if(side.sources.begin(), side.sources.end(),
                    [](const RunDocument::Source& source) { return source.summary.has_value(); }));
}

statistics::SpreadTest across_runs(RunDesign design, const std::vector<double>& old_values,
                                   const std::vector<double>& new_values) {
  switch (design) {
    case RunDesign::kWelch:
      return statistics::welch(old_values, new_values);
    case RunDesign::kOldPredicts:
      return statistics::prediction(old_values, new_values);
    case RunDesign::kNewPredicts: {
      // OLD judged against NEW's runs, turned round so that it still reads NEW against OLD.
      statistics::SpreadTest test = statistics::prediction(new_values, old_values);
      test.difference = -test.difference;
      test.t = -test.t;
      std::swap(test.p_greater, test.p_less);
      return test;
    }
    case RunDesign::kTooFew:
      break;
  }
  return {};
}
