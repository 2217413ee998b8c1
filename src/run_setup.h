// The run the options ask for, wired as the program runs it: the loop's settings and the
// reporters that consume its records (-v, the statistics, the trace), owned here. The
// program and the benchmark both build their runs with it, so that what is measured is what
// users run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "failure_log.h"
#include "options.h"
#include "progress.h"
#include "run_stats.h"
#include "stress_loop.h"
#include "trace.h"
#include "unique_fd.h"

// The progress line fed from the records: cycles done, ok and bad, as the tally counts them.
// Erased when the run finishes, before anything else is written to the terminal.
class ProgressReporter : public Reporter {
 public:
  ProgressReporter(int fd, ProgressLine::Bound bound) : fd_(fd), bound_(bound) {}
  void started(Clock::time_point when) override { line_.emplace(fd_, bound_, when); }
  void record(const CycleRecord& cycle) override {
    if (!cycle.created) return;
    ++(cycle.ok ? ok_ : bad_);
    line_->update(ok_ + bad_, ok_, bad_, Clock::now());
  }
  void finished(Clock::time_point /*when*/) override {
    if (line_) line_->clear();  // a run refused before it started has no line
  }

 private:
  int fd_;
  ProgressLine::Bound bound_;
  std::optional<ProgressLine> line_;
  std::uint64_t ok_ = 0;
  std::uint64_t bad_ = 0;
};

class RunSetup {
 public:
  // `failure_fd` takes -v's lines. Everything that memory could refuse is had here, before
  // anything is touched: error() says what could not be. The trace is given its file later,
  // once the file is accepted (attach_trace).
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
