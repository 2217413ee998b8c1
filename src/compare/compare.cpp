/*
 * Reads the program's own --json run documents, compares two of them, and merges several into one.
 * Reading goes from read_file or a text through parse_run_document and read_document, where one
 * Checker keeps the first problem found. compare then tests each step both documents timed:
 * Mann-Whitney U over the aligned histogram buckets for the whole distribution, and a proportion
 * test for the tail above OLD's p99. It also tests the bad-cycle and failure rates, adjusts every
 * test that ran with Holm's method, and only then gives verdicts. format_comparison and
 * comparison_json render the result, merged_document sums runs into one document of the same
 * schema, and compare_files and merge_files wrap all of this with exit statuses.
 */
#include "compare/compare.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/file_ops.h"
#include "platform/os.h"
#include "report/json_latency.h"
#include "report/json_report.h"

namespace {

// Read in the document's own order: the steps are listed as the run wrote them.
using json = nlohmann::ordered_json;

// Written as "program" in every document made here and checked in every document read, so a file
// from another tool is refused before any field is read.
constexpr const char* kProgram = "wipe_stress";
// Shown where a merge's runs differ and the merged document holds null, and also where the options
// of a merge's runs differ.
constexpr const char* kMixed = "(mixed)";
// Shown where a single run's document does not say: an empty file system name, or no host.
// doubt_if raises no doubt over it.
constexpr const char* kUnknown = "unknown";
// Larger than any document this program writes: a run's holds a few thousand buckets at most,
// a merge one more entry per run. A larger file is not read whole into memory.
constexpr std::uintmax_t kLargestDocument = 256u << 20;
// Below this many cycles a side, the header says that only large changes can be told apart.
constexpr std::uint64_t kFewCycles = 2000;
// The table's notes are wrapped to this width, the width of its rows.
constexpr std::size_t kWidth = 95;

// snprintf into a 512-byte buffer. Longer output is cut to the 511 characters that fit: a
// 600-character result comes back as its first 511. An encoding error or an empty result gives "".
std::string format(const char* pattern, auto... values) {
  char text[512];
  const int size = std::snprintf(text, sizeof text, pattern, values...);
  if (size <= 0) return "";
  return std::string(text, std::min(static_cast<std::size_t>(size), sizeof text - 1));
}

// Adds only when the sum cannot wrap. On false, `sum` is left unchanged and the caller reports the
// overflow.
bool add_to(std::uint64_t& sum, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

// ---- Reading a run's document.

// Checks a document field by field; the first problem found is the one reported.
class Checker {
 public:
  // `name` (the path, or "this run") begins the one message kept, as in "old.json: no \"cycles\"".
  explicit Checker(std::string name) : name_(std::move(name)) {}

  // Only the first problem is kept, because later checks often fail as a result of the first. It
  // always returns false, so a caller can write `return check.fail(...)`.
  bool fail(const std::string& problem) {
    if (why_.empty()) why_ = name_ + ": " + problem;
    return false;
  }
  const std::string& why() const { return why_; }

  // The pointer is into `object` and is valid only while that document lives. A missing key
  // records "no \"key\" in \"where\"" and gives nullptr.
  const json* field(const json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) {
      fail("no \"" + std::string(key) + "\"" + in(where));
      return nullptr;
    }
    return &*found;
  }

  // Only a JSON unsigned integer passes. A negative number or one written with a fraction or an
  // exponent (such as 3.0) is refused, so a count read here is never cut from a double.
  bool count(const json& object, const char* key, const std::string& where, std::uint64_t& out) {
    const json* value = field(object, key, where);
    if (value == nullptr) return false;
    if (!value->is_number_unsigned()) return wrong(key, where, "a whole number from 0 up");
    out = value->get<std::uint64_t>();
    return true;
  }

  // Any JSON number passes, whether integer or floating, and it is read as a double.
  bool number(const json& object, const char* key, const std::string& where, double& out) {
    const json* value = field(object, key, where);
    if (value == nullptr) return false;
    if (!value->is_number()) return wrong(key, where, "a number");
    out = value->get<double>();
    return true;
  }

  // A string only: null or a number here is refused, unlike in text_or_null.
  bool text(const json& object, const char* key, const std::string& where, std::string& out) {
    const json* value = field(object, key, where);
    if (value == nullptr) return false;
    if (!value->is_string()) return wrong(key, where, "a string");
    out = value->get<std::string>();
    return true;
  }

  // A string, or null where the document has no single value (a merge of runs that differ).
  bool text_or_null(const json& object, const char* key, const std::string& where,
                    std::optional<std::string>& out) {
    const json* value = field(object, key, where);
    if (value == nullptr) return false;
    if (value->is_null()) {
      out.reset();
      return true;
    }
    if (!value->is_string()) return wrong(key, where, "a string or null");
    out = value->get<std::string>();
    return true;
  }

  // null means the document cannot give one command line, as in a merge of runs that differ.
  // Otherwise every element must be a string. After a refusal, `out` may hold the words read
  // before the bad one, but the caller then gives up the whole document.
  bool arguments(const json& object, const std::string& where,
                 std::optional<std::vector<std::string>>& out) {
    const json* value = field(object, "arguments", where);
    if (value == nullptr) return false;
    if (value->is_null()) {
      out.reset();
      return true;
    }
    if (!value->is_array()) return wrong("arguments", where, "an array of strings or null");
    out.emplace();
    for (const json& word : *value) {
      if (!word.is_string()) return wrong("arguments", where, "an array of strings or null");
      out->push_back(word.get<std::string>());
    }
    return true;
  }

  // `inside` is "platform" at the top level or, say, "sources[2].platform" in a merge, so a
  // message names the exact field. Each of the four fields other than host must be present, either
  // as a string or as null.
  bool platform(const json& object, const std::string& where, RunAbout::Platform& out) {
    const json* value = field(object, "platform", where);
    if (value == nullptr) return false;
    if (!value->is_object()) return wrong("platform", where, "an object");
    const std::string inside = join(where, "platform");
    // The host came later than the rest: a document without it is read as not saying.
    if (value->contains("host") && !text_or_null(*value, "host", inside, out.host)) return false;
    return text_or_null(*value, "system", inside, out.system) &&
           text_or_null(*value, "release", inside, out.release) &&
           text_or_null(*value, "machine", inside, out.machine) &&
           text_or_null(*value, "file_system", inside, out.file_system);
  }

  // Builds, for example, "\"count\" in \"latency.wipe\" is not a whole number from 0 up". It
  // always returns false.
  bool wrong(const char* key, const std::string& where, const char* expected) {
    return fail("\"" + std::string(key) + "\"" + in(where) + " is not " + expected);
  }

  // join("", "platform") is "platform", and join("sources[0]", "platform") is
  // "sources[0].platform".
  static std::string join(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
  }

 private:
  // The top level has an empty `where` and so adds nothing to the message.
  static std::string in(const std::string& where) {
    return where.empty() ? "" : " in \"" + where + "\"";
  }

  std::string name_;
  std::string why_;
};

// A time in microseconds as the document gives it, back in nanoseconds: the document wrote
// nanoseconds / 1000 as a double, which reads back to the same nanoseconds exactly.
bool nanoseconds_of(double us, std::uint64_t& ns) {
  // The check fails for negatives and, because NaN fails `us >= 0`, for NaN too. The 9.0e15 bound
  // keeps `us * 1000` (at most 9.0e18) within the long long that llround returns.
  if (!(us >= 0) || us > 9.0e15) return false;
  ns = static_cast<std::uint64_t>(std::llround(us * 1000.0));
  // Stored before it is compared: on x87 (32-bit x86) the quotient is kept with more bits than
  // a double has, and would then differ from the document's value that it rounds to.
  const volatile double back = microseconds(ns);
  // A value that is not a whole number of nanoseconds over 1000 does not survive the round trip,
  // so it is refused instead of being silently rounded into another bucket.
  return back == us;
}

// Rebuilds one step's histogram from its bucket list. Each bucket's upper edge must be an edge of
// this program's layout, and the edges must rise strictly. The bucket counts must sum to "count".
// For a non-empty step, min and max must fall in the first and last bucket. Buckets are added to
// `histogram` as they are checked, so after a false return it is part-filled and must not be used.
bool read_histogram(Checker& check, const json& entry, const std::string& where,
                    LatencyHistogram& histogram) {
  std::uint64_t count = 0;
  if (!check.count(entry, "count", where, count)) return false;
  const json* buckets = check.field(entry, "histogram", where);
  if (buckets == nullptr) return false;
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
    // bucket_upper maps a value to the upper edge of its bucket, so only a value that is itself an
    // edge maps to itself.
    if (!nanoseconds_of(le, upper) || LatencyHistogram::bucket_upper(upper) != upper) {
      return check.fail("\"" + at + "\" ends at " + format("%.17g", le) +
                        " us, which is no bucket of this program's histograms (exact below "
                        "128 ns, then 64 to each power of two): another bucket layout");
    }
    // Strictly rising edges: a repeated edge is refused along with a smaller one.
    if (any && upper <= last) {
      return check.fail("the buckets of \"" + where + "\" are not in ascending order");
    }
    if (!any) first_upper = upper;
    any = true;
    last = upper;
    if (!add_to(sum, in_bucket)) return check.fail("the counts of \"" + where + "\" overflow");
    histogram.add_bucket(upper, in_bucket);
  }
  // The check runs after every bucket is added. A document whose buckets hold 10 values but whose
  // "count" says 12 is refused here.
  if (sum != count) {
    return check.fail("the buckets of \"" + where + "\" hold " + std::to_string(sum) +
                      " values, its count says " + std::to_string(count));
  }
  // An empty step needs no min_us, max_us or mean_us, and none are read, so they may be absent.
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
  // The histogram keeps the sum of all values in nanoseconds, rebuilt as mean × 1000 × count in
  // long double: a mean of 2.5 us over 4 values gives 10000 ns.
  histogram.set_extremes(
      min, max, static_cast<long double>(mean_us) * 1000.0L * static_cast<long double>(count));
  return true;
}

