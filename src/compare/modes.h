// The modes that read runs' documents rather than run: --compare OLD NEW, --merge A B ..., and
// --baseline=OLD, the comparison a run makes of itself at its end. Each reads through the one
// reader (document_reader.h), judges or sums (comparison.h, merge.h) and renders (render.h).
#pragma once

#include <string>
#include <vector>

#include "compare/comparison.h"
#include "compare/document_reader.h"

// The exit status of --compare and --merge when a document or the output file is refused:
// the status of a wrong command line, for 1 is taken by "slower or worse".
inline constexpr int kRefusedStatus = 2;

// What a mode gives: what goes to standard output, what to standard error, and the exit
// status (0 nothing slower or worse, 1 something is, kRefusedStatus).
struct ModeResult {
  int status = 0;
  std::string out;
  std::string errors;
};

// `json_path`, when not empty, takes the comparison or the merged document (which otherwise
// goes to standard output); it may not be one of the documents read.
ModeResult compare_files(const std::string& old_path, const std::string& new_path,
                         const std::string& json_path, const CompareSettings& settings);
ModeResult merge_files(const std::vector<std::string>& paths, const std::string& json_path);

// --baseline: this run's document (as json_report wrote it) compared with the baseline's. Gives
// the table and whether something is slower or worse, and adds the comparison to
// `run_document` under "comparison", in the same layout.
struct BaselineCheck {
  std::string table;
  bool worse = false;
};
BaselineCheck check_against_baseline(const RunDocument& baseline, std::string& run_document,
                                     const CompareSettings& settings);
