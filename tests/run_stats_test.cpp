// The latency histograms behind --stats: their percentiles against exact ones.
#include "run_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "case_name.h"

namespace {

// The nearest-rank percentile of `sorted` values.
std::uint64_t exact_percentile(const std::vector<std::uint64_t>& sorted, double p) {
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

struct Spread {
  const char* name;
  std::uint64_t low;  // values drawn log-uniformly from [low, high]
  std::uint64_t high;
  int count;
};

std::ostream& operator<<(std::ostream& out, const Spread& s) {
  return out << s.name;
}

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

}  // namespace
