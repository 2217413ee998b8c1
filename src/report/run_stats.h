// What --stats and --json measure, from the records the cycles leave: per-step latencies in
// fixed histograms, failures by step and reason, and the summary printed at the end of a run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loop/cycle_record.h"
#include "loop/run_result.h"
#include "platform/file_ops.h"
#include "platform/os.h"

// A latency in nanoseconds as the summary and the --json document give it, in microseconds:
// one formula for both, so that a document read back gives each value's nanoseconds again.
inline double microseconds(std::uint64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1000.0;
}

// Latencies in nanoseconds, counted in log-linear buckets: exact below 128 ns, and above that
// 64 buckets to each power of two, so a bucket is at most 1/64 of its values wide. The buckets
// are allocated once, up front, without throwing (allocated() tells whether that worked);
// recording a value only increments a counter, so a run of any length costs the same memory
// and never allocates per cycle.
class LatencyHistogram {
 public:
  LatencyHistogram();

  bool allocated() const { return buckets_ != nullptr; }
  void record(std::uint64_t nanoseconds);
  void merge(const LatencyHistogram& other);
  // Forgets every value, keeping the buckets' memory.
  void clear();

  std::uint64_t count() const { return count_; }
  std::uint64_t min() const { return min_; }
  std::uint64_t max() const { return max_; }
  double mean() const;
  // The nearest-rank percentile (0 < p <= 100): never below the true one, and above it by at
  // most 1/64 of it, within [min(), max()]. 0 when nothing was recorded.
  std::uint64_t percentile(double p) const;

  struct Bucket {
    std::uint64_t upper;  // the largest value the bucket holds
    std::uint64_t count;
  };
  // The buckets that hold anything, smallest first.
  std::vector<Bucket> nonempty_buckets() const;

  // The largest value of the bucket that holds `value`: where two histograms' values fall
  // together, and how a document's bucket is told to be one of this layout.
  static std::uint64_t bucket_upper(std::uint64_t value);

  // A histogram rebuilt from the buckets a --json document lists: add_bucket() puts `count`
  // values into the bucket whose largest value is `upper` (false, adding nothing, when no
  // bucket of this layout ends there); set_extremes() then gives the smallest and largest
  // value and the sum the document knew, which the percentiles and the mean need.
  bool add_bucket(std::uint64_t upper, std::uint64_t count);
  void set_extremes(std::uint64_t min, std::uint64_t max, long double sum);

 private:
  std::unique_ptr<std::uint64_t[]> buckets_;
  std::uint64_t count_ = 0;
  std::uint64_t min_ = UINT64_MAX;
  std::uint64_t max_ = 0;
  long double sum_ = 0;
};

// Failures counted by step and reason, in a fixed table: distinct reasons past its size are
// counted together as "other reasons", so counting never allocates.
class FailureTable {
 public:
  struct Entry {
    Step step;
    os::Error reason;
    std::uint64_t count;
  };
  static constexpr std::size_t kCapacity = 32;

  void add(Step step, os::Error reason, std::uint64_t count = 1);
  void merge(const FailureTable& other);
  // Ordered by step, then by count, most first.
  std::vector<Entry> entries() const;
  std::uint64_t others() const { return others_; }
  std::uint64_t total(Step step) const;

 private:
  std::array<Entry, kCapacity> entries_{};
  std::size_t size_ = 0;
  std::uint64_t others_ = 0;
  std::array<std::uint64_t, kCycleSteps> totals_{};
};

// One worker's measurements, or a whole run's once merged.
class RunStats : public Reporter {
 public:
  bool allocated() const;

  void started(Clock::time_point when) override { start = end = when; }
  void record(const CycleRecord& cycle) override;
  void finished(Clock::time_point when) override { end = when; }
  void merge(const RunStats& other);

  void record(Step step, Clock::duration latency) {
    latency_[static_cast<std::size_t>(step)].record(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(latency).count()));
  }
  const LatencyHistogram& latency(Step step) const {
    return latency_[static_cast<std::size_t>(step)];
  }

  Clock::time_point start = Clock::now();
  Clock::time_point end = start;
  std::uint64_t never_free = 0;  // blocked names that did not come free in the time allowed
  FailureTable failures;

 private:
  std::array<LatencyHistogram, kSteps> latency_;
};

// `count` RunStats, each allocated() in full, or nullptr when memory runs out.
std::unique_ptr<RunStats[]> allocate_run_stats(std::size_t count);

// The summary, one fact a line: how the run ended (`ended_by`: "cycle limit", "SIGINT"...),
// cycles, ok, bad, payload write and wipe failures, elapsed time, cycles per second; the
// failures by step and reason; then min, median, 90th, 99th and 99.9th percentile and max
// latency in microseconds for each step and for the whole cycle; and, with several workers,
// each worker's share. `deletion` gives the line that says how names were deleted.
std::string format_summary(const RunStats& stats, const StressResult& result,
                           const std::string& ended_by, bool waited_for_names,
                           const file_ops::DeleteReport& deletion);
