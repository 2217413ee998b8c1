// --json: a run's summary as one JSON document, for programs to read: what the run measured,
// put into the document's parts and handed to its one writer (run_document.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "loop/run_result.h"
#include "platform/file_ops.h"
#include "platform/os.h"
#include "report/run_document.h"
#include "report/run_stats.h"

struct JsonRun {
  std::string version;                 // the program's
  std::vector<std::string> arguments;  // the options as given
  os::Platform platform;
  std::string file_system;  // of the working directory
  std::chrono::system_clock::time_point started;
  std::string ended_by;                  // as the summary says it
  bool waited_for_names = false;         // -w was given: "name blocked" is measured
  file_ops::DeleteReport deletion = {};  // how the run's deletions released their names
};

// The document, ending with a newline.
std::string json_report(const JsonRun& run, const RunStats& stats, const StressResult& result);
