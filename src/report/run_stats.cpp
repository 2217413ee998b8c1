/*
 * Keeps a run's statistics: each step's latencies in a log-linear histogram and its failures in a
 * fixed-size table of reasons. RunStats::record feeds one cycle into both, RunStats::merge folds
 * in another worker's copy, and format_summary renders the text summary from the merged stats and
 * the run's tally. A histogram can also be refilled bucket by bucket through add_bucket and
 * set_extremes. Buckets are allocated without throwing, so a RunStats has to pass allocated(),
 * which allocate_run_stats checks for a whole array, before anything is recorded into it.
 */
#include "report/run_stats.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <new>

namespace {

constexpr int kSubBucketBits = 6;
// Each doubling above 127 is split into 64 buckets, so a bucket is at most 1/64 of its lowest
// value wide: 128..129, then up to 254..255, then 256..259. (64 - 6 + 1) * 64 = 3776 buckets reach
// UINT64_MAX.
constexpr std::uint64_t kSubBuckets = std::uint64_t{1} << kSubBucketBits;  // 64
// Values below twice that are their own bucket; every doubling above adds kSubBuckets.
constexpr std::size_t kBuckets = (64 - kSubBucketBits + 1) * kSubBuckets;

// Values under 128 map to themselves; above that, shift keeps the top 7 bits and shift * 64
// offsets each doubling. For 200: bit_width 8, shift 1, 64 + 100 = bucket 164. UINT64_MAX lands in
// 57 * 64 + 127 = 3775, the last bucket.
std::size_t bucket_of(std::uint64_t value) {
  if (value < 2 * kSubBuckets) return static_cast<std::size_t>(value);
  const int shift = static_cast<int>(std::bit_width(value)) - 1 - kSubBucketBits;
  return static_cast<std::size_t>(static_cast<std::uint64_t>(shift) * kSubBuckets +
                                  (value >> shift));
}

// The largest value that falls into `bucket`.
std::uint64_t bucket_top(std::size_t bucket) {
  // Inverts bucket_of: bucket 164 gives shift 1 and mantissa 100, so its top is (101 << 1) - 1 =
  // 201. For bucket 3775, (128 << 57) wraps to 0 in unsigned arithmetic, and minus 1 gives
  // UINT64_MAX.
  if (bucket < 2 * kSubBuckets) return bucket;
  const std::uint64_t shift = bucket / kSubBuckets - 1;
  const std::uint64_t mantissa = bucket - shift * kSubBuckets;
  return ((mantissa + 1) << shift) - 1;
}

// snprintf returns the length it wanted, so a line over 255 characters is cut to what the buffer
// holds, and an error (a negative size) appends nothing.
void append(std::string& text, const char* format, auto... values) {
  char line[256];
  const int size = std::snprintf(line, sizeof line, format, values...);
  if (size > 0) text.append(line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
}

// The order of the summary's latency rows.
constexpr Step kAllSteps[] = {Step::kCreate, Step::kWipe, Step::kRecreate, Step::kNameBlocked,
                              Step::kCycle};

}  // namespace

// A run with its statistics must not die of an exception half-way: the buckets come from the
// non-throwing allocator, and a histogram without them is refused before the run starts.
LatencyHistogram::LatencyHistogram() : buckets_(new (std::nothrow) std::uint64_t[kBuckets]()) {}

// bucket_of covers the whole uint64 range, so every value lands in a bucket. This indexes buckets_
// without checking, so allocated() must hold first.
void LatencyHistogram::record(std::uint64_t nanoseconds) {
  ++buckets_[bucket_of(nanoseconds)];
  ++count_;
  min_ = std::min(min_, nanoseconds);
  max_ = std::max(max_, nanoseconds);
  sum_ += static_cast<long double>(nanoseconds);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket)
    buckets_[bucket] += other.buckets_[bucket];
  count_ += other.count_;
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
  sum_ += other.sum_;
}

// UINT64_MAX and 0 are the empty extremes: the first record() replaces both, and merging an empty
// histogram leaves the other side's extremes unchanged.
void LatencyHistogram::clear() {
  std::fill(buckets_.get(), buckets_.get() + kBuckets, 0);
  count_ = 0;
  min_ = UINT64_MAX;
  max_ = 0;
  sum_ = 0;
}

// The sum is in nanoseconds, so the mean is too; an empty histogram gives 0, which latency_json
// writes as null.
double LatencyHistogram::mean() const {
  return count_ == 0 ? 0.0 : static_cast<double>(sum_ / static_cast<long double>(count_));
}

namespace {

// The nearest rank, ceil(p% of count), in whole numbers: in floating point 99.9% of 2000 is
// 1998.0000000000002, whose ceiling is one rank too high. p is taken in thousandths of a
// percent, and count is split so that nothing overflows.
std::uint64_t nearest_rank(double p, std::uint64_t count) {
  // Splitting count at 100000 keeps low * share below 10^10 for p up to 100. 50% of 1 is (50000 +
  // 99999) / 100000, rank 1; p = 0 gives rank 0.
  constexpr std::uint64_t kWhole = 100'000;  // 100% in thousandths
  const auto share = static_cast<std::uint64_t>(std::llround(p * 1000.0));
  const std::uint64_t high = count / kWhole;
  const std::uint64_t low = count % kWhole;
  return high * share + (low * share + kWhole - 1) / kWhole;
}

}  // namespace

