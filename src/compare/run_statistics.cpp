/*
 * Tests across runs are built on Student's t distribution, computed through the regularized
 * incomplete beta function. Its continued fraction is evaluated by the modified Lentz method.
 * welch and prediction fill a SpreadTest from the moments of their samples, then set_tails turns t
 * and df into both one-sided p. prediction_interval inverts the same distribution through
 * student_quantile.
 */
#include "compare/run_statistics.h"

#include <cmath>
#include <limits>

namespace statistics {

namespace {

// The continued fraction converges in O(sqrt(max(a, b))) terms; the degrees of freedom here
// stay below a few thousand, far inside this bound.
constexpr int kMostTerms = 10000;
// kTiny stands in for any denominator that would otherwise be zero in the Lentz recurrences.
// kPrecision is the relative change at which the fraction counts as converged.
constexpr double kTiny = 1e-300;
constexpr double kPrecision = 1e-15;

double not_tiny(double value) {
  return std::fabs(value) < kTiny ? kTiny : value;
}

// The continued fraction for I_x(a, b) (Numerical Recipes' betacf), which converges quickly
// for x < (a + 1) / (a + b + 2).
double beta_fraction(double x, double a, double b) {
  const double sum = a + b, above = a + 1, below = a - 1;
  double c = 1;
  // The fraction's first denominator, nudged off zero by not_tiny so that d never divides by zero.
  double d = 1 / not_tiny(1 - sum * x / above);
  double h = d;
  for (int m = 1; m <= kMostTerms; ++m) {
    const double twice = 2.0 * m;
    double term = m * (b - m) * x / ((below + twice) * (a + twice));
    d = 1 / not_tiny(1 + term * d);
    c = not_tiny(1 + term / c);
    // Each m applies the even term and then the odd term of the fraction. Only the odd step's
    // factor is tested for convergence.
    h *= d * c;
    term = -(a + m) * (sum + m) * x / ((a + twice) * (above + twice));
    d = 1 / not_tiny(1 + term * d);
    c = not_tiny(1 + term / c);
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1) < kPrecision) break;
  }
  return h;
}

// I_x(a, b) with y = 1 - x given apart, so that an x near 1 loses no digits to the subtraction.
double incomplete_beta(double x, double y, double a, double b) {
  // A NaN or non-positive x gives 0, and a non-positive y gives 1, before any log of zero is
  // taken.
  if (!(x > 0)) return 0;
  if (!(y > 0)) return 1;
  // The prefactor x^a y^b / B(a, b) is formed in logs, so large a or b cannot overflow the gamma
  // functions.
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                a * std::log(x) + b * std::log(y));
  if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(x, a, b) / a;
  return 1 - front * beta_fraction(y, b, a) / b;
}

// Both one-sided p of a t statistic; where the spread is nil, a difference is certain.
void set_tails(SpreadTest& test) {
  test.valid = true;
  // A NaN t (no spread and no difference) becomes 0, so each tail is 0.5. An infinite t gives
  // tails of 0 and 1.
  if (std::isnan(test.t)) test.t = 0;
  test.p_greater = student_upper(test.t, test.df);
  test.p_less = student_upper(-test.t, test.df);
}

}  // namespace

double incomplete_beta(double x, double a, double b) {
  return incomplete_beta(x, 1 - x, a, b);
}

double student_upper(double t, double df) {
  // A NaN t or a df that is not positive yields the uninformative p of 1.
  if (std::isnan(t) || !(df > 0)) return 1;
  if (std::isinf(t)) return t > 0 ? 0 : 1;
  const double square = t * t;
  // P(|T| > |t|) = I_{df/(df+t^2)}(df/2, 1/2).
  const double both =
      std::isinf(square) ? 0
                         : incomplete_beta(df / (df + square), square / (df + square), df / 2, 0.5);
  // For t = 0 both is 1, so the result is 0.5.
  return t >= 0 ? both / 2 : 1 - both / 2;
}

double student_quantile(double p, double df) {
  if (!(p > 0)) return std::numeric_limits<double>::infinity();
  if (!(p < 1)) return -std::numeric_limits<double>::infinity();
  // Mirrors the upper half, so the bisection below only ever searches positive t.
  if (p > 0.5) return -student_quantile(1 - p, df);
  double low = 0, high = 1;
  while (student_upper(high, df) > p && high < 1e300) high *= 2;
  // Stops once the bracket is narrower than 1e-12 of its upper end, or after 200 halvings.
  for (int i = 0; i < 200 && high - low > 1e-12 * high; ++i) {
    const double middle = (low + high) / 2;
    (student_upper(middle, df) > p ? low : high) = middle;
  }
  return (low + high) / 2;
}

Moments moments_of(const std::vector<double>& values) {
  Moments m;
  m.n = values.size();
  if (m.n == 0) return m;
  double sum = 0;
  for (const double v : values) sum += v;
  m.mean = sum / static_cast<double>(m.n);
  if (m.n < 2) return m;
  double squares = 0;
  // A second pass about the mean, rather than a sum of squares, avoids cancellation when values
  // are large and close together.
  for (const double v : values) squares += (v - m.mean) * (v - m.mean);
  m.variance = squares / static_cast<double>(m.n - 1);
  return m;
}

SpreadTest welch(const std::vector<double>& first, const std::vector<double>& second) {
  SpreadTest test;
  const Moments a = moments_of(first), b = moments_of(second);
  if (a.n < 2 || b.n < 2) return test;
  test.difference = b.mean - a.mean;
  const double va = a.variance / static_cast<double>(a.n);
  const double vb = b.variance / static_cast<double>(b.n);
  const double se2 = va + vb;
  if (se2 > 0) {
    test.t = test.difference / std::sqrt(se2);
    // Welch-Satterthwaite: with va = vb = 1 and five values a side, df = 4 / (1/4 + 1/4) = 8.
    test.df = se2 * se2 /
              (va * va / static_cast<double>(a.n - 1) + vb * vb / static_cast<double>(b.n - 1));
  } else {
    test.t = test.difference / 0.0;  // NaN (no difference) or infinite
    test.df = static_cast<double>(a.n + b.n - 2);
  }
  set_tails(test);
  return test;
}

SpreadTest prediction(const std::vector<double>& reference, const std::vector<double>& fresh) {
  SpreadTest test;
  const Moments a = moments_of(reference), b = moments_of(fresh);
  // One fresh value is enough, since only the reference's variance enters the standard error.
  if (a.n < 2 || b.n < 1) return test;
  test.difference = b.mean - a.mean;
  const double se =
      std::sqrt(a.variance * (1 / static_cast<double>(a.n) + 1 / static_cast<double>(b.n)));
  test.t = test.difference / se;  // NaN or infinite where the reference has no spread
  test.df = static_cast<double>(a.n - 1);
  set_tails(test);
  return test;
}

Interval prediction_interval(const std::vector<double>& reference, std::size_t fresh_count,
                             double confidence) {
  const Moments a = moments_of(reference);
  // Too little data collapses the interval to the mean, which is 0 for an empty reference.
  if (a.n < 2 || fresh_count == 0) return {a.mean, a.mean};
  const double se =
      std::sqrt(a.variance * (1 / static_cast<double>(a.n) + 1 / static_cast<double>(fresh_count)));
  // For confidence 0.95 the quantile is taken at p = 0.025. It is positive, so half is never
  // negative.
  const double half = student_quantile((1 - confidence) / 2, static_cast<double>(a.n - 1)) * se;
  return {a.mean - half, a.mean + half};
}

}  // namespace statistics