// step, message and count are required in every entry. code, windows and name are taken only when
// present with the expected type, and are otherwise left unset without any complaint.
bool read_failures(Checker& check, const json& document, std::vector<RunDocument::Failure>& out) {
  const json* failures = check.field(document, "failures", "");
  if (failures == nullptr) return false;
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
    if (const auto code = entry.find("code"); code != entry.end() && code->is_number_integer()) {
      failure.code = code->get<std::int64_t>();
    }
    if (const auto windows = entry.find("windows");
        windows != entry.end() && windows->is_boolean()) {
      failure.windows = windows->get<bool>();
    }
    if (const auto name = entry.find("name"); name != entry.end() && name->is_string()) {
      failure.name = name->get<std::string>();
    }
    out.push_back(std::move(failure));
  }
  return true;
}

// Steps are read in the document's own order, which ordered_json keeps, so steps and their rows
// come out in the order the run wrote them. The entry is added before it is checked, so a refused
// document leaves a partial list behind, and the caller drops it.
bool read_latency(Checker& check, const json& document, std::vector<RunDocument::Latency>& out) {
  const json* latency = check.field(document, "latency", "");
  if (latency == nullptr) return false;
  if (!latency->is_object()) return check.wrong("latency", "", "an object");
  for (const auto& [step, entry] : latency->items()) {
    const std::string where = "latency." + step;
    if (!entry.is_object()) return check.fail("\"" + where + "\" is not an object");
    RunDocument::Latency& read = out.emplace_back();
    read.step = step;
    if (!read.histogram.allocated()) return check.fail("no memory for its histograms");
    if (!read_histogram(check, entry, where, read.histogram)) return false;
    // A document may omit never_free, which stays unset, but one that has it must give a whole
    // count.
    if (entry.contains("never_free")) {
      std::uint64_t never_free = 0;
      if (!check.count(entry, "never_free", where, never_free)) return false;
      read.never_free = never_free;
    }
  }
  return true;
}

// "workers" as a whole may be absent. An entry without "source" counts as coming from source 1,
// the single run of a run's own document.
bool read_workers(Checker& check, const json& document, std::vector<RunDocument::Worker>& out) {
  const auto workers = document.find("workers");
  if (workers == document.end()) return true;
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
  // The && chain stops at the first field that fails, so that field's problem is the one reported.
  return check.text_or_null(object, "version", where, about.version) &&
         check.arguments(object, where, about.arguments) &&
         check.platform(object, where, about.platform) &&
         check.text(object, "started_utc", where, about.started_utc) &&
         check.number(object, "elapsed_s", where, about.elapsed_s) &&
         check.text(object, "ended_by", where, about.ended_by) &&
         check.count(object, "cycles", where, about.cycles) &&
         check.count(object, "ok", where, about.ok) && check.count(object, "bad", where, about.bad);
}

// Called only when the document has "sources": operator[] on a const document needs the key to be
// present. An empty array is refused, since a merge always lists at least one run.
bool read_sources(Checker& check, const json& document, std::vector<RunDocument::Source>& out) {
  const json& sources = document["sources"];
  if (!sources.is_array() || sources.empty()) {
    return check.wrong("sources", "", "an array of the runs merged");
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string at = "sources[" + std::to_string(i) + "]";
    if (!sources[i].is_object()) return check.fail("\"" + at + "\" is not an object");
    RunDocument::Source& source = out.emplace_back();
    if (!check.text(sources[i], "file", at, source.file) ||
        !read_about(check, sources[i], at, source)) {
      return false;
    }
  }
  return true;
}

std::optional<RunDocument> read_document(const json& document, const std::string& name,
                                         Checker& check) {
  // The order matters. "program" is checked first, then the absence of "kind", which a comparison
  // document carries and a run's does not, then an integer schema equal to the one this build
  // writes.
  if (!document.is_object() || !document.contains("program") || document["program"] != kProgram) {
    check.fail("not a wipe_stress --json document: it has no \"program\": \"wipe_stress\"");
    return std::nullopt;
  }
  if (const auto kind = document.find("kind"); kind != document.end()) {
    check.fail(*kind == "comparison"
                   ? "a comparison of two runs, not a run's document"
                   : "a document of kind " + kind->dump() + ", not a run's document");
    return std::nullopt;
  }
  const auto schema = document.find("schema");
  if (schema == document.end() || !schema->is_number_integer()) {
    check.fail("no \"schema\" number");
    return std::nullopt;
  }
  if (*schema != kJsonSchemaVersion) {
    check.fail("its layout is schema " + schema->dump() +
               ", which this wipe_stress cannot read "
               "(it reads schema " +
               std::to_string(kJsonSchemaVersion) + ")");
    return std::nullopt;
  }
  RunDocument run;
  run.name = name;
  // Unknown keys are never looked at, so a document that has a "comparison" object added by
  // check_against_baseline reads as an ordinary run.
  if (!read_about(check, document, "", run) ||
      !check.count(document, "payload_failures", "", run.payload_failures) ||
      !check.count(document, "wipe_failures", "", run.wipe_failures) ||
      !read_failures(check, document, run.failures) ||
      !read_latency(check, document, run.latency) || !read_workers(check, document, run.workers)) {
    return std::nullopt;
  }
  // The second test catches a sum that wraps. With ok = 2^64−1, bad = 2 and cycles = 1, ok + bad
  // wraps to 1 and equals cycles, but ok > cycles still refuses it.
  if (run.ok + run.bad != run.cycles || run.ok > run.cycles) {
    check.fail("\"ok\" and \"bad\" do not add up to \"cycles\"");
    return std::nullopt;
  }
  if (document.contains("sources")) {
    if (!read_sources(check, document, run.sources)) return std::nullopt;
  } else {
    // A run's own document stands as its one source: its about-fields and its file name. Code that
    // tells a merge apart by sources.size() > 1 therefore sees one source here.
    run.sources.push_back({run, name});
  }
  return run;
}

