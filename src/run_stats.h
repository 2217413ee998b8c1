// What --stats measures: per-step latencies in fixed histograms, wipe failures and elapsed
// time, and the summary printed at the end of a run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Latencies in nanoseconds, counted in log-linear buckets: exact below 128 ns, and above that
// 64 buckets to each power of two, so a bucket is at most 1/64 of its values wide. The buckets
// are allocated once, up front; recording a value only increments a counter, so a run of any
// length costs the same memory and never allocates per cycle.
class LatencyHistogram {
 public:
  LatencyHistogram();

  void record(std::uint64_t nanoseconds);

  std::uint64_t count() const { return count_; }
  std::uint64_t min() const { return min_; }
  std::uint64_t max() const { return max_; }
  // The nearest-rank percentile (0 < p <= 100): never below the true one, and above it by at
  // most 1/64 of it, within [min(), max()]. 0 when nothing was recorded.
  std::uint64_t percentile(double p) const;

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::uint64_t min_ = UINT64_MAX;
  std::uint64_t max_ = 0;
};

// The parts of a cycle that --stats times.
enum class Step {
  kCreate,    // create test.dat and write the payload
  kWipe,      // wipe and delete it
  kRecreate,  // create it again
  kCycle,     // the whole cycle, tally line included
};
inline constexpr std::size_t kSteps = 4;

struct RunStats {
  using Clock = std::chrono::steady_clock;

  void record(Step step, Clock::duration latency) {
    latency_[static_cast<std::size_t>(step)].record(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(latency).count()));
  }
  const LatencyHistogram& latency(Step step) const {
    return latency_[static_cast<std::size_t>(step)];
  }

  Clock::time_point start = Clock::now();
  Clock::time_point end = start;
  std::uint64_t wipe_failures = 0;

 private:
  std::array<LatencyHistogram, kSteps> latency_;
};

// The summary, one fact a line: how the run ended (`ended_by`: "cycle limit", "SIGINT"...),
// cycles, ok, bad, wipe failures, elapsed time, cycles per second, then min, median, 99th
// percentile and max latency in microseconds for each step and for the whole cycle.
std::string format_summary(const RunStats& stats, std::uint64_t ok, std::uint64_t bad,
                           const std::string& ended_by);
