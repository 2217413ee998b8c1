// --merge: several runs' documents as one. Counts and failures are added, histograms added
// bucket by bucket and their percentiles taken from the sums, and each run is listed under
// "sources"; the sum goes to the run's document's one writer (report/run_document.h), so that
// a merged document is laid out as a run's, field for field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compare/document_reader.h"

// The merged document, ending with a newline; or nullopt, with the reason in `why`, when the
// sums do not fit (counts past 2^64, or elapsed times past the largest number), or when the runs
// time more steps between them than a document may hold (kMostSteps).
std::optional<std::string> merged_document(const std::vector<RunDocument>& runs, std::string& why);
