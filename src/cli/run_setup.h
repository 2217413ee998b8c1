// The run the options ask for, wired as the program runs it: the loop's settings and the
// reporters that consume its records (-v, the statistics, the trace), owned here. The
// program and the benchmark both build their runs with it, so that what is measured is what
// users run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/options.h"
#include "loop/stress_loop.h"
#include "platform/unique_fd.h"
#include "report/failure_log.h"
#include "report/progress.h"
#include "report/run_stats.h"
#include "report/trace.h"

class RunSetup {
 public:
  // `failure_fd` takes -v's lines, and an endless run's first failed payload write and wipe.
  // Everything that memory could refuse is had here, before anything is touched: error() says
  // what could not be. The trace is given its file later, once the file is accepted
  // (attach_trace).
  // `progress`: show the progress line there (-1: not at all).
  RunSetup(const Options& options, int failure_fd, int progress_fd = -1);
  RunSetup(const RunSetup&) = delete;
  RunSetup& operator=(const RunSetup&) = delete;

  // Empty when the run can go; else one line saying what could not be had.
  const std::string& error() const { return error_; }

  const StressConfig& config() const { return config_; }
  StressConfig& config() { return config_; }
  // The statistics, with --stats or --json; nullptr otherwise.
  const RunStats* stats() const { return stats_.get(); }
  // The trace, with --trace; nullptr otherwise.
  const TraceWriter* trace() const { return trace_ ? &*trace_ : nullptr; }
  void attach_trace(UniqueFd file) {
    if (trace_) trace_->attach(std::move(file));
  }

 private:
  StressConfig config_;
  std::unique_ptr<RunStats[]> stats_;
  std::optional<TraceWriter> trace_;
  std::optional<FailureLog> failures_;
  std::optional<ProgressReporter> progress_;
  std::string error_;
};
