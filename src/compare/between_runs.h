// The latency tests across runs. Runs of one build differ from process to process by more than
// their cycles spread within one, so each run of a side is one value per step: the logarithm of
// its median, and of its 99th percentile, from the summary a document keeps of each of its
// runs. With kFewestRuns or more a side, Welch's t compares the two sides' runs; with that many
// on one side only, the other side's mean is judged against the first's prediction interval;
// with fewer on both, latency is not judged at all.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compare/document_reader.h"
#include "compare/run_statistics.h"

// The fewest runs whose spread a test may rest on; with kRunsAdvised a side, Welch's t reaches
// 99% for a family of 8 at the spread runs show on a busy machine.
inline constexpr std::size_t kFewestRuns = 3;
inline constexpr std::size_t kRunsAdvised = 5;

enum class RunDesign {
  kTooFew,       // neither side has kFewestRuns
  kWelch,        // both have
  kOldPredicts,  // OLD has, NEW is judged by OLD's prediction interval
  kNewPredicts,  // NEW has, OLD is judged by NEW's
};
RunDesign design_for(std::size_t old_runs, std::size_t new_runs);
// "Welch t", "prediction interval", or "" for kTooFew.
const char* design_name(RunDesign design);

// A side's runs, one value each, as natural logarithms of microseconds: for one step, the runs
// that timed it and whose summary the document keeps.
struct RunValues {
  std::vector<double> p50, p99;
};
RunValues run_values(const RunDocument& side, const std::string& step);
// How many of a side's runs carry their own summary: every run of a run's own document, and of
// a merge, each one merged since merges kept them.
std::size_t summarised_runs(const RunDocument& side);

// NEW against OLD by `design`: `difference` is mean(NEW) - mean(OLD), and p_greater the chance
// of a difference this large towards NEW if the runs were alike. Not valid for kTooFew.
statistics::SpreadTest across_runs(RunDesign design, const std::vector<double>& old_values,
                                   const std::vector<double>& new_values);
