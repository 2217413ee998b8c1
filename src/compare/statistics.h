// The statistical tests a comparison rests on, as pure functions of counts: each states its
// method, and none knows of documents or verdicts. doc/options.md says how the comparison
// uses them and what they cannot tell.
#pragma once

#include <cstdint>
#include <vector>

namespace statistics {
// The chance that a standard normal variable exceeds z.
double normal_upper(double z);
// One-sided p-values of two samples, each given as counts in the same ordered bins:
// Mann-Whitney U with the tie correction and a continuity correction of 1/2.
struct RankTest {
  double u = 0;  // U of the second sample: pairs in which it is larger, ties half
  double z = 0;
  double p_greater = 1;  // the second sample tends to larger values
  double p_less = 1;
};
RankTest mann_whitney(const std::vector<std::uint64_t>& first,
                      const std::vector<std::uint64_t>& second);
// Whether x2 of n2 is a larger share than x1 of n1: the two-proportion z test with a pooled
// variance when every expected cell count is at least 5, else Fisher's exact test; but the z
// test all the same where the exact test would sum more than 100,000 terms (one per possible
// count) or n1 + n2 is above 10^15, so that no counts make it run for long.
struct ProportionTest {
  double z = 0;
  double p_greater = 1;
  double p_less = 1;
  bool exact = false;
};
ProportionTest proportions(std::uint64_t x1, std::uint64_t n1, std::uint64_t x2, std::uint64_t n2);
// Holm's step-down adjustment: each p multiplied by the number of hypotheses not yet rejected
// before it, kept monotone, at most 1.
std::vector<double> holm(const std::vector<double>& p);
}  // namespace statistics