// ---- Files.

#if defined(_WIN32)
// Names are UTF-8 (os::use_utf8_arguments); the wide path reaches them in any code page.
std::filesystem::path path_of(const std::string& name) {
  // The UTF-8 bytes go through u8string, so the path is converted from UTF-8 and not from the
  // active code page.
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
#else
std::filesystem::path path_of(const std::string& name) {
  return std::filesystem::path(name);
}
#endif

// Deleter for unique_ptr, so each return path in read_file closes the file.
struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Appends the whole file to `text` in 64 KiB reads. A file of exactly kLargestDocument bytes is
// accepted, while one byte more is refused as soon as it has been read. A short read ends the
// loop, and ferror then tells a read error apart from the end of the file. On failure, `why` names
// the path.
bool read_file(const std::string& path, std::string& text, std::string& why) {
#if defined(_WIN32)
  std::unique_ptr<std::FILE, CloseFile> file(_wfopen(path_of(path).c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file) {
    why = path + ": " + os::describe(os::last_runtime_error());
    return false;
  }
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    if (text.size() > kLargestDocument) {
      why = path + ": larger than any --json document (" + std::to_string(kLargestDocument >> 20) +
            " MiB)";
      return false;
    }
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    why = path + ": " + os::describe(os::last_runtime_error());
    return false;
  }
  return true;
}

// Writes `text` to the file the user named, which may not be one of the documents read: a
// results file written over its own input would lose the baseline it was made from.
std::string write_output(const std::string& path, const std::string& text,
                         const std::vector<std::string>& inputs) {
  // equivalent fails, through `error`, when the output does not exist yet, which is the common
  // case, and writing then goes ahead. Only an existing file that is one of the inputs is refused.
  for (const std::string& input : inputs) {
    std::error_code error;
    if (std::filesystem::equivalent(path_of(path), path_of(input), error)) {
      return "cannot write to '" + path + "': it is the document '" + input + "', which is read";
    }
  }
  if (!file_ops::write_results_file(path.c_str(), text)) {
    return "cannot write '" + path + "': " + os::describe(os::last_runtime_error());
  }
  return "";
}

// ---- Comparing.

std::string optional_or_mixed(const std::optional<std::string>& value) {
  return value ? *value : kMixed;
}

// {"-j", "8", "-s"} gives "-j 8 -s", with no space at either end.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Turns a run's fields into the strings shown and compared. system needs all of system, release
// and machine, or it is shown as mixed. An empty file_system string is unknown, while a null one
// is mixed. A missing host is mixed in a merge and unknown in a single run.
DocumentAbout about(const RunDocument& run, const CompareSettings& settings) {
  DocumentAbout a;
  a.file = run.name;
  a.version = optional_or_mixed(run.version);
  const RunAbout::Platform& p = run.platform;
  a.system =
      p.system && p.release && p.machine ? *p.system + " " + *p.release + " " + *p.machine : kMixed;
  a.file_system = p.file_system ? (p.file_system->empty() ? kUnknown : *p.file_system) : kMixed;
  a.host = p.host ? *p.host : (run.sources.size() > 1 ? kMixed : kUnknown);
  a.started_utc = run.started_utc;
  a.cycles = run.cycles;
  a.runs = run.sources.size();
  // A merge's runs were made alike when each one's options shape the same load, whatever
  // their results files were called.
  const std::size_t runs = std::max<std::size_t>(run.sources.size(), 1);
  for (std::size_t i = 0; i < runs; ++i) {
    const std::optional<std::vector<std::string>>& arguments =
        run.sources.size() > 1 ? run.sources[i].arguments : run.arguments;
    std::string load = kMixed;
    if (arguments) {
      // load_of maps a command line to the load it describes. When it is not set, or gives "", the
      // raw command line is shown after "as given:".
      load = settings.load_of ? settings.load_of(*arguments) : "";
      if (load.empty()) load = "as given: " + joined(*arguments);
    }
    // The first source whose load differs from the one before makes the whole side mixed.
    if (i > 0 && load != a.load) {
      a.load = kMixed;
      break;
    }
    a.load = load;
  }
  return a;
}

// Equal values raise no doubt, unless both are mixed, since neither side then has a single value.
// Unknown on either side raises none. An OLD of "ext4" against a NEW of "xfs" gives "another file
// system: OLD ext4, NEW xfs".
void doubt_if(std::vector<std::string>& doubts, const char* what, const std::string& old_value,
              const std::string& new_value) {
  if (old_value == new_value && old_value != kMixed) return;
  // A document that does not say (one written before the host was recorded) raises no doubt.
  if (old_value == kUnknown || new_value == kUnknown) return;
  doubts.push_back(std::string(what) + ": OLD " + old_value + ", NEW " + new_value);
}

// The counts in each bucket of the two histograms, bucket by bucket over both.
struct Aligned {
  std::vector<std::uint64_t> uppers, old_counts, new_counts;
};

// A two-pointer merge of the two bucket lists by upper edge, which relies on each list rising.
// OLD's {10:4, 20:1} and NEW's {20:2, 30:5} give uppers {10, 20, 30}, old {4, 1, 0} and new {0, 2,
// 5}.
Aligned align(const LatencyHistogram& old_h, const LatencyHistogram& new_h) {
  const std::vector<LatencyHistogram::Bucket> a = old_h.nonempty_buckets();
  const std::vector<LatencyHistogram::Bucket> b = new_h.nonempty_buckets();
  Aligned out;
  for (auto* counts : {&out.uppers, &out.old_counts, &out.new_counts}) {
    counts->reserve(a.size() + b.size());
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const std::uint64_t upper =
        j == b.size() || (i < a.size() && a[i].upper < b[j].upper) ? a[i].upper : b[j].upper;
    out.uppers.push_back(upper);
    out.old_counts.push_back(i < a.size() && a[i].upper == upper ? a[i++].count : 0);
    out.new_counts.push_back(j < b.size() && b[j].upper == upper ? b[j++].count : 0);
  }
  return out;
}

// Gives a two-sided p from the one-sided pair, capped at 1: p_greater 0.01 and p_less 0.99 give p
// = 0.02. direction is the sign of z and is +1 when NEW leans larger. `run` says whether the test
// joins Holm's family.
TestResult from(const char* test, double z, double p_greater, double p_less, bool run) {
  TestResult result;
  result.test = test;
  result.run = run;
  result.z = z;
  result.p = std::min(1.0, 2 * std::min(p_greater, p_less));
  result.direction = z > 0 ? 1 : (z < 0 ? -1 : 0);
  return result;
}

// Index 0 is p50 and index 2 is p99. judge_step and the tables use these positions.
constexpr double kPercentiles[] = {50, 90, 99, 99.9};

// When either side has no values, only the counts are set and whole.run stays false, which
// judge_step turns into "no data". Otherwise the step gets its four percentiles for each side, a
// rank test over the aligned buckets, and a tail test.
StepComparison compare_step(const RunDocument::Latency& old_l, const RunDocument::Latency& new_l) {
  StepComparison s;
  s.step = new_l.step;
  const LatencyHistogram& a = old_l.histogram;
  const LatencyHistogram& b = new_l.histogram;
  s.old_count = a.count();
  s.new_count = b.count();
  if (s.old_count == 0 || s.new_count == 0) return s;
  for (std::size_t i = 0; i < 4; ++i) {
    s.old_us[i] = microseconds(a.percentile(kPercentiles[i]));
    s.new_us[i] = microseconds(b.percentile(kPercentiles[i]));
  }
  const Aligned bins = align(a, b);
  const statistics::RankTest rank = statistics::mann_whitney(bins.old_counts, bins.new_counts);
  s.whole = from("Mann-Whitney U", rank.z, rank.p_greater, rank.p_less, true);
  // U counts the pairs in which NEW's value is larger, with a tie counted as half, so U over n1·n2
  // is the chance that a random NEW value exceeds a random OLD one: 0.5 means no shift and 1.0
  // means every NEW value is larger.
  s.superiority = rank.u / (static_cast<double>(s.old_count) * static_cast<double>(s.new_count));
  // The tail: values above the bucket that holds OLD's 99th percentile, in each.
  const std::uint64_t from_upper = LatencyHistogram::bucket_upper(a.percentile(99));
  s.tail_from_us = microseconds(from_upper);
  for (std::size_t i = 0; i < bins.uppers.size(); ++i) {
    if (bins.uppers[i] <= from_upper) continue;
    s.old_above += bins.old_counts[i];
    s.new_above += bins.new_counts[i];
  }
  const statistics::ProportionTest tail =
      statistics::proportions(s.old_above, s.old_count, s.new_above, s.new_count);
  // Two counts of 0 can show nothing, whatever the confidence: not a test of the family.
  s.tail = from(tail.exact ? "Fisher exact" : "two-proportion z", tail.z, tail.p_greater,
                tail.p_less, s.old_above + s.new_above != 0);
  return s;
}

// Builds one failure rate of OLD against NEW. When either total is 0, it returns with no test run
// and the verdict left at its default. Otherwise the verdict starts as kSame, and compare may
// change it once the Holm-adjusted p is known.
RateComparison compare_rate(const char* rate, std::uint64_t old_count, std::uint64_t old_total,
                            std::uint64_t new_count, std::uint64_t new_total) {
  RateComparison r;
  r.rate = rate;
  r.old_count = old_count;
  r.new_count = new_count;
  // A failure counted in a cycle that was not (one the run stopped in) still counts as one.
  r.old_total = std::max(old_total, old_count);
  r.new_total = std::max(new_total, new_count);
  if (r.old_total == 0 || r.new_total == 0) return r;
  const statistics::ProportionTest test =
      statistics::proportions(old_count, r.old_total, new_count, r.new_total);
  r.test = from(test.exact ? "Fisher exact" : "two-proportion z", test.z, test.p_greater,
                test.p_less, old_count + new_count != 0);
  r.verdict = Verdict::kSame;
  return r;
}

// A failure tied to a step is identified by its step, code and windows flag, and its message is
// not compared. One not tied to a step is identified by code, windows and message.
bool same_reason(const RunDocument::Failure& a, const RunDocument::Failure& b) {
  return a.step == b.step && a.code == b.code && a.windows == b.windows &&
         (a.step || a.message == b.message);
}

// 0.25 gives "0.250", 0.0004 gives "4.0e-04", and anything below 1e-16 is shown as "<1e-16".
std::string p_text(double p) {
  if (p < 1e-16) return "<1e-16";
  return format(p < 0.001 ? "%.1e" : "%.3f", p);
}

// A ratio of 1.23 gives "+23%", 0.9 gives "-10%", and an infinite ratio (OLD was 0) gives "from
// 0".
std::string change_text(double ratio) {
  if (std::isinf(ratio)) return "from 0";
  return format("%+.0f%%", (ratio - 1) * 100);
}

// 0 against 0 counts as no change (1.0). Only a rise from 0 is infinite.
double ratio_of(double old_value, double new_value) {
  if (old_value == 0) return new_value == 0 ? 1.0 : std::numeric_limits<double>::infinity();
  return new_value / old_value;
}

// The p50 ratio is judged with the whole-distribution test and the p99 ratio with the tail test.
// Each must pass the size limit and its own Holm-adjusted test in the same direction. With
// max_slowdown 5 and confidence 99, a p50 ratio of 1.10 with whole p_holm 0.001 leaning NEW gives
// slower: "p50 +10%, Mann-Whitney U p=0.001". The faster limit is 1/limit, about 0.952 here.
void judge_step(StepComparison& s, double alpha, double limit) {
  if (!s.whole.run) {
    s.verdict = Verdict::kNoData;
    return;
  }
  const double p50 = ratio_of(s.old_us[0], s.new_us[0]);
  const double p99 = ratio_of(s.old_us[2], s.new_us[2]);
  const auto significant = [alpha](const TestResult& t, int direction) {
    return t.run && t.direction == direction && t.p_holm <= alpha;
  };
  std::string slower, faster;
  const auto note = [](std::string& text, const char* what, double ratio, const TestResult& t) {
    text += (text.empty() ? "" : "; ") + std::string(what) + " " + change_text(ratio) + ", " +
            t.test + " p=" + p_text(t.p_holm);
  };
  if (p50 > limit && significant(s.whole, 1)) note(slower, "p50", p50, s.whole);
  if (p99 > limit && significant(s.tail, 1)) note(slower, "p99", p99, s.tail);
  if (p50 < 1 / limit && significant(s.whole, -1)) note(faster, "p50", p50, s.whole);
  if (p99 < 1 / limit && significant(s.tail, -1)) note(faster, "p99", p99, s.tail);
  // A step whose median got faster while its tail got slower is slower: that is what gates.
  if (!slower.empty()) {
    s.verdict = Verdict::kSlower;
    s.why = slower;
  } else if (!faster.empty()) {
    s.verdict = Verdict::kFaster;
    s.why = faster;
  } else {
    s.verdict = Verdict::kSame;
  }
}

}  // namespace

