// The tests across runs against values known independently: the incomplete beta function and
// Student's t from mpmath at 30 digits (betainc), Welch's test on the textbook example of
// Welch's t (t = 2.46, 24.99 degrees of freedom, two-sided p = 0.021), and closed forms.
#include "compare/run_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "case_name.h"

namespace {

using support::operator<<;  // prints a case as its name

constexpr double kPi = 3.14159265358979323846;

struct BetaCase {
  const char* name;
  double x, a, b, expected;
};

class IncompleteBetaTest : public ::testing::TestWithParam<BetaCase> {};

TEST_P(IncompleteBetaTest, MatchesKnownValue) {
  const BetaCase& c = GetParam();
  const double got = statistics::incomplete_beta(c.x, c.a, c.b);
  EXPECT_NEAR(got, c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected))) << c.name;
  if (c.expected != 0) {
    EXPECT_NEAR(got / c.expected, 1, 1e-10) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, IncompleteBetaTest,
    ::testing::Values(BetaCase{"fractional", 0.3, 2.5, 3.7, 0.3190031752843086985},
                      BetaCase{"arcsine", 0.999, 0.5, 0.5, 2 / kPi* std::asin(std::sqrt(0.999))},
                      BetaCase{"power", 0.42, 3.3, 1, std::pow(0.42, 3.3)},
                      BetaCase{"tiny", 0.001, 100, 0.5, 5.6376395029358209806e-302},
                      BetaCase{"large", 0.5, 1000, 1000, 0.5}, BetaCase{"edge0", 0, 2, 3, 0},
                      BetaCase{"edge1", 1, 2, 3, 1}),
    support::CaseName{});

struct TailCase {
  const char* name;
  double t, df, expected;
};

class StudentTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(StudentTailTest, MatchesKnownValue) {
  const TailCase& c = GetParam();
  EXPECT_NEAR(statistics::student_upper(c.t, c.df) / c.expected, 1, 1e-9) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Values, StudentTailTest,
    ::testing::Values(TailCase{"cauchy", 1, 1, 0.25},  // one degree of freedom: 1/2 - atan(t)/pi
                      TailCase{"two", 1.5, 2, 0.5 - 1.5 / (2 * std::sqrt(2 + 1.5 * 1.5))},
                      TailCase{"fractional", 2.0, 3.7, 0.060908600952617002834},
                      TailCase{"far", 4.5, 8.3, 0.00091255948996947961281},
                      TailCase{"near", 0.3, 1.5, 0.40023609840179242964},
                      TailCase{"below", -1.2, 6.4, 0.86366614812515437454},
                      TailCase{"deep", 10, 200, 1.1887415722103795667e-19},
                      TailCase{"few", 40, 5, 9.2059810858864771776e-8}),
    support::CaseName{});

TEST(StudentQuantileTest, InvertsTheTail) {
  // The 99.5th percentile of t with 4 degrees of freedom, as tables give it.
  EXPECT_NEAR(statistics::student_quantile(0.005, 4), 4.6040948713499932254, 1e-9);
  EXPECT_NEAR(statistics::student_quantile(0.05, 2.5), 2.5582186141359366234, 1e-9);
  EXPECT_NEAR(statistics::student_quantile(0.95, 2.5), -2.5582186141359366234, 1e-9);
}

TEST(WelchTest, TextbookExample) {
  const std::vector<double> first = {27.5, 21.0, 19.0, 23.6, 17.0, 17.9, 16.9, 20.1,
                                     21.9, 22.6, 23.1, 19.6, 19.0, 21.7, 21.4};
  const std::vector<double> second = {27.1, 22.0, 20.8, 23.4, 23.4, 23.5, 25.8, 22.0,
                                      24.8, 20.2, 21.9, 22.1, 22.9, 20.5, 24.4};
  const statistics::SpreadTest test = statistics::welch(first, second);
  ASSERT_TRUE(test.valid);
  EXPECT_NEAR(test.t, 2.4553563982860044866, 1e-12);
  EXPECT_NEAR(test.df, 24.988529290231414394, 1e-10);
  EXPECT_NEAR(test.p_greater, 0.010689000731433529958, 1e-12);
  EXPECT_NEAR(test.p_less, 1 - 0.010689000731433529958, 1e-12);
  // The test is antisymmetric in its sides.
  const statistics::SpreadTest back = statistics::welch(second, first);
  EXPECT_DOUBLE_EQ(back.t, -test.t);
  EXPECT_DOUBLE_EQ(back.p_less, test.p_greater);
}

// Sides without spread, and sides too small for a test.
struct EdgeCase {
  const char* name;
  std::vector<double> first, second;
  bool valid;
  double p_greater, p_less;
};

class SpreadEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SpreadEdgeTest, Welch) {
  const EdgeCase& c = GetParam();
  const statistics::SpreadTest test = statistics::welch(c.first, c.second);
  EXPECT_EQ(test.valid, c.valid);
  EXPECT_DOUBLE_EQ(test.p_greater, c.p_greater);
  EXPECT_DOUBLE_EQ(test.p_less, c.p_less);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SpreadEdgeTest,
    ::testing::Values(EdgeCase{"identical", {2, 2, 2}, {2, 2}, true, 0.5, 0.5},
                      EdgeCase{"constant_above", {2, 2, 2}, {3, 3, 3}, true, 0, 1},
                      EdgeCase{"constant_below", {2, 2, 2}, {1, 1}, true, 1, 0},
                      EdgeCase{"one_run", {1, 2, 3}, {5}, false, 1, 1},
                      EdgeCase{"empty", {}, {1, 2}, false, 1, 1}),
    support::CaseName{});

TEST(PredictionTest, KnownValueAndItsInterval) {
  const std::vector<double> reference = {0, 1, 2, 3, 4};
  // mean 2, variance 2.5: t = 3 / sqrt(2.5 * (1/5 + 1)) = sqrt(3) with 4 degrees of freedom.
  const statistics::SpreadTest test = statistics::prediction(reference, {5});
  ASSERT_TRUE(test.valid);
  EXPECT_DOUBLE_EQ(test.df, 4);
  EXPECT_NEAR(test.t, std::sqrt(3.0), 1e-12);
  EXPECT_NEAR(test.p_greater, 0.079151211687728978987, 1e-12);
  // The interval at 1 - alpha ends where the two-sided p of a new value is alpha.
  const statistics::Interval interval = statistics::prediction_interval(reference, 1, 0.99);
  EXPECT_NEAR(interval.high, 2 + 4.6040948713499932254 * std::sqrt(3.0), 1e-8);
  EXPECT_NEAR(interval.low, 2 - 4.6040948713499932254 * std::sqrt(3.0), 1e-8);
  EXPECT_NEAR(statistics::prediction(reference, {interval.high}).p_greater, 0.005, 1e-9);
  // Two new runs' mean is predicted more narrowly than one's.
  EXPECT_LT(statistics::prediction(reference, {5, 5}).p_greater, test.p_greater);
  EXPECT_FALSE(statistics::prediction({1}, {5}).valid);
}

}  // namespace
