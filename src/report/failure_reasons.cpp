/*
 * Turns a finished run's facts into the failure lines printed at its end. share() phrases one
 * step's failure count against all cycles counted. failure_reasons() walks payload writes, wipes
 * and re-creates in that fixed order, gives the reason only to the step of the run's first
 * failure, and joins the other steps' counts after it. It then adds the create that ended the run
 * and the workers that stayed idle.
 */
#include "report/failure_reasons.h"

#include <cstdint>
#include <utility>

#include "loop/stress_loop.h"

namespace {

// "3 of 3 payload writes", "1 of 1 wipe": the failures of one step among the cycles counted.
std::string share(std::uint64_t failed, std::uint64_t cycles, Step step) {
  // Any step other than a payload write or a wipe is worded as re-creates.
  const char* const plural = [step] {
    switch (step) {
      case Step::kPayloadWrite:
        return "payload writes";
      case Step::kWipe:
        return "wipes";
      default:
        return "re-creates";
    }
  }();
  std::string words = std::to_string(failed) + " of " + std::to_string(cycles) + " ";
  // With exactly one cycle counted, step_name(step) is used in place of the plural.
  if (cycles == 1) return words + step_name(step);
  return words + plural;
}

}  // namespace

std::vector<std::string> failure_reasons(const StressResult& result, const std::string& file,
                                         unsigned jobs, bool verbose) {
  const RunFacts& facts = result.facts;
  std::vector<std::string> lines;
  // The first failure's step leads, with its reason; the others follow with their counts.
  const std::uint64_t cycles = result.tally.ok + result.tally.bad;
  const std::pair<Step, std::uint64_t> failures[] = {{Step::kPayloadWrite, facts.payload_failures},
                                                     {Step::kWipe, facts.wipe_failures},
                                                     {Step::kRecreate, facts.bad}};
  const std::optional<FailedStep>& first = facts.first_failure;
  std::string line;
  std::string others;
  for (const auto& [step, failed] : failures) {
    if (failed == 0) continue;
    // A step whose count is zero is skipped even when it holds the first failure, so `line` can
    // stay empty and only the counts are reported.
    if (first && first->step == step) {
      line = share(failed, cycles, step) + " failed: " + os::describe(first->reason);
    } else {
      others += (others.empty() ? "" : " and ") + share(failed, cycles, step);
    }
  }
  // Example: wipes 2, re-creates 1, first failure a wipe, 3 cycles gives "2 of 3 wipes failed:
  // REASON; 1 of 3 re-creates failed too".
  if (line.empty() && !others.empty()) {
    lines.push_back(others + " failed");
  } else if (!line.empty()) {
    lines.push_back(line + (others.empty() ? "" : "; " + others + " failed too"));
  }
  if (const std::optional<FailedStep>& create = facts.failed_create; create && !verbose) {
    const std::string name = jobs > 1 ? worker_file_name(file, create->worker) : file;
    lines.push_back("cannot create '" + name + "': " + os::describe(create->reason));
  }
  if (facts.idle_workers != 0) {
    lines.push_back(std::to_string(facts.idle_workers) + " of " + std::to_string(jobs) +
                    " workers ran no cycle before the time limit");
  }
  return lines;
}
