#include "compare/document_reader.h"

#include <cmath>
#include <limits>
#include <utility>

#include "compare/document_tree.h"
#include "compare/text.h"
#include "loop/defaults.h"
#include "platform/document_file.h"

namespace {

// A document's value, and one that may be absent. Read in the document's own order: the steps
// are listed as the run wrote them.
using json = JsonValue;
using Found = std::optional<JsonValue>;

constexpr const char* kProgram = kProgramName;
// The bounds on a document, far above what this program writes: a run's holds a few thousand
// buckets at most (about 100 KiB and 12,000 values), a merge some 40 values more per run. They
// bound the memory a document read takes: its text, and its values as the JSON library holds
// them, under 100 bytes each (doc/json.md gives the figures measured).
constexpr std::size_t kLargestDocument = 64u << 20;
constexpr std::uint64_t kMostValues = 1'000'000;
// A run's document nests 5 deep (latency, a step, its histogram, a bucket); the comparison a
// run with a baseline carries, 4. The JSON library recurses on nested values when it copies,
// compares or prints them, so a document nested a hundred thousand deep would take the stack.
constexpr std::size_t kDeepest = 64;
// A message quotes at most this much of what a document holds.
constexpr std::size_t kQuoted = 200;

// `words` from a document, fit for a message: control characters escaped, and at most
// `most` bytes of them.
std::string excerpt(std::string_view words, std::size_t most = kQuoted) {
  if (words.size() <= most) return printable(words);
  return printable(words.substr(0, most)) + "...";
}

// The document's shape, before it is parsed: how deep its arrays and objects nest and about
// how many values they hold (each one opened, and each after a comma), so that neither the
// parser nor the values made from it can take more than a bounded stack and memory. Text that
// is not JSON passes, for the parser to say where it is wrong. `values` is left at least the
// count of values the text holds.
std::string shape_problem(std::string_view text, std::uint64_t& values) {
  std::size_t depth = 0;
  values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kDeepest) {
          return "values nested more than " + std::to_string(kDeepest) + " deep";
        }
        ++values;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        ++values;
        break;
      default:
        break;
    }
    if (values > kMostValues) return "more than " + std::to_string(kMostValues) + " values";
  }
  return "";
}

