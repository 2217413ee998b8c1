/*
 * Renders a Comparison as the table people read. It opens with a header describing each side and
 * notes on doubts and on few cycles. Then come a block per step with old and new percentiles,
 * their ratios and a line on the runs, followed by the failure rates and the failures only the new
 * side has. It closes with the cannot-pass and not-judged notes, the verdict, each step's reason
 * and a note on the tests. Words taken from the documents pass through printable before they are
 * shown, and notes go through wrapped, which keeps them within kWidth columns.
 */
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <utility>

#include "compare/render.h"
#include "compare/text.h"

namespace {

// Below this many cycles a side, the header says that only large changes can be told apart.
constexpr std::uint64_t kFewCycles = 2000;
// The table's notes are wrapped to this width, the width of its rows.
constexpr std::size_t kWidth = 95;

std::string reason_text(const RunDocument::Failure& failure) {
  return printable(failure.name ? failure.message + " (" + *failure.name + ")" : failure.message);
}

// A total of 0 gives 0% rather than dividing by zero; 3 of 2000 reads "3 of 2000 (0.15%)".
std::string rate_text(std::uint64_t count, std::uint64_t total) {
  return format("%" PRIu64 " of %" PRIu64 " (%.3g%%)", count, total,
                total == 0 ? 0.0 : 100.0 * static_cast<double>(count) / static_cast<double>(total));
}

void describe(std::string& text, const char* side, const DocumentAbout& a) {
  text += format("%-4s %s: wipe_stress %s, %s, host %s, %s, started %s\n", side,
                 printable(a.file).c_str(), printable(a.version).c_str(),
                 printable(a.system).c_str(), printable(a.host).c_str(),
                 printable(a.file_system).c_str(), printable(a.started_utc).c_str());
  // The " in N runs merged" part appears only for a side of more than one run.
  text += format("     %" PRIu64 " cycles%s; options %s\n", a.cycles,
                 a.runs > 1 ? format(" in %zu runs merged", a.runs).c_str() : "",
                 printable(a.load).c_str());
  // Only a side whose runs were given --label has the line: the table of unlabelled runs
  // stays as it was.
  if (a.labels.empty()) return;
  std::string labels;
  // The labels are joined with ", " and escaped as one string.
  for (const std::string& label : a.labels) labels += (labels.empty() ? "" : ", ") + label;
  text +=
      format("     %s %s\n", a.labels.size() > 1 ? "labels" : "label", printable(labels).c_str());
}

// `words` after `first`, wrapped to lines of at most `width` columns, each line after the first
// starting with `indent`.
std::string wrapped(const std::string& first, const std::string& words, std::size_t width,
                    const std::string& indent) {
  std::string text;
  std::string line = first;
  std::size_t start = 0;
  // Words are split at single spaces; the empty ones that doubled spaces leave are skipped.
  while (start < words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // A line breaks only once it holds more than the indent, so a word wider than `width` goes
    // after the indent instead of breaking onto an empty line. With first "", indent "  ", width
    // 10 and words "aaaa bbbb cccc", "aaaa bbbb" is 9 wide and adding "cccc" would make 14, so the
    // result is "aaaa bbbb\n  cccc\n".
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      text += line + "\n";
      line = indent;
    }
    // No space goes after `first` or the indent, which already end where the word starts.
    line += (line.empty() || line == first || line == indent ? "" : " ") + word;
  }
  return text + line + "\n";
}

// Step names are escaped because they come from the documents; rate names are shown as the model
// holds them.
std::string names_with(const Comparison& c, Verdict verdict) {
  std::string names;
  for (const StepComparison& s : c.steps) {
    if (s.verdict == verdict) names += (names.empty() ? "" : ", ") + printable(s.step);
  }
  for (const RateComparison& r : c.rates) {
    if (r.verdict == verdict) names += (names.empty() ? "" : ", ") + r.rate;
  }
  return names;
}

}  // namespace

