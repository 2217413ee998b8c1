/*
 * Runs the modes that read documents instead of running. compare_files and merge_files read each
 * named document through read_for_mode, which adds any refusal to the result's errors under the
 * program's name and sets kRefusedStatus. They then compare or merge, and either write the JSON to
 * the named file through write_output or leave the text in `out`. check_against_baseline reads
 * back the run's own document, compares it with the baseline and rewrites it with the comparison
 * nested under "comparison".
 */
#include "compare/modes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "compare/merge.h"
#include "compare/render.h"
#include "loop/defaults.h"
#include "platform/document_file.h"
#include "platform/file_ops.h"
#include "platform/os.h"

namespace {

// Keys in the order written, which reads better than sorted.
using json = nlohmann::ordered_json;

constexpr const char* kProgram = kProgramName;

// Writes `text` to the file the user named, which may not be one of the documents read: a
// results file written over its own input would lose the baseline it was made from.
std::string write_output(const std::string& path, const std::string& text,
                         const std::vector<std::string>& inputs) {
  // Every document read is checked before anything is written, so a refused path leaves its file
  // as it was; an empty return means the write succeeded.
  for (const std::string& input : inputs) {
    if (document_file::same_file(path, input)) {
      return "cannot write to '" + path + "': it is the document '" + input + "', which is read";
    }
  }
  if (!file_ops::write_results_file(path.c_str(), text)) {
    return "cannot write '" + path + "': " + os::describe(os::last_runtime_error());
  }
  return "";
}

}  // namespace

BaselineCheck check_against_baseline(const RunDocument& baseline, std::string& run_document,
                                     const CompareSettings& settings) {
  std::string why;
  const std::optional<RunDocument> this_run = parse_run_document(run_document, "this run", why);
  // json_report wrote it a moment ago: it cannot fail to read, short of memory.
  if (!this_run) throw std::runtime_error(why);
  const Comparison comparison = compare(baseline, *this_run, settings);
  // The run's text is parsed again as ordered_json so its keys keep the order json_report wrote.
  // The comparison is nested without its own "program" key, and the dump replaces invalid UTF-8
  // rather than throwing.
  json document = json::parse(run_document);
  json object = json::parse(comparison_json(comparison));
  object.erase("program");
  document["comparison"] = std::move(object);
  run_document = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  return {format_comparison(comparison), comparison.worse()};
}

namespace {

// Errors are appended, not assigned, so when both documents of a compare, or several of a merge,
// are refused, every reason is reported in one invocation.
std::optional<RunDocument> read_for_mode(const std::string& path, ModeResult& result) {
  std::string why;
  std::optional<RunDocument> run = read_run_document(path, why);
  if (!run) {
    result.errors += std::string(kProgram) + ": " + why + "\n";
    result.status = kRefusedStatus;
  }
  return run;
}

}  // namespace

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
      // Both reads succeeded, so `errors` is still empty and assigning it drops nothing.
      result.errors = std::string(kProgram) + ": " + problem + "\n";
      result.status = kRefusedStatus;
      return result;
    }
  }
  result.out = format_comparison(comparison);
  // Exit status 1 when anything is slower or worse: the same worse() that the JSON writes as
  // "regressed".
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
  // With no paths at all nothing is read, and the result is status 0 with no output.
  if (result.status != 0 || runs.empty()) return result;
  std::string why;
  const std::optional<std::string> document = merged_document(runs, why);
  if (!document) {
    result.errors = std::string(kProgram) + ": " + why + "\n";
    result.status = kRefusedStatus;
    return result;
  }
  if (json_path.empty()) {
    result.out = *document;
    return result;
  }
  // Every merged document is passed as an input, so the merge cannot be written over any of them.
  const std::string problem = write_output(json_path, *document, paths);
  if (!problem.empty()) {
    result.errors = std::string(kProgram) + ": " + problem + "\n";
    result.status = kRefusedStatus;
  }
  return result;
}
