#include "compare/statistics.h"

#include <algorithm>
#include <cmath>

namespace statistics {

double normal_upper(double z) {
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

RankTest mann_whitney(const std::vector<std::uint64_t>& first,
                      const std::vector<std::uint64_t>& second) {
  RankTest result;
  long double n1 = 0, n2 = 0, u = 0, ties = 0;
  for (std::size_t i = 0; i < first.size() && i < second.size(); ++i) {
    const auto a = static_cast<long double>(first[i]);
    const auto b = static_cast<long double>(second[i]);
    // Each of the second sample's values here is above every earlier value of the first, and
    // tied with those of the first in the same bin.
    u += b * (n1 + a / 2);
    n1 += a;
    n2 += b;
    const long double t = a + b;
    ties += t * t * t - t;
  }
  result.u = static_cast<double>(u);
  const long double n = n1 + n2;
  if (n1 == 0 || n2 == 0 || n < 2) return result;
  const long double mean = n1 * n2 / 2;
  const long double variance = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)));
  if (!(variance > 0)) return result;
  const long double sd = std::sqrt(variance);
  result.z = static_cast<double>((u - mean) / sd);
  result.p_greater = normal_upper(static_cast<double>((u - mean - 0.5L) / sd));
  result.p_less = normal_upper(static_cast<double>(-(u - mean + 0.5L) / sd));
  return result;
}

namespace {

// Fisher's exact test sums one term per possible count: past this many the sum would take
// seconds to hours (10^9 cycles against 10^19), so the z test answers instead.
constexpr long double kExactTerms = 100'000;
// Past this many cycles in all, the differences of lgamma's values, near n log n, lose the
// digits that the terms are made of, even in a long double.
constexpr long double kExactLargest = 1e15;

long double log_choose(long double n, long double k) {
  return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
}

}  // namespace

ProportionTest proportions(std::uint64_t x1, std::uint64_t n1, std::uint64_t x2, std::uint64_t n2) {
  ProportionTest result;
  if (n1 == 0 || n2 == 0 || x1 > n1 || x2 > n2) return result;
  const auto a = static_cast<long double>(x1), b = static_cast<long double>(x2);
  const auto m1 = static_cast<long double>(n1), m2 = static_cast<long double>(n2);
  const long double n = m1 + m2, k = a + b;
  if (k == 0 || k == n) return result;  // nothing, or everything: no difference to see
  const long double pooled = k / n;
  const long double smallest_expected =
      std::min({m1 * pooled, m1 * (1 - pooled), m2 * pooled, m2 * (1 - pooled)});
  const long double difference = b / m2 - a / m1;
  const long double se = std::sqrt(pooled * (1 - pooled) * (1 / m1 + 1 / m2));
  result.z = static_cast<double>(difference / se);
  const long double low = std::max<long double>(0, m2 - (n - k));
  const long double high = std::min(k, m2);
  if (smallest_expected >= 5 || high - low >= kExactTerms || n > kExactLargest) {
    result.p_greater = normal_upper(result.z);
    result.p_less = normal_upper(-result.z);
    return result;
  }
  // Fisher's exact test: given the margins, x2 follows the hypergeometric distribution.
  result.exact = true;
  const long double all = log_choose(n, m2);
  long double greater = 0, less = 0;
  const auto terms = static_cast<std::uint64_t>(high - low) + 1;
  for (std::uint64_t term = 0; term < terms; ++term) {
    const long double i = low + static_cast<long double>(term);
    const long double p = std::exp(log_choose(k, i) + log_choose(n - k, m2 - i) - all);
    if (i >= b) greater += p;
    if (i <= b) less += p;
  }
  result.p_greater = static_cast<double>(std::min<long double>(1, greater));
  result.p_less = static_cast<double>(std::min<long double>(1, less));
  return result;
}

std::vector<double> holm(const std::vector<double>& p) {
  std::vector<std::size_t> order(p.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&p](std::size_t x, std::size_t y) { return p[x] < p[y]; });
  std::vector<double> adjusted(p.size(), 1.0);
  double running = 0;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const double scaled = std::min(1.0, static_cast<double>(p.size() - rank) * p[order[rank]]);
    running = std::max(running, scaled);
    adjusted[order[rank]] = running;
  }
  return adjusted;
}

}  // namespace statistics
