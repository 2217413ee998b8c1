// The one reader of a run's --json document: --compare, --baseline and --merge read every
// document through it, and it checks each as input from anyone. A merged document reads the
// same; the fields its runs did not share are empty (nullopt). doc/json.md describes the
// document; report/run_document.h writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/run_document.h"
#include "report/run_stats.h"

// A run's document read back and checked: where and how it was measured, its counts and
// failures, and each step's histogram rebuilt from its buckets.
struct RunDocument : RunAbout {
  using Failure = RunFailure;
  using Worker = RunWorker;
  using Source = RunSource;  // one run that went into the document
  struct Latency {
    std::string step;  // "create+payload", ...
    LatencyHistogram histogram;
    std::optional<std::uint64_t> never_free;  // "name blocked" only
  };

  std::string name;  // the file it was read from, or what else names it ("this run")
  std::uint64_t payload_failures = 0, wipe_failures = 0;
  std::vector<Failure> failures;
  std::vector<Latency> latency;  // in the document's order
  std::vector<Worker> workers;
  std::vector<Source> sources;  // the runs in it: one, itself, for a run's own document

  const Latency* step(std::string_view step_label) const;
};

// The most steps a document's "latency" may time: a run times five at most. Each step read
// takes a histogram of some 30 KiB whatever its text, so that without this bound a document of a
// few megabytes could take gigabytes; a merge that would time more is refused.
inline constexpr std::size_t kMostSteps = 64;

// Reads a run's document from `text` (`name` says where it came from), or says why it is not
// one this program can read: not JSON, not wipe_stress's, a comparison rather than a run, a
// schema it does not know, a field missing or of the wrong kind, counts that do not add up,
// buckets of another layout, or more than kMostSteps steps. `why` begins with `name`.
std::optional<RunDocument> parse_run_document(std::string_view text, const std::string& name,
                                              std::string& why);
// The same from the file at `path`, which names it.
std::optional<RunDocument> read_run_document(const std::string& path, std::string& why);