// ---- The statistics.

namespace statistics {

// The upper tail of the standard normal, P(Z > z), from erfc: z = 1.96 gives about 0.025.
double normal_upper(double z) {
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

// Walks the bins in rising order. A second-sample value in bin i is above every first-sample value
// in earlier bins (n1 so far) and tied with half of bin i's. First {2, 0} and second {0, 3} give U
// = 3·2 = 6 = n1·n2, so every second value is larger. The p values use a continuity correction of
// 0.5. z and p stay at their defaults when a side is empty.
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
  // When all values share one bin, the tie term equals n + 1 and the variance is 0. The check that
  // follows then returns with no z.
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

// The log of the binomial coefficient, from lgamma, so that large counts do not overflow the way
// factorials would.
long double log_choose(long double n, long double k) {
  return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
}

}  // namespace

// Compares x1 of n1 against x2 of n2, where z > 0 means NEW's share is larger. With no totals, a
// count above its total, or a pooled count of none or all, the default result comes back. The
// normal approximation is used only when every expected cell count is at least 5. With 1 of 1000
// against 4 of 1000, the smallest expected count is 2.5, so Fisher's exact test is used instead.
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
  if (smallest_expected >= 5) {
    result.p_greater = normal_upper(result.z);
    result.p_less = normal_upper(-result.z);
    return result;
  }
  // Fisher's exact test: given the margins, x2 follows the hypergeometric distribution.
  result.exact = true;
  // The range of x2 that the margins allow: NEW must take at least what does not fit among OLD's
  // n1 values, and at most the smaller of k and n2.
  const long double low = std::max<long double>(0, m2 - (n - k));
  const long double high = std::min(k, m2);
  const long double all = log_choose(n, m2);
  long double greater = 0, less = 0;
  for (long double i = low; i <= high; ++i) {
    // The hypergeometric probability that i of the k counted values fall in NEW's n2. Both tails
    // include the observed i, which is why each is capped at 1.
    const long double p = std::exp(log_choose(k, i) + log_choose(n - k, m2 - i) - all);
    if (i >= b) greater += p;
    if (i <= b) less += p;
  }
  result.p_greater = static_cast<double>(std::min<long double>(1, greater));
  result.p_less = static_cast<double>(std::min<long double>(1, less));
  return result;
}

