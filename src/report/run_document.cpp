/*
 * Builds the --json document from a RunContent in nlohmann's ordered_json, so keys come out in the
 * order the code sets them rather than sorted. write_run_document puts the schema and program
 * first, then the run's own fields through put_about, the failure list, each step's latency
 * through latency_json, and the workers. Only when the content carries sources does it number each
 * worker's run and add a sources array, each entry repeating put_about plus that run's short
 * summary. The text is indented by two spaces and ends with a newline.
 */
#include "report/run_document.h"

#include <nlohmann/json.hpp>

#include "loop/defaults.h"

namespace {

// Keys in the order written here, which reads better than sorted.
using json = nlohmann::ordered_json;

template <typename T>
json or_null(const std::optional<T>& value) {
  // An absent value becomes JSON null, so the key is still written and a reader sees "not known"
  // rather than a missing field.
  return value ? json(*value) : json(nullptr);
}

// One step's latency: count, extremes, mean, percentiles and the buckets.
json latency_json(const LatencyHistogram& h) {
  // Only buckets that hold values are listed, each by its upper edge in microseconds with its
  // count, from the smallest edge up.
  json buckets = json::array();
  for (const LatencyHistogram::Bucket& bucket : h.nonempty_buckets()) {
    buckets.push_back({{"le_us", microseconds(bucket.upper)}, {"count", bucket.count}});
  }
  // Nothing measured has no minimum, mean or percentiles: null, not a latency of 0.
  const bool any = h.count() != 0;
  const auto value = [any](double us) { return any ? json(us) : json(nullptr); };
  // mean() is a fractional nanosecond figure rather than a bucket value, so it is divided by 1000
  // here; the other figures go through microseconds().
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

json platform_json(const RunAbout::Platform& p) {
  return {{"system", or_null(p.system)},
          {"release", or_null(p.release)},
          {"machine", or_null(p.machine)},
          {"file_system", or_null(p.file_system)},
          {"delete", or_null(p.delete_semantics)},
          {"delete_fallbacks", or_null(p.delete_fallbacks)},
          {"host", or_null(p.host)}};
}

// The fields a run says of itself, in the document's order, into `object`.
void put_about(json& object, const RunAbout& about) {
  // Every optional field goes through or_null; started_utc, elapsed_s, ended_by and the three
  // counts are written as they stand.
  object["run_id"] = or_null(about.run_id);
  object["version"] = or_null(about.version);
  object["arguments"] = or_null(about.arguments);
  object["expanded_arguments"] = or_null(about.expanded_arguments);
  object["label"] = or_null(about.label);
  object["platform"] = platform_json(about.platform);
  object["started_utc"] = about.started_utc;
  object["elapsed_s"] = about.elapsed_s;
  object["ended_by"] = about.ended_by;
  object["cycles"] = about.cycles;
  object["ok"] = about.ok;
  object["bad"] = about.bad;
}

json failure_json(const RunFailure& f) {
  return {{"step", or_null(f.step)},       {"message", f.message},    {"code", or_null(f.code)},
          {"windows", or_null(f.windows)}, {"name", or_null(f.name)}, {"count", f.count}};
}

}  // namespace

// A missing `windows` counts as false, so it matches an entry that says false. Messages decide
// only when both steps are null, the "other reasons" entries; entries with the same step and code
// match whatever their messages say.
bool same_reason(const RunFailure& a, const RunFailure& b) {
  return a.step == b.step && a.code == b.code &&
         a.windows.value_or(false) == b.windows.value_or(false) &&
         (a.step || a.message == b.message);
}

std::string write_run_document(const RunContent& content) {
  // schema and program are the document's first two keys.
  json document = {{"schema", kJsonSchemaVersion}, {"program", kProgramName}};
  put_about(document, content);
  document["payload_failures"] = content.payload_failures;
  document["wipe_failures"] = content.wipe_failures;
  json failures = json::array();
  for (const RunFailure& failure : content.failures) failures.push_back(failure_json(failure));
  document["failures"] = std::move(failures);
  // One object per step, keyed by its name in content.latency's order; never_free follows the
  // histogram fields and only when it was set.
  json steps = json::object();
  for (const RunContent::Latency& step : content.latency) {
    json entry = latency_json(*step.histogram);
    if (step.never_free) entry["never_free"] = *step.never_free;
    steps[step.step] = std::move(entry);
  }
  document["latency"] = std::move(steps);
  // A non-empty sources list is what makes this a merged document.
  const bool merged = !content.sources.empty();
  json workers = json::array();
  for (const RunWorker& worker : content.workers) {
    // Workers are numbered from 1 by their position in the list.
    json entry = {{"worker", workers.size() + 1},
                  {"cycles", worker.cycles},
                  {"ok", worker.ok},
                  {"bad", worker.bad}};
    if (merged) entry["source"] = worker.source;
    workers.push_back(std::move(entry));
  }
  document["workers"] = std::move(workers);
  if (merged) {
    json sources = json::array();
    for (const RunSource& source : content.sources) {
      json entry = {{"file", source.file}};
      put_about(entry, source);
      if (source.summary) {
        entry["payload_failures"] = source.summary->payload_failures;
        entry["wipe_failures"] = source.summary->wipe_failures;
        json own = json::object();
        for (const RunSummary::Step& step : source.summary->latency) {
          // A step with no values gets null percentiles, since its stored 0 is not a latency.
          const bool any = step.count != 0;
          own[step.step] = {{"count", step.count},
                            {"p50_us", any ? json(step.p50_us) : json(nullptr)},
                            {"p99_us", any ? json(step.p99_us) : json(nullptr)}};
        }
        entry["latency"] = std::move(own);
      }
      sources.push_back(std::move(entry));
    }
    document["sources"] = std::move(sources);
  }
  // Arguments and file names need not be UTF-8; a byte that is not is replaced, not fatal.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
