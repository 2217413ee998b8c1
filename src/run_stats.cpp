/*
 * Records each nanosecond latency into a fixed bucket array that covers every 64-bit value.
 * percentile() walks those buckets in order to reach a rank. format_summary() reads each step's
 * histogram and prints min, median, p99 and max beside the run's counts and rate.
 */
#include "run_stats.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kSubBucketBits = 6;
constexpr std::uint64_t kSubBuckets = std::uint64_t{1} << kSubBucketBits;  // 64
// Values below twice that are their own bucket; every doubling above adds kSubBuckets.
constexpr std::size_t kBuckets = (64 - kSubBucketBits + 1) * kSubBuckets;

// Above 128, the bucket is the doubling's index times 64 plus the value's top seven bits, which
// lie in [64, 127]. So 128 gives 64 + 64 = 128, 255 gives 191 and 256 gives 192: no gaps, and
// UINT64_MAX lands in bucket 3775, the last.
std::size_t bucket_of(std::uint64_t value) {
  if (value < 2 * kSubBuckets) return static_cast<std::size_t>(value);
  const int shift = static_cast<int>(std::bit_width(value)) - 1 - kSubBucketBits;
  return static_cast<std::size_t>(static_cast<std::uint64_t>(shift) * kSubBuckets +
                                  (value >> shift));
}

// The largest value that falls into `bucket`.
std::uint64_t bucket_top(std::size_t bucket) {
  if (bucket < 2 * kSubBuckets) return bucket;
  // This inverts bucket_of. Bucket 191 has shift 1 and mantissa 127, so its top is 128 × 2 − 1 =
  // 255.
  const std::uint64_t shift = bucket / kSubBuckets - 1;
  const std::uint64_t mantissa = bucket - shift * kSubBuckets;
  return ((mantissa + 1) << shift) - 1;
}

const char* step_label(Step step) {
  switch (step) {
    case Step::kCreate:
      return "create+payload";
    case Step::kWipe:
      return "wipe+delete";
    case Step::kRecreate:
      return "re-create";
    case Step::kCycle:
      break;
  }
  return "cycle";
}

// snprintf returns the untruncated length, so an overlong line is cut to the 159 characters
// actually written, and a negative result adds nothing.
void append(std::string& text, const char* format, auto... values) {
  char line[160];
  const int size = std::snprintf(line, sizeof line, format, values...);
  if (size > 0) text.append(line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
}

double microseconds(std::uint64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1000.0;
}

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(kBuckets) {}

void LatencyHistogram::record(std::uint64_t nanoseconds) {
  ++buckets_[bucket_of(nanoseconds)];
  ++count_;
  min_ = std::min(min_, nanoseconds);
  max_ = std::max(max_, nanoseconds);
}

std::uint64_t LatencyHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  // Nearest rank: with 10 values, p = 99 gives ceil(9.9) = 10, the largest, and p = 50 gives 5.
  const auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    seen += buckets_[bucket];
    // seen > 0 keeps a rank of 0 from stopping at an empty leading bucket. The clamp keeps a
    // bucket's top within the values actually recorded.
    if (seen >= rank && seen > 0) return std::clamp(bucket_top(bucket), min_, max_);
  }
  return max_;
}

std::string format_summary(const RunStats& stats, std::uint64_t ok, std::uint64_t bad,
                           const std::string& ended_by) {
  const double elapsed = std::chrono::duration<double>(stats.end - stats.start).count();
  const std::uint64_t cycles = ok + bad;
  std::string text = "wipe_stress: summary\n";
  append(text, "ended by        %s\n", ended_by.c_str());
  append(text, "cycles          %" PRIu64 "\n", cycles);
  append(text, "ok              %" PRIu64 "\n", ok);
  append(text, "bad             %" PRIu64 "\n", bad);
  append(text, "wipe failures   %" PRIu64 "\n", stats.wipe_failures);
  append(text, "elapsed         %.6f s\n", elapsed);
  append(text, "cycles/s        %.1f\n", elapsed > 0 ? static_cast<double>(cycles) / elapsed : 0.0);
  append(text, "%-16s%11s%11s%11s%11s\n", "latency (us)", "min", "median", "p99", "max");
  for (const Step step : {Step::kCreate, Step::kWipe, Step::kRecreate, Step::kCycle}) {
    const LatencyHistogram& h = stats.latency(step);
    // An empty histogram still holds min = UINT64_MAX, so its row shows dashes instead.
    if (h.count() == 0) {
      append(text, "%-16s%11s%11s%11s%11s\n", step_label(step), "-", "-", "-", "-");
    } else {
      append(text, "%-16s%11.1f%11.1f%11.1f%11.1f\n", step_label(step), microseconds(h.min()),
             microseconds(h.percentile(50)), microseconds(h.percentile(99)), microseconds(h.max()));
    }
  }
  return text;
}