// Holm's step-down adjustment. Ranked by p, the r-th smallest of m values is multiplied by m − r +
// 1, capped at 1 and never less than the adjusted value before it. p = {0.01, 0.04, 0.03} gives
// {0.03, 0.06, 0.06}. The stable sort keeps equal p values in input order, and an empty input
// gives an empty result.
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

// A linear search that gives the first entry with this step, or nullptr.
const RunDocument::Latency* RunDocument::step(std::string_view label) const {
  for (const Latency& entry : latency) {
    if (entry.step == label) return &entry;
  }
  return nullptr;
}

// Parses `text` as JSON and then checks it as a run document. `name` begins every problem message,
// and `why` is set only when no document comes back.
std::optional<RunDocument> parse_run_document(std::string_view text, const std::string& name,
                                              std::string& why) {
  Checker check(name);
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string what = error.what();
    if (const std::size_t tag = what.find("] "); tag != std::string::npos) what.erase(0, tag + 2);
    why = name + ": not JSON: " + what;
    return std::nullopt;
  }
  std::optional<RunDocument> run = read_document(document, name, check);
  if (!run) why = check.why();
  return run;
}

// The path itself becomes the name in messages, such as "old.json: no \"cycles\"".
std::optional<RunDocument> read_run_document(const std::string& path, std::string& why) {
  std::string text;
  if (!read_file(path, text, why)) return std::nullopt;
  return parse_run_document(text, path, why);
}

// kNoData and any value not listed read as "no data".
const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSame:
      return "same";
    case Verdict::kSlower:
      return "slower";
    case Verdict::kFaster:
      return "faster";
    case Verdict::kWorse:
      return "worse";
    case Verdict::kBetter:
      return "better";
    case Verdict::kNoData:
      break;
  }
  return "no data";
}

// Only a slower step or a worse rate counts. Faster, better, "no data" and doubts never make a
// comparison worse.
bool Comparison::worse() const {
  return std::any_of(steps.begin(), steps.end(),
                     [](const StepComparison& s) { return s.verdict == Verdict::kSlower; }) ||
         std::any_of(rates.begin(), rates.end(),
                     [](const RateComparison& r) { return r.verdict == Verdict::kWorse; });
}

// Order matters here. Every test must have run and joined the family before Holm's adjustment, and
// verdicts read p_holm, so judging comes last. The three rates all use the side's cycles as their
// total.
Comparison compare(const RunDocument& old_run, const RunDocument& new_run,
                   const CompareSettings& settings) {
  Comparison c;
  c.old_run = about(old_run, settings);
  c.new_run = about(new_run, settings);
  c.max_slowdown = settings.max_slowdown;
  c.confidence = settings.confidence;
  doubt_if(c.doubts, "other options", c.old_run.load, c.new_run.load);
  doubt_if(c.doubts, "another file system", c.old_run.file_system, c.new_run.file_system);
  doubt_if(c.doubts, "another machine", c.old_run.host, c.new_run.host);
  doubt_if(c.doubts, "another system", c.old_run.system, c.new_run.system);

  // Steps are compared in NEW's order, and only those OLD timed too. A step that only one side has
  // is left out.
  for (const RunDocument::Latency& entry : new_run.latency) {
    if (const RunDocument::Latency* old_entry = old_run.step(entry.step)) {
      c.steps.push_back(compare_step(*old_entry, entry));
    }
  }
  c.rates.push_back(
      compare_rate("bad cycles", old_run.bad, old_run.cycles, new_run.bad, new_run.cycles));
  c.rates.push_back(compare_rate("payload failures", old_run.payload_failures, old_run.cycles,
                                 new_run.payload_failures, new_run.cycles));
  c.rates.push_back(compare_rate("wipe failures", old_run.wipe_failures, old_run.cycles,
                                 new_run.wipe_failures, new_run.cycles));

  // Holm's method over every test that was run, so that the confidence holds for the whole.
  std::vector<TestResult*> family;
  // Tests that were not run are left out of the family, so they do not inflate m for the others.
  for (StepComparison& s : c.steps) {
    for (TestResult* t : {&s.whole, &s.tail}) {
      if (t->run) family.push_back(t);
    }
  }
  for (RateComparison& r : c.rates) {
    if (r.test.run) family.push_back(&r.test);
  }
  std::vector<double> p;
  for (const TestResult* t : family) p.push_back(t->p);
  const std::vector<double> adjusted = statistics::holm(p);
  for (std::size_t i = 0; i < family.size(); ++i) family[i]->p_holm = adjusted[i];
  c.tests = family.size();

  // Confidence 99 gives alpha 0.01, and max_slowdown 5 gives a limit of 1.05.
  const double alpha = 1 - settings.confidence / 100;
  const double limit = 1 + settings.max_slowdown / 100;
  for (StepComparison& s : c.steps) judge_step(s, alpha, limit);
  for (RateComparison& r : c.rates) {
    // A rate whose z is exactly 0 keeps kSame even if its p passes.
    if (r.test.run && r.test.p_holm <= alpha && r.test.direction != 0) {
      r.verdict = r.test.direction > 0 ? Verdict::kWorse : Verdict::kBetter;
    }
  }

  // Every failure of NEW whose reason OLD never had, as same_reason decides, is listed with NEW's
  // count, whatever the rate tests said.
  for (const RunDocument::Failure& failure : new_run.failures) {
    const bool known = std::any_of(
        old_run.failures.begin(), old_run.failures.end(),
        [&failure](const RunDocument::Failure& other) { return same_reason(failure, other); });
    if (!known) c.new_failures.push_back(failure);
  }
  return c;
}

