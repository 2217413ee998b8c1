/*
 * Builds the --json document for a finished run as one ordered JSON object. Failures come from the
 * stats' failure table, each step's latency from latency_json, per-worker counts from the result,
 * and platform and timing facts from the JsonRun. latency_json is defined here and shared with the
 * merge of several documents, so that both write a step's latency the same way. utc() formats the
 * start time.
 */
#include "report/json_report.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "loop/defaults.h"
#include "report/json_latency.h"

namespace {

// Keys in the order written here, which reads better than sorted.
using json = nlohmann::ordered_json;

// ISO 8601 in UTC, to the microsecond: "2026-12-14T23:59:01.123456Z".
std::string utc(std::chrono::system_clock::time_point when) {
  // floor, not truncation, keeps the remainder in 0..999999 µs even before the epoch. Example:
  // 12.3456789 s gives 12 s and 345678 µs.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
#if defined(_WIN32)
  // gmtime_s takes the tm first and gmtime_r takes it last; both fill `parts` as UTC.
  gmtime_s(&parts, &t);
#else
  gmtime_r(&t, &parts);
#endif
  char text[48];
  // `size` counts the characters written without the terminator, so the string holds exactly the
  // date and time.
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[32];
  // %06lld pads to six digits: 5 µs becomes ".000005Z".
  std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
  return std::string(text, size) + fraction;
}

}  // namespace

json latency_json(const LatencyHistogram& h) {
  json buckets = json::array();
  for (const LatencyHistogram::Bucket& bucket : h.nonempty_buckets()) {
    // Only buckets holding samples are listed, each keyed by its upper bound in microseconds.
    buckets.push_back({{"le_us", microseconds(bucket.upper)}, {"count", bucket.count}});
  }
  // Nothing measured has no minimum, mean or percentiles: null, not a latency of 0.
  const bool any = h.count() != 0;
  const auto value = [any](double us) { return any ? json(us) : json(nullptr); };
  return {
      {"count", h.count()},
      {"min_us", value(microseconds(h.min()))},
      {"mean_us", value(h.mean() / 1000.0)},
      {"p50_us", value(microseconds(h.percentile(50)))},
      {"p90_us", value(microseconds(h.percentile(90)))},
      {"p99_us", value(microseconds(h.percentile(99)))},
      {"p99_9_us", value(microseconds(h.percentile(99.9)))},
      {"max_us", value(microseconds(h.max()))},
      {"histogram", buckets},
  };
}

std::string json_report(const JsonRun& run, const RunStats& stats, const StressResult& result) {
  json failures = json::array();
  for (const FailureTable::Entry& entry : stats.failures.entries()) {
    // One object per table entry: this step failing for this reason, with how often that happened.
    json reason = {{"step", step_name(entry.step)},
                   {"message", os::describe(entry.reason)},
                   {"code", entry.reason.code},
                   {"windows", entry.reason.windows},
                   {"count", entry.count}};
    const std::string name = os::symbolic_name(entry.reason);
    // A reason with no symbolic name gets null rather than an empty string.
    reason["name"] = name.empty() ? json(nullptr) : json(name);
    failures.push_back(reason);
  }
  // Failures the table kept no entry for are folded into one object with a null step and code.
  if (stats.failures.others() != 0) {
    failures.push_back({{"step", nullptr},
                        {"message", "other reasons"},
                        {"code", nullptr},
                        {"windows", nullptr},
                        {"name", nullptr},
                        {"count", stats.failures.others()}});
  }

  json steps = json::object();
  // These four steps always appear, even when nothing was measured; latency_json then gives null
  // statistics.
  for (const Step step : {Step::kCreate, Step::kWipe, Step::kRecreate, Step::kCycle}) {
    steps[step_label(step)] = latency_json(stats.latency(step));
  }
  // Name-blocked latency appears only when the run waited for names, with never_free added beside
  // it.
  if (run.waited_for_names) {
    json blocked = latency_json(stats.latency(Step::kNameBlocked));
    blocked["never_free"] = stats.never_free;
    steps[step_label(Step::kNameBlocked)] = blocked;
  }

  json workers = json::array();
  for (std::size_t worker = 0; worker < result.workers.size(); ++worker) {
    const StressTally& share = result.workers[worker];
    // Workers are numbered from 1 in the document; index 0 is worker 1.
    workers.push_back({{"worker", worker + 1},
                       {"cycles", share.ok + share.bad},
                       {"ok", share.ok},
                       {"bad", share.bad}});
  }

  // Wall-clock span of the run in fractional seconds, from the stats' start and end.
  const double elapsed = std::chrono::duration<double>(stats.end - stats.start).count();
  const json document = {
      {"schema", kJsonSchemaVersion},
      {"program", kProgramName},
      {"version", run.version},
      {"arguments", run.arguments},
      {"platform",
       {{"system", run.platform.system},
        {"release", run.platform.release},
        {"machine", run.platform.machine},
        {"file_system", run.file_system},
        {"delete",
         run.deletion.semantics != nullptr ? json(run.deletion.semantics) : json(nullptr)},
        {"delete_fallbacks", run.deletion.fallbacks},
        {"host", run.platform.host}}},
      {"started_utc", utc(run.started)},
      {"elapsed_s", elapsed},
      {"ended_by", run.ended_by},
      {"cycles", result.tally.ok + result.tally.bad},
      {"ok", result.tally.ok},
      {"bad", result.tally.bad},
      {"payload_failures", result.facts.payload_failures},
      {"wipe_failures", result.facts.wipe_failures},
      {"failures", failures},
      {"latency", steps},
      {"workers", workers},
  };
  // Arguments and file names need not be UTF-8; a byte that is not is replaced, not fatal.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