// Walks the buckets until they hold rank values; seen > 0 keeps rank 0 from stopping at an empty
// first bucket. The top is clamped into [min, max]: a lone 130 falls in bucket 129, whose top 131
// would exceed the real maximum.
std::uint64_t LatencyHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  const std::uint64_t rank = nearest_rank(p, count_);
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    seen += buckets_[bucket];
    if (seen >= rank && seen > 0) return std::clamp(bucket_top(bucket), min_, max_);
  }
  // Reached only when the buckets hold fewer values than rank.
  return max_;
}

// Ascending by upper edge, in nanoseconds, each with its count.
std::vector<LatencyHistogram::Bucket> LatencyHistogram::nonempty_buckets() const {
  std::vector<Bucket> buckets;
  // Counted first: one allocation, not one for every doubling.
  buckets.reserve(static_cast<std::size_t>(
      std::count_if(buckets_.get(), buckets_.get() + kBuckets, [](auto n) { return n != 0; })));
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    if (buckets_[bucket] != 0) buckets.push_back({bucket_top(bucket), buckets_[bucket]});
  }
  return buckets;
}

// The top of the bucket `value` falls in: 130 gives 131, and 127 gives 127.
std::uint64_t LatencyHistogram::bucket_upper(std::uint64_t value) {
  return bucket_top(bucket_of(value));
}

// Takes only an exact bucket top, so 131 is accepted and 130 refused. It raises count but leaves
// min, max and sum, which set_extremes supplies.
bool LatencyHistogram::add_bucket(std::uint64_t upper, std::uint64_t count) {
  if (bucket_upper(upper) != upper) return false;
  buckets_[bucket_of(upper)] += count;
  count_ += count;
  return true;
}

// Overwrites rather than combines, unlike merge(), so it pairs with add_bucket when a histogram is
// refilled from bucket counts.
void LatencyHistogram::set_extremes(std::uint64_t min, std::uint64_t max, long double sum) {
  min_ = min;
  max_ = max;
  sum_ = sum;
}

// The step's total counts every failure, listed or not. Reasons match on step, code and windows
// flag. The first kCapacity distinct reasons get entries; later new ones go only into others_,
// while listed reasons keep counting.
void FailureTable::add(Step step, os::Error reason, std::uint64_t count) {
  totals_[static_cast<std::size_t>(step)] += count;
  for (std::size_t i = 0; i < size_; ++i) {
    Entry& entry = entries_[i];
    if (entry.step == step && entry.reason.code == reason.code &&
        entry.reason.windows == reason.windows) {
      entry.count += count;
      return;
    }
  }
  if (size_ == kCapacity) {
    others_ += count;
    return;
  }
  entries_[size_++] = Entry{step, reason, count};
}

void FailureTable::merge(const FailureTable& other) {
  for (std::size_t i = 0; i < other.size_; ++i) {
    add(other.entries_[i].step, other.entries_[i].reason, other.entries_[i].count);
  }
  // add() has counted the others' entries in the totals already; only their overflow is left.
  others_ += other.others_;
  // The other's totals include what it sent to others_, so subtracting its listed counts leaves
  // exactly that overflow: a total of 10 with listed entries of 7 adds 3 here.
  for (std::size_t step = 0; step < kCycleSteps; ++step) {
    std::uint64_t listed = 0;
    for (std::size_t i = 0; i < other.size_; ++i) {
      if (static_cast<std::size_t>(other.entries_[i].step) == step)
        listed += other.entries_[i].count;
    }
    totals_[step] += other.totals_[step] - listed;
  }
}

std::vector<FailureTable::Entry> FailureTable::entries() const {
  // Grouped by step in enum order, most frequent first within a step; the stable sort keeps
  // first-seen order among equal counts.
  std::vector<Entry> sorted(entries_.begin(), entries_.begin() + static_cast<long>(size_));
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    if (a.step != b.step) return a.step < b.step;
    return a.count > b.count;
  });
  return sorted;
}

std::uint64_t FailureTable::total(Step step) const {
  return totals_[static_cast<std::size_t>(step)];
}

// False if any step's histogram lacks its buckets, which record() would index unchecked.
bool RunStats::allocated() const {
  return std::all_of(latency_.begin(), latency_.end(),
                     [](const LatencyHistogram& h) { return h.allocated(); });
}

// Failures are counted for every failed step, a failed create included. Latencies are counted only
// for created cycles, and name blocked only when it was measured.
void RunStats::record(const CycleRecord& cycle) {
  for (std::size_t step = 0; step < kCycleSteps; ++step) {
    if (cycle.failed[step]) failures.add(static_cast<Step>(step), cycle.reason[step]);
  }
  // A cycle whose create failed ran no further: it has no times to give.
  if (!cycle.created) return;
  record(Step::kCreate, cycle.create);
  record(Step::kWipe, cycle.wipe);
  record(Step::kRecreate, cycle.recreate);
  if (cycle.name_blocked) record(Step::kNameBlocked, *cycle.name_blocked);
  if (cycle.never_free) ++never_free;
  record(Step::kCycle, cycle.total);
}

