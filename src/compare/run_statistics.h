// The tests across runs: each run of a side is one value (a step's median or 99th percentile,
// as a logarithm), since runs of one build differ from process to process by more than their
// cycles spread within one. Welch's t compares two sides of several runs each; a prediction
// interval judges a side of one or two runs against the spread of another's several.
#pragma once

#include <cstddef>
#include <vector>

namespace statistics {

// The regularized incomplete beta function I_x(a, b), for 0 <= x <= 1 and a, b > 0: the
// continued fraction of Numerical Recipes (section 6.4) by the modified Lentz method, on
// whichever side of the symmetry I_x(a, b) = 1 - I_{1-x}(b, a) it converges quickly.
double incomplete_beta(double x, double a, double b);

// The chance that Student's t with `df` degrees of freedom (any real df > 0) exceeds t:
// I_{df/(df+t^2)}(df/2, 1/2) / 2 for t >= 0, and its complement below.
double student_upper(double t, double df);

// The t that Student's t with `df` degrees of freedom exceeds with chance p (0 < p < 1), by
// bisection on student_upper.
double student_quantile(double p, double df);

// The mean and the unbiased variance of `values`; the variance is 0 for fewer than two.
struct Moments {
  std::size_t n = 0;
  double mean = 0;
  double variance = 0;
};
Moments moments_of(const std::vector<double>& values);

// A test of whether the second side's values lie above or below the first's. `difference` is
// the second's mean minus the first's; p_greater and p_less are one-sided. Not `valid` when a
// side has too few values for the test (then both p are 1).
struct SpreadTest {
  double difference = 0;
  double t = 0;
  double df = 0;
  double p_greater = 1;
  double p_less = 1;
  bool valid = false;
};

// Welch's t test: the difference of the means over the standard error of the two sides'
// variances taken apart, with the Welch-Satterthwaite degrees of freedom. Needs two values a
// side. Where both sides have no spread at all, any difference is certain and none is none.
SpreadTest welch(const std::vector<double>& first, const std::vector<double>& second);

// The mean of `fresh` (one run or a few) against a prediction from `reference` (two runs at
// least): t = (mean(fresh) - mean(reference)) / (s * sqrt(1/n + 1/m)), s the reference's
// standard deviation, n - 1 degrees of freedom. `fresh` lies outside the reference's
// prediction interval at confidence 1 - alpha exactly when its two-sided p is below alpha.
SpreadTest prediction(const std::vector<double>& reference, const std::vector<double>& fresh);

// The interval around mean(reference) that holds the mean of `fresh_count` new values with
// chance `confidence` (0 < confidence < 1), under the same model as prediction().
struct Interval {
  double low = 0, high = 0;
};
Interval prediction_interval(const std::vector<double>& reference, std::size_t fresh_count,
                             double confidence);

}  // namespace statistics
