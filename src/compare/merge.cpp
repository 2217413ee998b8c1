#include "compare/merge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "compare/text.h"

namespace {

bool add_to(std::uint64_t& sum, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

// The value every run has for a field, or nullopt where they differ or one does not say.
template <typename T>
std::optional<T> common(const std::vector<RunDocument>& runs, std::optional<T> RunAbout::*field) {
  const std::optional<T>& first = runs.front().*field;
  for (const RunDocument& run : runs) {
    if (run.*field != first) return std::nullopt;
  }
  return first;
}

template <typename T>
std::optional<T> common(const std::vector<RunDocument>& runs,
                        std::optional<T> RunAbout::Platform::*field) {
  const std::optional<T>& first = runs.front().platform.*field;
  for (const RunDocument& run : runs) {
    if (run.platform.*field != first) return std::nullopt;
  }
  return first;
}

// Each platform field the runs share; doc/json.md promises every one of them.
RunAbout::Platform common_platform(const std::vector<RunDocument>& runs) {
  using P = RunAbout::Platform;
  return {.system = common(runs, &P::system),
          .release = common(runs, &P::release),
          .machine = common(runs, &P::machine),
          .file_system = common(runs, &P::file_system),
          .host = common(runs, &P::host),
          .delete_semantics = common(runs, &P::delete_semantics),
          .delete_fallbacks = common(runs, &P::delete_fallbacks)};
}

int step_order(const std::optional<std::string>& step) {
  static constexpr const char* kOrder[] = {"create", "payload write", "wipe", "re-create"};
  if (!step) return 99;
  for (int i = 0; i < 4; ++i) {
    if (*step == kOrder[i]) return i;
  }
  return 98;
}

// The reasons of all the runs, counted together by step and reason: by step in a cycle's
// order, the most frequent first within a step, "other reasons" last. False when a count
// would overflow.
bool merged_failures(const std::vector<RunDocument>& runs, std::vector<RunFailure>& failures) {
  for (const RunDocument& run : runs) {
    for (const RunFailure& failure : run.failures) {
      const auto same =
          std::find_if(failures.begin(), failures.end(),
                       [&failure](const RunFailure& other) { return same_reason(failure, other); });
      if (same == failures.end()) {
        failures.push_back(failure);
      } else if (!add_to(same->count, failure.count)) {
        return false;
      }
    }
  }
  std::stable_sort(failures.begin(), failures.end(), [](const RunFailure& a, const RunFailure& b) {
    const int x = step_order(a.step), y = step_order(b.step);
    if (x != y) return x < y;
    return a.count > b.count;
  });
  return true;
}

// Each step any run timed, in the order first met, its histogram the sum of theirs.
struct SummedStep {
  std::string step;
  std::unique_ptr<LatencyHistogram> histogram;
  std::optional<std::uint64_t> never_free;
};

std::vector<SummedStep> summed_latency(const std::vector<RunDocument>& runs) {
  std::vector<SummedStep> steps;
  for (const RunDocument& run : runs) {
    for (const RunDocument::Latency& entry : run.latency) {
      auto found = std::find_if(steps.begin(), steps.end(),
                                [&entry](const SummedStep& s) { return s.step == entry.step; });
      if (found == steps.end()) {
        steps.push_back({entry.step, std::make_unique<LatencyHistogram>(), std::nullopt});
        found = steps.end() - 1;
        if (!found->histogram->allocated()) throw std::bad_alloc();
      }
      found->histogram->merge(entry.histogram);
      if (entry.never_free) found->never_free = found->never_free.value_or(0) + *entry.never_free;
    }
  }
  return steps;
}

// What a run is known by wherever its document goes: its run_id, or for a document written
// before runs had one, where, when and how it ran and how long.
std::string identity_of(const RunSource& run) {
  if (run.run_id) return "run_id " + *run.run_id;
  std::string arguments;
  for (const std::string& word : run.arguments.value_or(std::vector<std::string>{})) {
    arguments += (arguments.empty() ? "" : " ") + word;
  }
  return "host " + run.platform.host.value_or("(none)") + ", started " + run.started_utc +
         ", arguments \"" + arguments + "\", " + std::to_string(run.cycles) + " cycles, " +
         format("%.17g", run.elapsed_s) + " s";
}

// Where a run stands: the document named to --merge, and inside a merged one the file it was
// merged from.
std::string place_of(const RunDocument& document, const RunSource& run) {
  if (document.sources.size() == 1 && run.file == document.name) return "'" + document.name + "'";
  return "'" + document.name + "' (merged from '" + run.file + "')";
}

// The first run that two of the documents hold (or one document twice), named, or empty.
std::string run_held_twice(const std::vector<RunDocument>& runs) {
  std::map<std::string, std::string> seen;  // identity: where it was first met
  for (const RunDocument& document : runs) {
    for (const RunSource& run : document.sources) {
      const std::string place = place_of(document, run);
      const auto [at, fresh] = seen.emplace(identity_of(run), place);
      if (!fresh) {
        return printable("the run with " + at->first + " is in " + at->second + " and again in " +
                         place + ": a merge holds each run once");
      }
    }
  }
  return "";
}

}  // namespace

std::optional<std::string> merged_document(const std::vector<RunDocument>& runs, std::string& why) {
  RunContent total;
  total.version = common(runs, &RunAbout::version);
  total.arguments = common(runs, &RunAbout::arguments);
  total.expanded_arguments = common(runs, &RunAbout::expanded_arguments);
  total.label = common(runs, &RunAbout::label);
  total.platform = common_platform(runs);
  total.ended_by = "merged";
  const auto overflow = [&why](const char* what) {
    why = std::string("the documents' ") + what + " add up to more than " +
          (std::string(what) == "elapsed_s"
               ? "a number can hold"
               : std::to_string(std::numeric_limits<std::uint64_t>::max()));
    return std::nullopt;
  };
  for (const RunDocument& run : runs) {
    // Each document's ok, bad, failures and histogram counts are at most its cycles (the
    // reader checked): where the cycles add up, so do they.
    if (!add_to(total.cycles, run.cycles)) return overflow("cycles");
    total.ok += run.ok;
    total.bad += run.bad;
    total.payload_failures += run.payload_failures;
    total.wipe_failures += run.wipe_failures;
    total.elapsed_s += run.elapsed_s;
    // JSON has no infinity: written, it would be null, which no reader takes.
    if (!std::isfinite(total.elapsed_s)) return overflow("elapsed_s");
    if (total.started_utc.empty() || run.started_utc < total.started_utc) {
      total.started_utc = run.started_utc;
    }
  }
  if (!merged_failures(runs, total.failures)) return overflow("failure counts");
  const std::vector<SummedStep> steps = summed_latency(runs);
  if (steps.size() > kMostSteps) {
    why = "the documents time more than " + std::to_string(kMostSteps) +
          " steps between them, more than a document may hold";
    return std::nullopt;
  }
  for (const SummedStep& step : steps) {
    total.latency.push_back({step.step, step.histogram.get(), step.never_free});
  }
  if (why = run_held_twice(runs); !why.empty()) return std::nullopt;
  // The runs are copied only once the merge is known to be written: a merge's runs take about
  // as much memory as its text.
  for (const RunDocument& run : runs) {
    // A merged document's own sources stand for it: a merge of merges lists every run once.
    const std::size_t first_source = total.sources.size();
    total.sources.insert(total.sources.end(), run.sources.begin(), run.sources.end());
    for (RunWorker worker : run.workers) {
      worker.source = first_source + std::min(worker.source, run.sources.size());
      total.workers.push_back(worker);
    }
  }
  return write_run_document(total);
}