// The earliest start and latest end of both, so elapsed spans all workers.
void RunStats::merge(const RunStats& other) {
  for (std::size_t step = 0; step < kSteps; ++step) latency_[step].merge(other.latency_[step]);
  start = std::min(start, other.start);
  end = std::max(end, other.end);
  never_free += other.never_free;
  failures.merge(other.failures);
}

// Returns null if the array or any histogram's buckets could not be allocated; the array already
// built is freed as `all` goes out of scope.
std::unique_ptr<RunStats[]> allocate_run_stats(std::size_t count) {
  std::unique_ptr<RunStats[]> all(new (std::nothrow) RunStats[count]);
  if (!all) return all;
  for (std::size_t i = 0; i < count; ++i) {
    if (!all[i].allocated()) return nullptr;
  }
  return all;
}

std::string format_summary(const RunStats& stats, const StressResult& result,
                           const std::string& ended_by, bool waited_for_names,
                           const file_ops::DeleteReport& deletion) {
  // Elapsed comes from the stats' clock readings; cycles come from the result's tally, not the
  // histograms.
  const double elapsed = std::chrono::duration<double>(stats.end - stats.start).count();
  const std::uint64_t cycles = result.tally.ok + result.tally.bad;
  std::string text = "wipe_stress: summary\n";
  append(text, "ended by          %s\n", ended_by.c_str());
  append(text, "cycles            %" PRIu64 "\n", cycles);
  append(text, "ok                %" PRIu64 "\n", result.tally.ok);
  append(text, "bad               %" PRIu64 "\n", result.tally.bad);
  append(text, "payload failures  %" PRIu64 "\n", result.facts.payload_failures);
  append(text, "wipe failures     %" PRIu64 "\n", result.facts.wipe_failures);
  if (waited_for_names) append(text, "never free        %" PRIu64 "\n", stats.never_free);
  append(text, "elapsed           %.6f s\n", elapsed);
  append(text, "cycles/s          %.1f\n",
         elapsed > 0 ? static_cast<double>(cycles) / elapsed : 0.0);
  // "posix", "classic (12 fallbacks)", or "-" when nothing deleted showed which.
  const char* semantics = deletion.semantics != nullptr ? deletion.semantics : "-";
  // The fallback count is shown only when it is nonzero.
  if (deletion.fallbacks == 0) {
    append(text, "delete            %s\n", semantics);
  } else {
    append(text, "delete            %s (%" PRIu64 " fallbacks)\n", semantics, deletion.fallbacks);
  }

  // The failure block is printed only when a reason was listed; its "other reasons" row appears
  // only when some reason overflowed the table.
  const std::vector<FailureTable::Entry> failures = stats.failures.entries();
  if (!failures.empty()) {
    append(text, "%-18s%-15s%-44s%10s\n", "failures", "step", "reason", "count");
    for (const FailureTable::Entry& entry : failures) {
      append(text, "%-18s%-15s%-44s%10" PRIu64 "\n", "", step_name(entry.step),
             os::describe_with_code(entry.reason).c_str(), entry.count);
    }
    if (stats.failures.others() != 0) {
      append(text, "%-18s%-15s%-44s%10" PRIu64 "\n", "", "any", "other reasons",
             stats.failures.others());
    }
  }

  append(text, "%-18s%11s%11s%11s%11s%11s%11s\n", "latency (us)", "min", "median", "p90", "p99",
         "p99.9", "max");
  for (const Step step : kAllSteps) {
    // The name blocked row is printed only when -w made it measured.
    if (step == Step::kNameBlocked && !waited_for_names) continue;
    const LatencyHistogram& h = stats.latency(step);
    // An empty step shows "-" in every column rather than zeros.
    if (h.count() == 0) {
      append(text, "%-18s%11s%11s%11s%11s%11s%11s\n", step_label(step), "-", "-", "-", "-", "-",
             "-");
    } else {
      append(text, "%-18s%11.1f%11.1f%11.1f%11.1f%11.1f%11.1f\n", step_label(step),
             microseconds(h.min()), microseconds(h.percentile(50)), microseconds(h.percentile(90)),
             microseconds(h.percentile(99)), microseconds(h.percentile(99.9)),
             microseconds(h.max()));
    }
  }
  // The per-worker table appears only with more than one worker, numbered from 1.
  if (result.workers.size() > 1) {
    append(text, "%-18s%11s%11s%11s\n", "worker", "cycles", "ok", "bad");
    for (std::size_t worker = 0; worker < result.workers.size(); ++worker) {
      const StressTally& share = result.workers[worker];
      append(text, "%-18u%11" PRIu64 "%11" PRIu64 "%11" PRIu64 "\n",
             static_cast<unsigned>(worker + 1), share.ok + share.bad, share.ok, share.bad);
    }
  }
  return text;
}