bool add_to(std::uint64_t& sum, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

// Checks a document field by field; the first problem found is the one reported.
class Checker {
 public:
  explicit Checker(std::string name) : name_(std::move(name)) {}

  bool fail(const std::string& problem) {
    if (why_.empty()) why_ = name_ + ": " + excerpt(problem, 4 * kQuoted);
    return false;
  }
  const std::string& why() const { return why_; }

  Found field(const json& object, const char* key, const std::string& where) {
    const Found found = object.find(key);
    if (!found) fail("no \"" + std::string(key) + "\"" + in(where));
    return found;
  }

  bool count(const json& object, const char* key, const std::string& where, std::uint64_t& out) {
    const Found value = field(object, key, where);
    if (!value) return false;
    if (!value->is_number_unsigned()) return wrong(key, where, "a whole number from 0 up");
    out = value->unsigned_number();
    return true;
  }

  bool number(const json& object, const char* key, const std::string& where, double& out) {
    const Found value = field(object, key, where);
    if (!value) return false;
    // Every number a document holds is a time or a length of time: none is negative.
    if (!value->is_number() || !(value->number() >= 0)) {
      return wrong(key, where, "a number from 0 up");
    }
    out = value->number();
    return true;
  }

  bool text(const json& object, const char* key, const std::string& where, std::string& out) {
    const Found value = field(object, key, where);
    if (!value) return false;
    if (!value->is_string()) return wrong(key, where, "a string");
    out = std::string(value->string());
    return true;
  }

  // A string, or null where the document has no single value (a merge of runs that differ).
  bool text_or_null(const json& object, const char* key, const std::string& where,
                    std::optional<std::string>& out) {
    const Found value = field(object, key, where);
    if (!value) return false;
    if (value->is_null()) {
      out.reset();
      return true;
    }
    if (!value->is_string()) return wrong(key, where, "a string or null");
    out = std::string(value->string());
    return true;
  }

  bool words(const json& object, const char* key, const std::string& where,
             std::optional<std::vector<std::string>>& out) {
    const Found value = field(object, key, where);
    if (!value) return false;
    if (value->is_null()) {
      out.reset();
      return true;
    }
    if (!value->is_array()) return wrong(key, where, "an array of strings or null");
    out.emplace();
    for (std::size_t i = 0; i < value->size(); ++i) {
      const json& word = (*value)[i];
      if (!word.is_string()) return wrong(key, where, "an array of strings or null");
      out->emplace_back(word.string());
    }
    return true;
  }

  // A count, or null where the document has no single value.
  bool count_or_null(const json& object, const char* key, const std::string& where,
                     std::optional<std::uint64_t>& out) {
    const Found value = field(object, key, where);
    if (!value) return false;
    if (value->is_null()) {
      out.reset();
      return true;
    }
    if (!value->is_number_unsigned()) return wrong(key, where, "a whole number from 0 up or null");
    out = value->unsigned_number();
    return true;
  }

  bool platform(const json& object, const std::string& where, RunAbout::Platform& out) {
    const Found value = field(object, "platform", where);
    if (!value) return false;
    if (!value->is_object()) return wrong("platform", where, "an object");
    const std::string inside = join(where, "platform");
    // The host came later than the rest: a document without it is read as not saying.
    if (value->contains("host") && !text_or_null(*value, "host", inside, out.host)) return false;
    // So did the deletions'.
    if (value->contains("delete") &&
        !text_or_null(*value, "delete", inside, out.delete_semantics)) {
      return false;
    }
    if (value->contains("delete_fallbacks") &&
        !count_or_null(*value, "delete_fallbacks", inside, out.delete_fallbacks)) {
      return false;
    }
    return text_or_null(*value, "system", inside, out.system) &&
           text_or_null(*value, "release", inside, out.release) &&
           text_or_null(*value, "machine", inside, out.machine) &&
           text_or_null(*value, "file_system", inside, out.file_system);
  }

  bool wrong(const char* key, const std::string& where, const char* expected) {
    // Appended one by one: GCC 12 warns of an overlap that cannot happen in "\"" + key.
    std::string problem(1, '"');
    problem.append(key).append(1, '"').append(in(where)).append(" is not ").append(expected);
    return fail(problem);
  }

  static std::string join(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
  }

 private:
  static std::string in(const std::string& where) {
    return where.empty() ? "" : " in \"" + where + "\"";
  }

  std::string name_;
  std::string why_;
};

// A time in microseconds as the document gives it, back in nanoseconds: the document wrote
// nanoseconds / 1000 as a double, which reads back to the same nanoseconds exactly.
bool nanoseconds_of(double us, std::uint64_t& ns) {
  if (!(us >= 0) || us > 9.0e15) return false;
  ns = static_cast<std::uint64_t>(std::llround(us * 1000.0));
  // Stored before it is compared: on x87 (32-bit x86) the quotient is kept with more bits than
  // a double has, and would then differ from the document's value that it rounds to.
  const volatile double back = microseconds(ns);
  return back == us;
}

bool read_histogram(Checker& check, const json& entry, const std::string& where,
                    LatencyHistogram& histogram) {
  std::uint64_t count = 0;
  if (!check.count(entry, "count", where, count)) return false;
  const Found buckets = check.field(entry, "histogram", where);
  if (!buckets) return false;
  if (!buckets->is_array()) return check.wrong("histogram", where, "an array");
  std::uint64_t sum = 0;
  std::uint64_t last = 0;
  std::uint64_t first_upper = 0;
  bool any = false;
  for (std::size_t i = 0; i < buckets->size(); ++i) {
    const json& bucket = (*buckets)[i];
    const std::string at = where + ".histogram[" + std::to_string(i) + "]";
    if (!bucket.is_object()) return check.fail("\"" + at + "\" is not an object");
    double le = 0;
    std::uint64_t in_bucket = 0;
    if (!check.number(bucket, "le_us", at, le) || !check.count(bucket, "count", at, in_bucket)) {
      return false;
    }
    std::uint64_t upper = 0;
    if (!nanoseconds_of(le, upper) || LatencyHistogram::bucket_upper(upper) != upper) {
      return check.fail("\"" + at + "\" ends at " + format("%.17g", le) +
                        " us, which is no bucket of this program's histograms (exact below "
                        "128 ns, then 64 to each power of two): another bucket layout");
    }
    if (any && upper <= last) {
      return check.fail("the buckets of \"" + where + "\" are not in ascending order");
    }
    if (!any) first_upper = upper;
    any = true;
    last = upper;
    if (!add_to(sum, in_bucket)) return check.fail("the counts of \"" + where + "\" overflow");
    histogram.add_bucket(upper, in_bucket);
  }
  if (sum != count) {
    return check.fail("the buckets of \"" + where + "\" hold " + std::to_string(sum) +
                      " values, its count says " + std::to_string(count));
  }
  if (count == 0) return true;
  double min_us = 0, max_us = 0, mean_us = 0;
  if (!check.number(entry, "min_us", where, min_us) ||
      !check.number(entry, "max_us", where, max_us) ||
      !check.number(entry, "mean_us", where, mean_us)) {
    return false;
  }
  std::uint64_t min = 0, max = 0;
  if (!nanoseconds_of(min_us, min) || !nanoseconds_of(max_us, max) ||
      LatencyHistogram::bucket_upper(min) != first_upper ||
      LatencyHistogram::bucket_upper(max) != last) {
    return check.fail("the min_us and max_us of \"" + where +
                      "\" do not lie in its first and last bucket");
  }
  histogram.set_extremes(
      min, max, static_cast<long double>(mean_us) * 1000.0L * static_cast<long double>(count));
  return true;
}

bool read_failures(Checker& check, const json& document, std::vector<RunDocument::Failure>& out) {
  const Found failures = check.field(document, "failures", "");
  if (!failures) return false;
  if (!failures->is_array()) return check.wrong("failures", "", "an array");
  for (std::size_t i = 0; i < failures->size(); ++i) {
    const json& entry = (*failures)[i];
    const std::string at = "failures[" + std::to_string(i) + "]";
    if (!entry.is_object()) return check.fail("\"" + at + "\" is not an object");
    RunDocument::Failure failure;
    if (!check.text_or_null(entry, "step", at, failure.step) ||
        !check.text(entry, "message", at, failure.message) ||
        !check.count(entry, "count", at, failure.count)) {
      return false;
    }
    if (const Found code = entry.find("code"); code && code->is_number_integer()) {
      failure.code = code->integer();
    }
    if (const Found windows = entry.find("windows"); windows && windows->is_boolean()) {
      failure.windows = windows->boolean();
    }
    if (const Found name = entry.find("name"); name && name->is_string()) {
      failure.name = std::string(name->string());
    }
    out.push_back(std::move(failure));
  }
  return true;
}

bool read_latency(Checker& check, const json& document, std::vector<RunDocument::Latency>& out) {
  const Found latency = check.field(document, "latency", "");
  if (!latency) return false;
  if (!latency->is_object()) return check.wrong("latency", "", "an object");
  if (latency->size() > kMostSteps) {
    return check.fail("\"latency\" times more than " + std::to_string(kMostSteps) + " steps");
  }
  for (std::size_t i = 0; i < latency->size(); ++i) {
    const std::string step(latency->key(i));
    const json& entry = (*latency)[i];
    const std::string where = "latency." + step;
    if (!entry.is_object()) return check.fail("\"" + where + "\" is not an object");
    RunDocument::Latency& read = out.emplace_back();
    read.step = step;
    if (!read.histogram.allocated()) return check.fail("no memory for its histograms");
    if (!read_histogram(check, entry, where, read.histogram)) return false;
    if (entry.contains("never_free")) {
      std::uint64_t never_free = 0;
      if (!check.count(entry, "never_free", where, never_free)) return false;
      read.never_free = never_free;
    }
  }
  return true;
}

bool read_workers(Checker& check, const json& document, std::vector<RunDocument::Worker>& out) {
  const Found workers = document.find("workers");
  if (!workers) return true;
  if (!workers->is_array()) return check.wrong("workers", "", "an array");
  for (std::size_t i = 0; i < workers->size(); ++i) {
    const json& entry = (*workers)[i];
    const std::string at = "workers[" + std::to_string(i) + "]";
    if (!entry.is_object()) return check.fail("\"" + at + "\" is not an object");
    RunDocument::Worker worker;
    if (!check.count(entry, "cycles", at, worker.cycles) ||
        !check.count(entry, "ok", at, worker.ok) || !check.count(entry, "bad", at, worker.bad)) {
      return false;
    }
    std::uint64_t source = 1;
    if (entry.contains("source") && !check.count(entry, "source", at, source)) return false;
    worker.source = static_cast<std::size_t>(source);
    out.push_back(worker);
  }
  return true;
}

// What a run says about itself, in a document's top level or in a merge's "sources".
bool read_about(Checker& check, const json& object, const std::string& where, RunAbout& about) {
  // The expanded arguments and the label came later than the rest: a document without them is
  // read as not saying.
  if (object.contains("expanded_arguments") &&
      !check.words(object, "expanded_arguments", where, about.expanded_arguments)) {
    return false;
  }
  if (object.contains("label") && !check.text_or_null(object, "label", where, about.label)) {
    return false;
  }
  // The run's name came later than the rest: a document without it is read as not saying.
  if (object.contains("run_id") && !check.text_or_null(object, "run_id", where, about.run_id)) {
    return false;
  }
  return check.text_or_null(object, "version", where, about.version) &&
         check.words(object, "arguments", where, about.arguments) &&
         check.platform(object, where, about.platform) &&
         check.text(object, "started_utc", where, about.started_utc) &&
         check.number(object, "elapsed_s", where, about.elapsed_s) &&
         check.text(object, "ended_by", where, about.ended_by) &&
         check.count(object, "cycles", where, about.cycles) &&
         check.count(object, "ok", where, about.ok) && check.count(object, "bad", where, about.bad);
}

// A merged run's own summary, kept since merges kept them: its failures and each step's count,
// median and 99th percentile. Absent from older merges, which then say nothing of their runs.
bool read_summary(Checker& check, const json& object, const std::string& where,
                  std::optional<RunSummary>& out) {
  if (!object.contains("latency")) return true;
  RunSummary summary;
  const json latency = *object.find("latency");
  if (!latency.is_object()) return check.wrong("latency", where, "an object");
  if (!check.count(object, "payload_failures", where, summary.payload_failures) ||
      !check.count(object, "wipe_failures", where, summary.wipe_failures)) {
    return false;
  }
  for (std::size_t i = 0; i < latency.size(); ++i) {
    const std::string step(latency.key(i));
    const json& entry = latency[i];
    const std::string at = Checker::join(where, "latency." + step);
    if (!entry.is_object()) return check.fail("\"" + at + "\" is not an object");
    RunSummary::Step& read = summary.latency.emplace_back();
    read.step = step;
    if (!check.count(entry, "count", at, read.count)) return false;
    if (read.count == 0) continue;
    if (!check.number(entry, "p50_us", at, read.p50_us) ||
        !check.number(entry, "p99_us", at, read.p99_us)) {
      return false;
    }
  }
  out = std::move(summary);
  return true;
}

bool read_sources(Checker& check, const json& document, std::vector<RunDocument::Source>& out) {
  const json sources = *document.find("sources");
  if (!sources.is_array() || sources.empty()) {
    return check.wrong("sources", "", "an array of the runs merged");
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string at = "sources[" + std::to_string(i) + "]";
    if (!sources[i].is_object()) return check.fail("\"" + at + "\" is not an object");
    RunDocument::Source& source = out.emplace_back();
    if (!check.text(sources[i], "file", at, source.file) ||
        !read_about(check, sources[i], at, source) ||
        !read_summary(check, sources[i], at, source.summary)) {
      return false;
    }
    if (source.summary) {
      for (const RunSummary::Step& step : source.summary->latency) {
        if (step.count > source.cycles) {
          return check.fail("\"" + at + ".latency\" counts more values than its cycles");
        }
      }
      if (source.summary->payload_failures > source.cycles ||
          source.summary->wipe_failures > source.cycles) {
        return check.fail("\"" + at + "\" has more payload or wipe failures than cycles");
      }
    }
  }
  return true;
}

// A run's own summary as its own document gives it: each step's percentiles from its histogram.
RunSummary summary_of(const RunDocument& run) {
  RunSummary summary{run.payload_failures, run.wipe_failures, {}};
  for (const RunDocument::Latency& entry : run.latency) {
    const LatencyHistogram& h = entry.histogram;
    const bool any = h.count() != 0;
    summary.latency.push_back({entry.step, h.count(), any ? microseconds(h.percentile(50)) : 0,
                               any ? microseconds(h.percentile(99)) : 0});
  }
  return summary;
}

// ---- The counts, checked against each other: a document that says 5 cycles and holds
// histograms of 3,000 would otherwise be compared as if it were whole.

template <typename Share>
bool tally_agrees(Checker& check, const Share& about, const std::string& where) {
  if (about.ok > about.cycles || about.cycles - about.ok != about.bad) {
    return check.fail("\"ok\" and \"bad\"" + (where.empty() ? "" : " of \"" + where + "\"") +
                      " do not add up to \"cycles\"");
  }
  return true;
}

// Each part's cycles, ok and bad add up to the document's.
template <typename Share>
bool parts_agree(Checker& check, const RunDocument& run, const std::vector<Share>& parts,
                 const char* what) {
  std::uint64_t cycles = 0, ok = 0, bad = 0;
  for (const Share& part : parts) {
    if (!add_to(cycles, part.cycles) || !add_to(ok, part.ok) || !add_to(bad, part.bad)) {
      return check.fail(std::string("the counts of the ") + what + " overflow");
    }
  }
  if (cycles != run.cycles || ok != run.ok || bad != run.bad) {
    return check.fail(std::string("the ") + what + "' cycles, ok and bad do not add up to the " +
                      "document's");
  }
  return true;
}

bool counts_agree(Checker& check, const RunDocument& run) {
  if (!tally_agrees(check, run, "")) return false;
  if (run.payload_failures > run.cycles || run.wipe_failures > run.cycles) {
    return check.fail("more payload or wipe failures than cycles");
  }
  // Every bad cycle is a failed re-create, and every failed payload write or wipe a cycle
  // counted among the payload or wipe failures; the reasons may be fewer, past the 32 a run
  // lists by name.
  std::uint64_t all = 0, recreate = 0, payload = 0, wipe = 0;
  for (const RunFailure& failure : run.failures) {
    std::uint64_t* of = !failure.step                      ? nullptr
                        : *failure.step == "re-create"     ? &recreate
                        : *failure.step == "payload write" ? &payload
                        : *failure.step == "wipe"          ? &wipe
                                                           : nullptr;
    if (!add_to(all, failure.count) || (of != nullptr && !add_to(*of, failure.count))) {
      return check.fail("the counts of \"failures\" overflow");
    }
  }
  if (recreate > run.bad || payload > run.payload_failures || wipe > run.wipe_failures) {
    return check.fail(
        "\"failures\" count more re-create, payload write or wipe failures than \"bad\", "
        "\"payload_failures\" or \"wipe_failures\" say");
  }
  // Every cycle that ran is timed in each step; a wait for a blocked name only follows a bad
  // re-create.
  for (const RunDocument::Latency& step : run.latency) {
    const std::uint64_t count = step.histogram.count();
    if (step.step == "name blocked") {
      const std::uint64_t never = step.never_free.value_or(0);
      if (count > run.bad || never > run.bad - count) {
        return check.fail("\"latency.name blocked\" counts more names than bad cycles");
      }
    } else if (count != run.cycles) {
      return check.fail("\"latency." + step.step + "\" holds " + std::to_string(count) +
                        " values for " + std::to_string(run.cycles) + " cycles");
    }
  }
  for (std::size_t i = 0; i < run.workers.size(); ++i) {
    const RunWorker& worker = run.workers[i];
    if (!tally_agrees(check, worker, "workers[" + std::to_string(i) + "]")) return false;
    if (worker.source < 1 || worker.source > run.sources.size()) {
      return check.fail("\"workers[" + std::to_string(i) + "]\" names a source there is not");
    }
  }
  if (!run.workers.empty() && !parts_agree(check, run, run.workers, "workers")) return false;
  for (std::size_t i = 0; i < run.sources.size(); ++i) {
    if (!tally_agrees(check, run.sources[i], "sources[" + std::to_string(i) + "]")) return false;
  }
  return parts_agree(check, run, run.sources, "sources");
}

std::optional<RunDocument> read_document(const json& document, const std::string& name,
                                         Checker& check) {
  if (const Found program = document.find("program"); !program || !program->is(kProgram)) {
    check.fail("not a wipe_stress --json document: it has no \"program\": \"wipe_stress\"");
    return std::nullopt;
  }
  if (const Found kind = document.find("kind")) {
    check.fail(kind->is("comparison") ? "a comparison of two runs, not a run's document"
               : kind->is_string()
                   ? "a document of kind \"" + excerpt(kind->string(), 40) +
                         "\", not a run's document"
                   : std::string("a document of another kind, not a run's document"));
    return std::nullopt;
  }
  const Found schema = document.find("schema");
  if (!schema || !schema->is_number_integer()) {
    check.fail("no \"schema\" number");
    return std::nullopt;
  }
  if (!schema->is_number_unsigned() || schema->unsigned_number() != kJsonSchemaVersion) {
    check.fail("its layout is schema " + schema->integer_text() +
               ", which this wipe_stress cannot read "
               "(it reads schema " +
               std::to_string(kJsonSchemaVersion) + ")");
    return std::nullopt;
  }
  RunDocument run;
  run.name = name;
  if (!read_about(check, document, "", run) ||
      !check.count(document, "payload_failures", "", run.payload_failures) ||
      !check.count(document, "wipe_failures", "", run.wipe_failures) ||
      !read_failures(check, document, run.failures) ||
      !read_latency(check, document, run.latency) || !read_workers(check, document, run.workers)) {
    return std::nullopt;
  }
  if (document.contains("sources")) {
    if (!read_sources(check, document, run.sources)) return std::nullopt;
  } else {
    run.sources.push_back({run, name, summary_of(run)});
  }
  if (!counts_agree(check, run)) return std::nullopt;
  return run;
}

}  // namespace