namespace {

std::string reason_text(const RunDocument::Failure& failure) {
  // The message, followed by the name in parentheses when the document gave one.
  return failure.name ? failure.message + " (" + *failure.name + ")" : failure.message;
}

// 3 failures in 2000 cycles give "3 of 2000 (0.15%)". A total of 0 shows 0%, with no division.
std::string rate_text(std::uint64_t count, std::uint64_t total) {
  return format("%" PRIu64 " of %" PRIu64 " (%.3g%%)", count, total,
                total == 0 ? 0.0 : 100.0 * static_cast<double>(count) / static_cast<double>(total));
}

// Two lines per side: the file, version, system, host, file system and start time, then the cycle
// count (noting a merge) and the options.
void describe(std::string& text, const char* label, const DocumentAbout& a) {
  text += format("%-4s %s: wipe_stress %s, %s, host %s, %s, started %s\n", label, a.file.c_str(),
                 a.version.c_str(), a.system.c_str(), a.host.c_str(), a.file_system.c_str(),
                 a.started_utc.c_str());
  text += format("     %" PRIu64 " cycles%s; options %s\n", a.cycles,
                 a.runs > 1 ? format(" in %zu runs merged", a.runs).c_str() : "", a.load.c_str());
}

// `words` after `first`, wrapped to lines of at most `width` columns, each line after the first
// starting with `indent`.
std::string wrapped(const std::string& first, const std::string& words, std::size_t width,
                    const std::string& indent) {
  // Words are split on single spaces and empty words are skipped, so runs of spaces collapse. A
  // line is broken only once it holds more than the indent, so a word longer than `width` stays
  // whole on its own line. No space follows `first` or `indent` themselves.
  std::string text;
  std::string line = first;
  std::size_t start = 0;
  while (start < words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      text += line + "\n";
      line = indent;
    }
    line += (line.empty() || line == first || line == indent ? "" : " ") + word;
  }
  return text + line + "\n";
}

// The steps with `verdict` first, then the rates, joined by ", " in the comparison's order.
std::string names_with(const Comparison& c, Verdict verdict) {
  std::string names;
  for (const StepComparison& s : c.steps) {
    if (s.verdict == verdict) names += (names.empty() ? "" : ", ") + s.step;
  }
  for (const RateComparison& r : c.rates) {
    if (r.verdict == verdict) names += (names.empty() ? "" : ", ") + r.rate;
  }
  return names;
}

json about_json(const DocumentAbout& a) {
  return {{"file", a.file},
          {"version", a.version},
          {"system", a.system},
          {"host", a.host},
          {"file_system", a.file_system},
          {"started_utc", a.started_utc},
          {"cycles", a.cycles},
          {"runs", a.runs},
          {"options", a.load}};
}

