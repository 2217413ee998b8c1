// A run's --json document, and its one writer. A run (json_report.cpp) and a merge of runs'
// documents (compare/merge.cpp) each fill a RunContent and hand it to write_run_document(), so
// that both write the same layout, field for field; the reader (compare/document_reader.h)
// reads what it holds back into the same parts. doc/json.md describes the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/run_stats.h"

inline constexpr int kJsonSchemaVersion = 1;

// What a run says of itself at the top of its document: where and how it ran, how it ended and
// what it counted. A merged document says it for the merge, and again for each run merged.
// Every optional field is null in a merged document where the runs do not share one value.
struct RunAbout {
  struct Platform {
    std::optional<std::string> system, release, machine, file_system, host;
    // How the run's deletions released their names ("posix", "classic", "mixed"), and how often
    // they fell back to the older way; documents written before they were recorded lack both.
    std::optional<std::string> delete_semantics;
    std::optional<std::uint64_t> delete_fallbacks;
  };
  // The run's own name (32 hexadecimal digits of random bits); null in a merge's top level and
  // in documents written before runs had one.
  std::optional<std::string> run_id;
  std::optional<std::string> version;
  Platform platform;
  std::string started_utc;  // ISO 8601 in UTC
  double elapsed_s = 0;
  std::string ended_by;
  std::optional<std::vector<std::string>> arguments;
  // The same words with the placeholders of -f, --json and --trace filled in, and --label's
  // text; documents written before they were recorded lack both.
  std::optional<std::vector<std::string>> expanded_arguments;
  std::optional<std::string> label;
  std::uint64_t cycles = 0, ok = 0, bad = 0;
};

// One failure reason of the document's list, with how often it came.
struct RunFailure {
  std::optional<std::string> step;  // nullopt: the "other reasons" entry
  std::string message;
  std::optional<std::int64_t> code;
  std::optional<bool> windows;      // whether `code` is a Windows error code
  std::optional<std::string> name;  // "EEXIST"
  std::uint64_t count = 0;
};
// Whether two entries name the same reason, which a merge counts together and a comparison
// does not call new.
bool same_reason(const RunFailure& a, const RunFailure& b);

struct RunWorker {
  std::uint64_t cycles = 0, ok = 0, bad = 0;
  std::size_t source = 1;  // in a merged document, the run it belongs to (from 1)
};

// A run's own figures, which a merge keeps for each run it holds: the tests across runs take
// each run as one value.
struct RunSummary {
  struct Step {
    std::string step;
    std::uint64_t count = 0;
    double p50_us = 0, p99_us = 0;  // the run's own percentiles; 0 without values
  };
  std::uint64_t payload_failures = 0, wipe_failures = 0;
  std::vector<Step> latency;
};

// One run that went into a merged document.
struct RunSource : RunAbout {
  std::string file;  // as it was named when it was merged
  // Absent from documents merged before merges kept each run's summary.
  std::optional<RunSummary> summary;
};

// Everything the document says, as the writer takes it.
struct RunContent : RunAbout {
  struct Latency {
    std::string step;  // "create+payload", ...
    const LatencyHistogram* histogram = nullptr;
    std::optional<std::uint64_t> never_free;  // "name blocked" only
  };
  std::uint64_t payload_failures = 0, wipe_failures = 0;
  std::vector<RunFailure> failures;
  std::vector<Latency> latency;  // in the order written
  std::vector<RunWorker> workers;
  // Empty for a run's own document, which then has no "sources" and its workers no "source".
  std::vector<RunSource> sources;
};

// The document, ending with a newline. A number that JSON cannot hold (an infinite
// elapsed_s) would be written as null, which no reader takes: the caller refuses it first.
std::string write_run_document(const RunContent& content);
