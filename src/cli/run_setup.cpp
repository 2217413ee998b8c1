#include "cli/run_setup.h"

#include <cerrno>
#include <cstring>
#include <utility>

RunSetup::RunSetup(const Options& options, int failure_fd, int progress_fd)
    : config_{.file_name = options.file,
              .file_size = options.size,
              .jobs = options.jobs,
              .cycle_limit = options.cycles,
              .time_limit = options.duration,
              .interval = options.interval,
              .wait_free = options.wait_free} {
  // An endless run's tally goes on whatever its payload writes and wipes do: the first of each
  // that fails is said as it comes, not only at an end that may never come.
  const bool endless = options.cycles == kNoCycleLimit && !options.duration;
  if (options.verbose || endless) {
    failures_.emplace(
        failure_fd, options.jobs > 1,
        options.verbose ? FailureLog::Lines::kEvery : FailureLog::Lines::kFirstUnseen);
    config_.reporters.push_back(&*failures_);
  }
  if (options.stats || !options.json.empty() || !options.baseline.empty()) {
    stats_ = allocate_run_stats(1);
    if (!stats_) {
      error_ = "cannot allocate the statistics: " + std::string(std::strerror(ENOMEM));
      return;
    }
    config_.reporters.push_back(&stats_[0]);
  }
  if (!options.trace.empty()) {
    trace_.emplace(UniqueFd());
    if (!trace_->allocated()) {
      error_ = "cannot allocate the trace's buffer: " + std::string(std::strerror(ENOMEM));
      return;
    }
    config_.reporters.push_back(&*trace_);
  }
  if (progress_fd >= 0) {
    progress_.emplace(progress_fd,
                      ProgressLine::Bound{.cycles = options.cycles, .duration = options.duration});
    config_.reporters.push_back(&*progress_);
  }
  config_.timed = stats_ != nullptr || trace_.has_value();
}
