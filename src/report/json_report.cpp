#include "report/json_report.h"

#include <cstdio>
#include <ctime>

namespace {

// ISO 8601 in UTC, to the microsecond: "2026-12-14T23:59:01.123456Z".
std::string utc(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &t);
#else
  gmtime_r(&t, &parts);
#endif
  char text[48];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
  return std::string(text, size) + fraction;
}

std::vector<RunFailure> failures_of(const FailureTable& table) {
  std::vector<RunFailure> failures;
  for (const FailureTable::Entry& entry : table.entries()) {
    const std::string name = os::symbolic_name(entry.reason);
    failures.push_back({.step = step_name(entry.step),
                        .message = os::describe(entry.reason),
                        .code = entry.reason.code,
                        .windows = entry.reason.windows,
                        .name = name.empty() ? std::nullopt : std::optional<std::string>(name),
                        .count = entry.count});
  }
  if (table.others() != 0) {
    failures.push_back({.step = std::nullopt,
                        .message = "other reasons",
                        .code = std::nullopt,
                        .windows = std::nullopt,
                        .name = std::nullopt,
                        .count = table.others()});
  }
  return failures;
}

}  // namespace

std::string json_report(const JsonRun& run, const RunStats& stats, const StressResult& result) {
  RunContent content;
  // Which run this is, wherever its document goes: a merge keeps it, and refuses a run it
  // already holds. Null when the system had no random bits to give.
  if (std::string id = os::random_id(); !id.empty()) content.run_id = std::move(id);
  content.version = run.version;
  content.arguments = run.arguments;
  content.expanded_arguments = run.expanded_arguments;
  if (!run.label.empty()) content.label = run.label;
  content.platform = {.system = run.platform.system,
                      .release = run.platform.release,
                      .machine = run.platform.machine,
                      .file_system = run.file_system,
                      .host = run.platform.host,
                      .delete_semantics = run.deletion.semantics != nullptr
                                              ? std::optional<std::string>(run.deletion.semantics)
                                              : std::nullopt,
                      .delete_fallbacks = run.deletion.fallbacks};
  content.started_utc = utc(run.started);
  content.elapsed_s = std::chrono::duration<double>(stats.end - stats.start).count();
  content.ended_by = run.ended_by;
  content.cycles = result.tally.ok + result.tally.bad;
  content.ok = result.tally.ok;
  content.bad = result.tally.bad;
  content.payload_failures = result.facts.payload_failures;
  content.wipe_failures = result.facts.wipe_failures;
  content.failures = failures_of(stats.failures);
  for (const Step step : {Step::kCreate, Step::kWipe, Step::kRecreate, Step::kCycle}) {
    content.latency.push_back({step_label(step), &stats.latency(step), std::nullopt});
  }
  if (run.waited_for_names) {
    content.latency.push_back(
        {step_label(Step::kNameBlocked), &stats.latency(Step::kNameBlocked), stats.never_free});
  }
  for (const StressTally& share : result.workers) {
    content.workers.push_back({.cycles = share.ok + share.bad, .ok = share.ok, .bad = share.bad});
  }
  return write_run_document(content);
}