const RunDocument::Latency* RunDocument::step(std::string_view step_label) const {
  for (const Latency& entry : latency) {
    if (entry.step == step_label) return &entry;
  }
  return nullptr;
}

namespace {

// The document's text parsed into `tree`, or why not.
bool parse_tree(std::string_view text, const std::string& name, DocumentTree& tree,
                std::string& why) {
  std::uint64_t values = 0;
  if (const std::string problem = shape_problem(text, values); !problem.empty()) {
    why = name + ": not read: " + problem;
    return false;
  }
  if (!tree.parse(text, static_cast<std::size_t>(values), why)) {
    why = name + ": not JSON: " + excerpt(why);
    return false;
  }
  return true;
}

std::optional<RunDocument> read_tree(const DocumentTree& tree, const std::string& name,
                                     std::string& why) {
  Checker check(name);
  std::optional<RunDocument> run = read_document(tree.root(), name, check);
  if (!run) why = check.why();
  return run;
}

}  // namespace

std::optional<RunDocument> parse_run_document(std::string_view text, const std::string& name,
                                              std::string& why) {
  DocumentTree tree;
  if (!parse_tree(text, name, tree, why)) return std::nullopt;
  return read_tree(tree, name, why);
}

std::optional<RunDocument> read_run_document(const std::string& path, std::string& why) {
  DocumentTree tree;
  {
    std::string text;
    if (!document_file::read_regular(path, kLargestDocument, text, why)) return std::nullopt;
    if (!parse_tree(text, path, tree, why)) return std::nullopt;
    // The text is let go before the run is read out of the tree: the two need not be held
    // together with it.
  }
  return read_tree(tree, path, why);
}