std::string format_comparison(const Comparison& c) {
  std::string text = "wipe_stress: comparison\n";
  describe(text, "old", c.old_run);
  describe(text, "new", c.new_run);
  if (!c.doubts.empty()) {
    text += wrapped("",
                    "doubtful: the runs differ in more than the change under test; the tests "
                    "tell whether the figures differ, not why:",
                    kWidth, "  ");
    for (const std::string& doubt : c.doubts) {
      text += wrapped("  ", printable(doubt), kWidth, "    ");
    }
  }
  // The smaller side decides: 1500 old cycles against 50000 new still gives the note.
  if (std::min(c.old_run.cycles, c.new_run.cycles) < kFewCycles) {
    text += wrapped("",
                    format("few cycles: with under %" PRIu64
                           " a side only a large change of the median stands out from chance, "
                           "and the tail rests on a few values",
                           kFewCycles),
                    kWidth, "  ");
  }

  // The header's column widths match the rows below, so the figures line up under p50 to p99.9.
  text += format("%-15s %-7s %9s %10s %10s %10s %10s  %s\n", "latency (us)", "", "count", "p50",
                 "p90", "p99", "p99.9", "verdict");
  for (const StepComparison& s : c.steps) {
    const auto row = [&text](const char* step, const char* side, std::uint64_t count,
                             const std::array<double, 4>& us, const std::string& tail) {
      // A side without values shows dashes in place of percentiles it does not have.
      if (count == 0) {
        text += format("%-15s %-7s %9" PRIu64 " %10s %10s %10s %10s  %s\n", step, side, count, "-",
                       "-", "-", "-", tail.c_str());
      } else {
        text += format("%-15s %-7s %9" PRIu64 " %10.1f %10.1f %10.1f %10.1f  %s\n", step, side,
                       count, us[0], us[1], us[2], us[3], tail.c_str());
      }
    };
    row(printable(s.step).c_str(), "old", s.old_count, s.old_us, verdict_name(s.verdict));
    row("", "new", s.new_count, s.new_us, "");
    // The ratio and runs lines need both sides timed; with one missing, the step ends after its
    // two rows.
    if (s.old_count == 0 || s.new_count == 0) continue;
    std::string ratios;
    for (std::size_t i = 0; i < 4; ++i) {
      const double r = ratio_of(s.old_us[i], s.new_us[i]);
      // An infinite ratio is shown as "-", just as comparison_json writes it as null.
      ratios += std::isinf(r) ? format(" %10s", "-") : format(" %10.2f", r);
    }
    text += format("%-15s %-7s %9s%s\n", "", "new/old", "", ratios.c_str());
    // The runs: how many each side gives, their geometric means' ratios, and the tests.
    const std::string counts = format("%zu : %zu", s.old_runs, s.new_runs);
    // The runs' ratios sit under the p50 and p99 columns, and the p values shown are Holm's
    // adjusted ones.
    if (s.p50.run) {
      text += format("%-15s %-7s %9s %10.2f %10s %10.2f %10s  p50 p=%s, p99 p=%s\n", "", "runs",
                     counts.c_str(), s.p50_ratio, "", s.p99_ratio, "", p_text(s.p50.p_holm).c_str(),
                     p_text(s.p99.p_holm).c_str());
    } else {
      text += format("%-15s %-7s %9s %10s %10s %10s %10s  too few runs\n", "", "runs",
                     counts.c_str(), "", "", "", "");
    }
  }

  text += format("%-23s %-28s %-28s %s\n", "failures", "old", "new", "verdict");
  for (const RateComparison& r : c.rates) {
    std::string verdict = verdict_name(r.verdict);
    // A rate whose test was not run shows its verdict alone.
    if (r.test.run)
      verdict += " (" + std::string(r.test.test) + " p=" + p_text(r.test.p_holm) + ")";
    text += format("%-23s %-28s %-28s %s\n", r.rate.c_str(),
                   rate_text(r.old_count, r.old_total).c_str(),
                   rate_text(r.new_count, r.new_total).c_str(), verdict.c_str());
  }
  if (!c.new_failures.empty()) {
    text += "failures NEW has and OLD has not:\n";
    for (const RunDocument::Failure& f : c.new_failures) {
      // A failure with no step is listed under "any".
      text += format("  %-15s %-50s %10" PRIu64 "\n", f.step ? printable(*f.step).c_str() : "any",
                     reason_text(f).c_str(), f.count);
    }
  }

  for (const std::string& reason : c.cannot_pass) {
    text += wrapped("", "cannot pass: " + printable(reason), kWidth, "  ");
  }
  // Printed whenever latency was not judged, with the runs needed on each side; the ratios above
  // are still shown.
  if (!c.latency_judged) {
    text += wrapped("",
                    format("latency not judged: one run a side cannot tell a change from the "
                           "spread between runs, which differ from process to process by more "
                           "than their cycles do; it needs %zu runs a side at least (%zu to reach "
                           "%g%%), merged with --merge, or a baseline of %zu runs or more for one "
                           "new run. The ratios above are shown, not judged.",
                           kFewestRuns, kRunsAdvised, c.confidence, kFewestRuns),
                    kWidth, "  ");
  }
  const std::string slower = names_with(c, Verdict::kSlower);
  const std::string worse = names_with(c, Verdict::kWorse);
  const std::string faster = names_with(c, Verdict::kFaster);
  const std::string better = names_with(c, Verdict::kBetter);
  std::string verdict;
  // Verdict names go in a fixed order, slower, worse, faster, better, then "cannot pass". A
  // comparison with create slower and one rate better reads "verdict: slower: create; better: "
  // followed by the rate; with nothing listed it reads "same".
  for (const auto& [what, names] : {std::pair{"slower", &slower}, std::pair{"worse", &worse},
                                    std::pair{"faster", &faster}, std::pair{"better", &better}}) {
    if (!names->empty())
      verdict += (verdict.empty() ? "" : "; ") + std::string(what) + ": " + *names;
  }
  if (!c.cannot_pass.empty()) verdict += (verdict.empty() ? "" : "; ") + std::string("cannot pass");
  text +=
      "verdict: " + (verdict.empty() ? std::string("same: nothing is slower or worse") : verdict) +
      "\n";
  // Each step's reason follows the verdict, indented under it.
  for (const StepComparison& s : c.steps) {
    if (!s.why.empty()) text += wrapped("  ", printable(s.step) + ": " + s.why, kWidth, "    ");
  }
  // The closing note states the tests with the model's count of tests, its confidence and its
  // threshold, so the table says what it judged by.
  text += wrapped(
      "",
      format("tests: latency across runs, one value per run: Welch's t on the logarithms of "
             "each run's p50 and p99 with %zu runs or more a side, or the prediction interval of "
             "a side of %zu or more for the other side's runs (Student's t); failure rates per "
             "cycle (two-proportion z, or Fisher exact when few); %zu tests at %g%% confidence "
             "for them all (Holm's method); a latency counts as changed only when the runs' "
             "p50 or p99 moved by more than %g%%.",
             kFewestRuns, kFewestRuns, c.tests, c.confidence, c.max_slowdown),
      kWidth, "  ");
  return text;
}