// An infinite ratio (a rise from 0) becomes null, since JSON has no infinity.
json number_or_null(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

// A test that was not run is null. "leans" says which way z points, whatever p is.
json test_json(const TestResult& t) {
  if (!t.run) return nullptr;
  return {
      {"test", t.test},
      {"z", t.z},
      {"p", t.p},
      {"p_holm", t.p_holm},
      {"leans", t.direction > 0 ? "new larger" : (t.direction < 0 ? "new smaller" : "neither")}};
}

json failure_json(const RunDocument::Failure& f) {
  return {{"step", f.step ? json(*f.step) : json(nullptr)}, {"message", f.message},
          {"code", f.code ? json(*f.code) : json(nullptr)}, {"windows", f.windows},
          {"name", f.name ? json(*f.name) : json(nullptr)}, {"count", f.count}};
}

// Builds the comparison document. For each step the percentiles are null on an empty side. "ratio"
// appears only when the whole test ran. The tail object, with its threshold and counts above, is
// written whenever the whole test ran, with "test": null when the tail had no value above on
// either side. The verdict lists come in the same order as the text's verdict line, and
// "regressed" is worse().
json comparison_object(const Comparison& c) {
  json steps = json::array();
  for (const StepComparison& s : c.steps) {
    const auto figures = [](std::uint64_t count, const std::array<double, 4>& us) {
      return json{{"count", count},
                  {"p50_us", count ? json(us[0]) : json(nullptr)},
                  {"p90_us", count ? json(us[1]) : json(nullptr)},
                  {"p99_us", count ? json(us[2]) : json(nullptr)},
                  {"p99_9_us", count ? json(us[3]) : json(nullptr)}};
    };
    json ratio = nullptr;
    if (s.whole.run) {
      ratio = {{"p50", number_or_null(ratio_of(s.old_us[0], s.new_us[0]))},
               {"p90", number_or_null(ratio_of(s.old_us[1], s.new_us[1]))},
               {"p99", number_or_null(ratio_of(s.old_us[2], s.new_us[2]))},
               {"p99_9", number_or_null(ratio_of(s.old_us[3], s.new_us[3]))}};
    }
    json whole = test_json(s.whole);
    if (s.whole.run) whole["superiority"] = s.superiority;
    json tail = test_json(s.tail);
    if (s.whole.run) {
      if (tail.is_null()) tail = {{"test", nullptr}};
      tail["from_us"] = s.tail_from_us;
      tail["old_above"] = s.old_above;
      tail["new_above"] = s.new_above;
    }
    steps.push_back({{"step", s.step},
                     {"verdict", verdict_name(s.verdict)},
                     {"why", s.why},
                     {"old", figures(s.old_count, s.old_us)},
                     {"new", figures(s.new_count, s.new_us)},
                     {"ratio", ratio},
                     {"whole", whole},
                     {"tail", tail}});
  }
  json rates = json::array();
  for (const RateComparison& r : c.rates) {
    rates.push_back({{"rate", r.rate},
                     {"verdict", verdict_name(r.verdict)},
                     {"old", {{"count", r.old_count}, {"of", r.old_total}}},
                     {"new", {{"count", r.new_count}, {"of", r.new_total}}},
                     {"test", test_json(r.test)}});
  }
  json new_failures = json::array();
  for (const RunDocument::Failure& f : c.new_failures) new_failures.push_back(failure_json(f));
  const auto listed = [&c](Verdict verdict) {
    json names = json::array();
    for (const StepComparison& s : c.steps) {
      if (s.verdict == verdict) names.push_back(s.step);
    }
    for (const RateComparison& r : c.rates) {
      if (r.verdict == verdict) names.push_back(r.rate);
    }
    return names;
  };
  return {{"schema", kComparisonSchemaVersion},
          {"program", kProgram},
          {"kind", "comparison"},
          {"old", about_json(c.old_run)},
          {"new", about_json(c.new_run)},
          {"doubts", c.doubts},
          {"max_slowdown_pct", c.max_slowdown},
          {"confidence_pct", c.confidence},
          {"tests", c.tests},
          {"steps", steps},
          {"rates", rates},
          {"new_failures", new_failures},
          {"slower", listed(Verdict::kSlower)},
          {"worse", listed(Verdict::kWorse)},
          {"faster", listed(Verdict::kFaster)},
          {"better", listed(Verdict::kBetter)},
          {"regressed", c.worse()}};
}

// Indented by 2, with non-ASCII text kept as it is, and any invalid UTF-8 in a name replaced
// instead of throwing while dumping.
std::string dumped(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

// The text report. It gives both sides, the doubts, and a warning below kFewCycles. Each step has
// three rows: OLD with its verdict, NEW with the adjusted p values, and NEW/OLD ratios when
// tested. Then come the failure rates and the new failure reasons. A verdict line and each step's
// reason follow, and a paragraph on the method closes the report.
std::string format_comparison(const Comparison& c) {
  std::string text = "wipe_stress: comparison\n";
  describe(text, "old", c.old_run);
  describe(text, "new", c.new_run);
  if (!c.doubts.empty()) {
    text += wrapped("",
                    "doubtful: the runs differ in more than the change under test; the tests "
                    "tell whether the figures differ, not why:",
                    kWidth, "  ");
    for (const std::string& doubt : c.doubts) text += wrapped("  ", doubt, kWidth, "    ");
  }
  // Judged by the smaller side: 1500 cycles against 100000 still gives the warning.
  if (std::min(c.old_run.cycles, c.new_run.cycles) < kFewCycles) {
    text += wrapped("",
                    format("few cycles: with under %" PRIu64
                           " a side only a large change of the median stands out from chance, "
                           "and the tail rests on a few values",
                           kFewCycles),
                    kWidth, "  ");
  }

  text += format("%-15s %-7s %9s %10s %10s %10s %10s  %s\n", "latency (us)", "", "count", "p50",
                 "p90", "p99", "p99.9", "verdict");
  for (const StepComparison& s : c.steps) {
    const auto row = [&text](const char* step, const char* side, std::uint64_t count,
                             const std::array<double, 4>& us, const std::string& tail) {
      if (count == 0) {
        text += format("%-15s %-7s %9" PRIu64 " %10s %10s %10s %10s  %s\n", step, side, count, "-",
                       "-", "-", "-", tail.c_str());
      } else {
        text += format("%-15s %-7s %9" PRIu64 " %10.1f %10.1f %10.1f %10.1f  %s\n", step, side,
                       count, us[0], us[1], us[2], us[3], tail.c_str());
      }
    };
    row(s.step.c_str(), "old", s.old_count, s.old_us, verdict_name(s.verdict));
    std::string evidence;
    if (s.whole.run) {
      evidence = "whole p=" + p_text(s.whole.p_holm) +
                 (s.tail.run ? ", tail p=" + p_text(s.tail.p_holm) : std::string(", tail -"));
    }
    row("", "new", s.new_count, s.new_us, evidence);
    if (s.whole.run) {
      std::string ratios;
      for (std::size_t i = 0; i < 4; ++i) {
        const double r = ratio_of(s.old_us[i], s.new_us[i]);
        // A ratio from 0 is shown as "-", not as inf.
        ratios += std::isinf(r) ? format(" %10s", "-") : format(" %10.2f", r);
      }
      text += format("%-15s %-7s %9s%s\n", "", "new/old", "", ratios.c_str());
    }
  }

  text += format("%-23s %-28s %-28s %s\n", "failures", "old", "new", "verdict");
  for (const RateComparison& r : c.rates) {
    std::string verdict = verdict_name(r.verdict);
    if (r.test.run)
      verdict += " (" + std::string(r.test.test) + " p=" + p_text(r.test.p_holm) + ")";
    text += format("%-23s %-28s %-28s %s\n", r.rate.c_str(),
                   rate_text(r.old_count, r.old_total).c_str(),
                   rate_text(r.new_count, r.new_total).c_str(), verdict.c_str());
  }
  if (!c.new_failures.empty()) {
    text += "failures NEW has and OLD has not:\n";
    for (const RunDocument::Failure& f : c.new_failures) {
      // A failure tied to no step is listed under "any".
      text += format("  %-15s %-50s %10" PRIu64 "\n", f.step ? f.step->c_str() : "any",
                     reason_text(f).c_str(), f.count);
    }
  }

  const std::string slower = names_with(c, Verdict::kSlower);
  const std::string worse = names_with(c, Verdict::kWorse);
  const std::string faster = names_with(c, Verdict::kFaster);
  const std::string better = names_with(c, Verdict::kBetter);
  std::string verdict;
  // Always in this order, matching the JSON lists: slower, worse, faster, better.
  for (const auto& [what, names] : {std::pair{"slower", &slower}, std::pair{"worse", &worse},
                                    std::pair{"faster", &faster}, std::pair{"better", &better}}) {
    if (!names->empty())
      verdict += (verdict.empty() ? "" : "; ") + std::string(what) + ": " + *names;
  }
  text +=
      "verdict: " + (verdict.empty() ? std::string("same: nothing is slower or worse") : verdict) +
      "\n";
  for (const StepComparison& s : c.steps) {
    if (!s.why.empty()) text += wrapped("  ", s.step + ": " + s.why, kWidth, "    ");
  }
  text += wrapped(
      "",
      format("tests: Mann-Whitney U on each step's whole distribution, and for its tail the "
             "share of values above OLD's p99 (two-proportion z, or Fisher exact when few); "
             "the same for the rates; %zu tests at %g%% confidence for them all (Holm's "
             "method); a latency counts as changed only when its p50 or p99 moved by more "
             "than %g%%. The tests take cycles as independent: runs on a busy machine differ "
             "for reasons of their own, so compare runs made the same way on the same quiet "
             "machine.",
             c.tests, c.confidence, c.max_slowdown),
      kWidth, "  ");
  return text;
}

std::string comparison_json(const Comparison& c) {
  return dumped(comparison_object(c));
}

// Parses the document this run has just written, compares it as NEW against `baseline` as OLD, and
// adds the comparison under "comparison" in `run_document`, which is replaced in place. It returns
// the text report and whether the comparison is worse.
BaselineCheck check_against_baseline(const RunDocument& baseline, std::string& run_document,
                                     const CompareSettings& settings) {
  std::string why;
  const std::optional<RunDocument> this_run = parse_run_document(run_document, "this run", why);
  // json_report wrote it a moment ago: it cannot fail to read, short of memory.
  if (!this_run) throw std::runtime_error(why);
  const Comparison comparison = compare(baseline, *this_run, settings);
  // Parsed again as ordered JSON, so the run's fields keep their order and "comparison" is added
  // at the end.
  json document = json::parse(run_document);
  json object = comparison_object(comparison);
  object.erase("program");
  document["comparison"] = std::move(object);
  run_document = dumped(document);
  return {format_comparison(comparison), comparison.worse()};
}

// ---- Merging.

namespace {

// Each field that all the runs share, or null where they differ.
template <typename T>
json common(const std::vector<RunDocument>& runs, T RunAbout::*field) {
  // T is an optional field of RunAbout. This needs at least one run, which merge_files ensures.
  // Null comes back when any run differs from the first or when the first has no value.
  const T& first = runs.front().*field;
  for (const RunDocument& run : runs) {
    if (!(run.*field == first)) return nullptr;
  }
  if (!first) return nullptr;
  return json(*first);
}

json common_platform(const std::vector<RunDocument>& runs,
                     std::optional<std::string> RunAbout::Platform::*field) {
  // The same rule for one platform field: one value for all runs, or null.
  const std::optional<std::string>& first = runs.front().platform.*field;
  for (const RunDocument& run : runs) {
    if (run.platform.*field != first) return nullptr;
  }
  return first ? json(*first) : json(nullptr);
}

// Writes one source's platform. host is written even when null, so every source of a merge says
// it.
json platform_json(const RunAbout::Platform& p) {
  const auto value = [](const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
  };
  return {{"system", value(p.system)},
          {"release", value(p.release)},
          {"machine", value(p.machine)},
          {"file_system", value(p.file_system)},
          {"host", value(p.host)}};
}

// Failures sort in the order of a cycle's steps: create, payload write, wipe, re-create. Another
// named step comes after those, and one tied to no step comes last.
int step_order(const std::optional<std::string>& step) {
  static constexpr const char* kOrder[] = {"create", "payload write", "wipe", "re-create"};
  if (!step) return 99;
  for (int i = 0; i < 4; ++i) {
    if (*step == kOrder[i]) return i;
  }
  return 98;
}

}  // namespace

// Sums the runs into one document of the run schema. Counts and elapsed times are added, and the
// earliest start is the smallest started_utc string. Failures are merged by same_reason with their
// counts added, histograms are merged per step in the order first seen, and never_free is summed
// from the runs that give it. Sources are flattened into one list, and workers are renumbered from
// 1 across all runs. A field the runs do not share is written as null.
std::string merged_document(const std::vector<RunDocument>& runs) {
  RunDocument total;
  std::vector<RunDocument::Failure> failures;
  std::vector<std::pair<std::string, std::unique_ptr<LatencyHistogram>>> latency;
  std::map<std::string, std::uint64_t> never_free;
  json workers = json::array();
  json sources = json::array();
  std::string started;
  double elapsed = 0;
  std::size_t source_number = 0;
  for (const RunDocument& run : runs) {
    total.cycles += run.cycles;
    total.ok += run.ok;
    total.bad += run.bad;
    total.payload_failures += run.payload_failures;
    total.wipe_failures += run.wipe_failures;
    elapsed += run.elapsed_s;
    if (started.empty() || run.started_utc < started) started = run.started_utc;
    for (const RunDocument::Failure& failure : run.failures) {
      const auto same = std::find_if(
          failures.begin(), failures.end(),
          [&failure](const RunDocument::Failure& other) { return same_reason(failure, other); });
      if (same == failures.end()) {
        failures.push_back(failure);
      } else {
        same->count += failure.count;
      }
    }
    for (const RunDocument::Latency& entry : run.latency) {
      auto found = std::find_if(latency.begin(), latency.end(),
                                [&entry](const auto& l) { return l.first == entry.step; });
      if (found == latency.end()) {
        latency.emplace_back(entry.step, std::make_unique<LatencyHistogram>());
        found = latency.end() - 1;
        // make_unique succeeded, but the histogram's own storage did not, and a merge without it
        // cannot go on.
        if (!found->second->allocated()) throw std::bad_alloc();
      }
      found->second->merge(entry.histogram);
      if (entry.never_free) never_free[entry.step] += *entry.never_free;
    }
    // A merged document's own sources stand for it: a merge of merges lists every run once.
    const std::size_t first_source = source_number;
    // source_number runs across all the documents, so each source's 1-based place in the merged
    // list is first_source plus its place in its own document.
    for (const RunDocument::Source& source : run.sources) {
      ++source_number;
      sources.push_back({{"file", source.file},
                         {"version", source.version ? json(*source.version) : json(nullptr)},
                         {"arguments", source.arguments ? json(*source.arguments) : json(nullptr)},
                         {"platform", platform_json(source.platform)},
                         {"started_utc", source.started_utc},
                         {"elapsed_s", source.elapsed_s},
                         {"ended_by", source.ended_by},
                         {"cycles", source.cycles},
                         {"ok", source.ok},
                         {"bad", source.bad}});
    }
    for (const RunDocument::Worker& worker : run.workers) {
      workers.push_back({{"worker", workers.size() + 1},
                         {"cycles", worker.cycles},
                         {"ok", worker.ok},
                         {"bad", worker.bad},
                         {"source", first_source + std::min(worker.source, run.sources.size())}});
    }
  }
  // Stable, so among failures of one step with equal counts the order first seen is kept, and the
  // larger counts come first.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const RunDocument::Failure& a, const RunDocument::Failure& b) {
                     const int x = step_order(a.step), y = step_order(b.step);
                     if (x != y) return x < y;
                     return a.count > b.count;
                   });
  json failure_list = json::array();
  for (const RunDocument::Failure& f : failures) failure_list.push_back(failure_json(f));
  json steps = json::object();
  for (const auto& [step, histogram] : latency) {
    json entry = latency_json(*histogram);
    if (const auto found = never_free.find(step); found != never_free.end()) {
      entry["never_free"] = found->second;
    }
    steps[step] = std::move(entry);
  }
  const json document = {
      {"schema", kJsonSchemaVersion},
      {"program", kProgram},
      {"version", common(runs, &RunDocument::version)},
      {"arguments", common(runs, &RunDocument::arguments)},
      {"platform",
       {{"system", common_platform(runs, &RunAbout::Platform::system)},
        {"release", common_platform(runs, &RunAbout::Platform::release)},
        {"machine", common_platform(runs, &RunAbout::Platform::machine)},
        {"file_system", common_platform(runs, &RunAbout::Platform::file_system)},
        {"host", common_platform(runs, &RunAbout::Platform::host)}}},
      {"started_utc", started},
      {"elapsed_s", elapsed},
      {"ended_by", "merged"},
      {"cycles", total.cycles},
      {"ok", total.ok},
      {"bad", total.bad},
      {"payload_failures", total.payload_failures},
      {"wipe_failures", total.wipe_failures},
      {"failures", failure_list},
      {"latency", steps},
      {"workers", workers},
      {"sources", sources},
  };
  return dumped(document);
}

