// The latency histograms behind --stats: their percentiles against exact ones.
#include "report/run_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "case_name.h"

namespace {

// The nearest-rank percentile of `sorted` values.
// The nearest-rank percentile of `sorted` values, its rank counted in whole thousandths of a
// percent, as a person would: 99.9% of 2000 values is the 1998th.
std::uint64_t exact_percentile(const std::vector<std::uint64_t>& sorted, double p) {
  const auto thousandths = static_cast<std::size_t>(std::llround(p * 1000));
  const std::size_t rank = (sorted.size() * thousandths + 99'999) / 100'000;
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

struct Spread {
  const char* name;
  std::uint64_t low;  // values drawn log-uniformly from [low, high]
  std::uint64_t high;
  int count;
};

class PercentileTest : public ::testing::TestWithParam<Spread> {};

TEST_P(PercentileTest, NeverBelowTheExactOneAndWithinOneSixtyFourthAbove) {
  const Spread& s = GetParam();
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> exponent(std::log(static_cast<double>(s.low)),
                                                  std::log(static_cast<double>(s.high)));
  LatencyHistogram histogram;
  std::vector<std::uint64_t> values;
  for (int i = 0; i < s.count; ++i) {
    const auto value = static_cast<std::uint64_t>(std::exp(exponent(random)));
    values.push_back(value);
    histogram.record(value);
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(histogram.count(), values.size());
  EXPECT_EQ(histogram.min(), values.front());
  EXPECT_EQ(histogram.max(), values.back());
  for (const double p : {1.0, 25.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
    const std::uint64_t exact = exact_percentile(values, p);
    const std::uint64_t reported = histogram.percentile(p);
    EXPECT_GE(reported, exact) << "p" << p;
    EXPECT_LE(reported, exact + exact / 64) << "p" << p;
  }
  EXPECT_EQ(histogram.percentile(100), values.back());
}

INSTANTIATE_TEST_SUITE_P(Spreads, PercentileTest,
                         ::testing::Values(Spread{"nanoseconds_kept_exact", 1, 127, 1000},
                                           Spread{"tmpfs_cycle", 5'000, 2'000'000, 100'000},
                                           Spread{"disk_syncs_and_stalls", 100'000, 60'000'000'000,
                                                  20'000},
                                           Spread{"whole_range", 1, UINT64_MAX / 2, 20'000},
                                           Spread{"one_value_many_times", 333'333, 333'333, 50}),
                         support::CaseName());

// Counts that are multiples of 1000, as -n gives them, are where a rank computed in floating
// point comes out one too high: 99.9% of 2000 is 1998.0000000000002 there.
TEST(PercentileTest, RanksOfRoundCountsAreExact) {
  for (const std::uint64_t count : {1000u, 2000u, 3000u, 100'000u}) {
    LatencyHistogram histogram;
    const std::uint64_t rank = count * 999 / 1000;
    for (std::uint64_t i = 1; i <= count; ++i) histogram.record(i <= rank ? 1 : 100);
    EXPECT_EQ(histogram.percentile(99.9), 1u) << count;
    EXPECT_EQ(histogram.percentile(99.99), 100u) << count;
  }
}

TEST(PercentileTest, ASingleSampleIsEveryPercentile) {
  LatencyHistogram histogram;
  histogram.record(1'234'567);
  for (const double p : {1.0, 50.0, 99.0, 100.0}) EXPECT_EQ(histogram.percentile(p), 1'234'567u);
}

TEST(PercentileTest, TheLargestValueFits) {
  LatencyHistogram histogram;
  histogram.record(UINT64_MAX);
  histogram.record(0);
  EXPECT_EQ(histogram.percentile(50), 0u);
  EXPECT_EQ(histogram.percentile(100), UINT64_MAX);
}

// Workers keep their histograms apart and merge them at the end: the merged one must be the
// one a single worker would have kept.
TEST(PercentileTest, MergedHistogramsAreTheOneOfAllTheirValues) {
  LatencyHistogram whole;
  LatencyHistogram halves[2];
  std::mt19937_64 random(99);
  std::uniform_int_distribution<std::uint64_t> value(1, 50'000'000);
  for (int i = 0; i < 10'000; ++i) {
    const std::uint64_t v = value(random);
    whole.record(v);
    halves[i % 3 == 0 ? 0 : 1].record(v);
  }
  halves[0].merge(halves[1]);
  EXPECT_EQ(halves[0].count(), whole.count());
  EXPECT_EQ(halves[0].min(), whole.min());
  EXPECT_EQ(halves[0].max(), whole.max());
  EXPECT_DOUBLE_EQ(halves[0].mean(), whole.mean());
  for (const double p : {50.0, 90.0, 99.0, 99.9}) {
    EXPECT_EQ(halves[0].percentile(p), whole.percentile(p)) << "p" << p;
  }
  const auto buckets = halves[0].nonempty_buckets();
  std::uint64_t in_buckets = 0;
  for (const auto& bucket : buckets) in_buckets += bucket.count;
  EXPECT_EQ(in_buckets, whole.count());
}

// A --json document keeps the buckets, the extremes and the mean: a histogram rebuilt from
// them gives the percentiles the run reported, and no bucket of another layout is taken.
TEST(PercentileTest, RebuiltFromItsBucketsItGivesTheSamePercentiles) {
  LatencyHistogram original;
  std::mt19937_64 random(5);
  std::lognormal_distribution<double> value(std::log(200'000.0), 0.7);
  for (int i = 0; i < 5'000; ++i) original.record(static_cast<std::uint64_t>(value(random)));
  LatencyHistogram rebuilt;
  for (const LatencyHistogram::Bucket& bucket : original.nonempty_buckets()) {
    ASSERT_TRUE(rebuilt.add_bucket(bucket.upper, bucket.count)) << bucket.upper;
  }
  rebuilt.set_extremes(original.min(), original.max(),
                       static_cast<long double>(original.mean()) * original.count());
  EXPECT_EQ(rebuilt.count(), original.count());
  EXPECT_DOUBLE_EQ(rebuilt.mean(), original.mean());
  for (const double p : {0.1, 50.0, 90.0, 99.0, 99.9, 100.0}) {
    EXPECT_EQ(rebuilt.percentile(p), original.percentile(p)) << "p" << p;
  }
  // 200,000 ns lies inside a bucket 2,048 ns wide, which ends at 200,703.
  EXPECT_EQ(LatencyHistogram::bucket_upper(200'000), 200'703u);
  EXPECT_FALSE(rebuilt.add_bucket(200'000, 1));
  EXPECT_EQ(rebuilt.count(), original.count());
  EXPECT_TRUE(rebuilt.add_bucket(127, 1)) << "below 128 ns every value is a bucket";
}

os::Error errno_value(int code) {
  return os::Error{code, false};
}

TEST(FailureTableTest, CountsByStepAndReasonMostFirst) {
  FailureTable table;
  table.add(Step::kRecreate, errno_value(EACCES));
  table.add(Step::kRecreate, errno_value(EEXIST), 5);
  table.add(Step::kWipe, errno_value(EPERM));
  table.add(Step::kRecreate, errno_value(EACCES));
  const std::vector<FailureTable::Entry> entries = table.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].step, Step::kWipe);
  EXPECT_EQ(entries[1].reason.code, EEXIST);
  EXPECT_EQ(entries[1].count, 5u);
  EXPECT_EQ(entries[2].reason.code, EACCES);
  EXPECT_EQ(entries[2].count, 2u);
  EXPECT_EQ(table.total(Step::kRecreate), 7u);
}

// A table never allocates while it counts: reasons past its capacity are counted together,
// and merging keeps every count, listed or not.
TEST(FailureTableTest, ReasonsPastItsSizeAreCountedAsOthersAndMergeKeepsEveryCount) {
  FailureTable a;
  FailureTable b;
  for (int code = 1; code <= static_cast<int>(FailureTable::kCapacity) + 10; ++code) {
    a.add(Step::kWipe, errno_value(code));
    b.add(Step::kWipe, errno_value(1000 + code), 2);
  }
  EXPECT_EQ(a.entries().size(), FailureTable::kCapacity);
  EXPECT_EQ(a.others(), 10u);
  EXPECT_EQ(a.total(Step::kWipe), FailureTable::kCapacity + 10);
  a.merge(b);
  std::uint64_t listed = 0;
  for (const auto& entry : a.entries()) listed += entry.count;
  EXPECT_EQ(listed + a.others(), a.total(Step::kWipe));
  EXPECT_EQ(a.total(Step::kWipe), 3 * (FailureTable::kCapacity + 10));
}

}  // namespace