// ---- The modes.

namespace {

// Appends the problem, leaving earlier ones in place, and sets status 2. Every document is read
// before any caller gives up, so each bad file is reported in one go.
std::optional<RunDocument> read_for_mode(const std::string& path, ModeResult& result) {
  std::string why;
  std::optional<RunDocument> run = read_run_document(path, why);
  if (!run) {
    result.errors += std::string(kProgram) + ": " + why + "\n";
    result.status = 2;
  }
  return run;
}

}  // namespace

// Exit status 0 when nothing is slower or worse, 1 when something is, and 2 when a document cannot
// be read or the JSON cannot be written. The JSON is written before the text is made, so a failed
// write leaves no report.
ModeResult compare_files(const std::string& old_path, const std::string& new_path,
                         const std::string& json_path, const CompareSettings& settings) {
  ModeResult result;
  const std::optional<RunDocument> old_run = read_for_mode(old_path, result);
  const std::optional<RunDocument> new_run = read_for_mode(new_path, result);
  if (!old_run || !new_run) return result;
  const Comparison comparison = compare(*old_run, *new_run, settings);
  if (!json_path.empty()) {
    const std::string problem =
        write_output(json_path, comparison_json(comparison), {old_path, new_path});
    if (!problem.empty()) {
      result.errors = std::string(kProgram) + ": " + problem + "\n";
      result.status = 2;
      return result;
    }
  }
  result.out = format_comparison(comparison);
  result.status = comparison.worse() ? 1 : 0;
  return result;
}

ModeResult merge_files(const std::vector<std::string>& paths, const std::string& json_path) {
  ModeResult result;
  std::vector<RunDocument> runs;
  for (const std::string& path : paths) {
    if (std::optional<RunDocument> run = read_for_mode(path, result))
      runs.push_back(std::move(*run));
  }
  // An empty `paths` gives status 0 and no output.
  if (result.status != 0 || runs.empty()) return result;
  // Counts that do not fit a 64-bit number cannot be added.
  std::uint64_t cycles = 0, failures = 0;
  for (const RunDocument& run : runs) {
    // payload and wipe failures share one sum, so together they must fit in 64 bits. ok and bad
    // never exceed cycles, as read_document checks, so they fit whenever cycles does.
    if (!add_to(cycles, run.cycles) || !add_to(failures, run.payload_failures) ||
        !add_to(failures, run.wipe_failures)) {
      result.errors = std::string(kProgram) + ": the documents' counts add up to more than " +
                      std::to_string(std::numeric_limits<std::uint64_t>::max()) + "\n";
      result.status = 2;
      return result;
    }
  }
  const std::string document = merged_document(runs);
  // With no output path, the merged document becomes the standard output.
  if (json_path.empty()) {
    result.out = document;
    return result;
  }
  const std::string problem = write_output(json_path, document, paths);
  if (!problem.empty()) {
    result.errors = std::string(kProgram) + ": " + problem + "\n";
    result.status = 2;
  }
  return result;
}
