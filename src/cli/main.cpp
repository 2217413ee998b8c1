// wipe_stress: writes, wipes, deletes and re-creates "test.dat", cycle after cycle, printing
// how many re-creates succeeded and failed. Without options it works in the current directory
// and runs until the file cannot be created, or until stopped; the options aim the file, shape
// the load, bound the run, and report on it (options.h).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/expanded_names.h"
#include "cli/options.h"
#include "cli/result_files.h"
#include "cli/run_checks.h"
#include "cli/run_setup.h"
#include "compare/modes.h"
#include "loop/stress_loop.h"
#include "platform/file_ops.h"
#include "platform/os.h"
#include "report/failure_reasons.h"
#include "report/json_report.h"
#include "report/run_stats.h"
#include "report/trace.h"

namespace {

constexpr int kFailureStatus = 1;

// Standard error's messages never end the program by SIGPIPE: a reader of them that has gone
// must not change how a run ends. Standard output's tally keeps the signal where the run does.
bool print(int fd, const std::string& text) {
  return fd == STDERR_FILENO ? file_ops::write_message(fd, text.data(), text.size())
                             : file_ops::write_all(fd, text.data(), text.size());
}

void complain(const std::string& text) {
  // Standard error that cannot be written has no one to tell.
  (void)print(STDERR_FILENO, "wipe_stress: " + text + "\n");
}

// Help and version go to standard output; one that cannot take them is an error, as in the
// GNU tools, so that `wipe_stress --help > full-disk` does not pass for success.
int print_or_fail(const std::string& text) {
  if (print(STDOUT_FILENO, text)) return 0;
  complain("cannot write to standard output: " + os::describe(os::last_runtime_error()));
  return kFailureStatus;
}

std::string ended_by(StressEnd end, int signal) {
  switch (end) {
    case StressEnd::kCycleLimit:
      return "cycle limit";
    case StressEnd::kTimeLimit:
      return "time limit";
    case StressEnd::kBadCreate:
      return "bad creat";
    case StressEnd::kOutputFailed:
      return "output failure";
    case StressEnd::kOwnFailure:
      return "program failure";
    case StressEnd::kRefused:
      return "refused";
    case StressEnd::kStopped:
      break;
  }
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
#ifdef SIGHUP
  if (signal == SIGHUP) return "SIGHUP";  // the terminal or session closed
#endif
#ifdef SIGBREAK
  if (signal == SIGBREAK) return "SIGBREAK";  // Ctrl+Break in a Windows console
#endif
  return "signal " + std::to_string(signal);
}

// Why the run failed, a line each: the program's own failures, and what of its cycles failed.
void report_failures(const StressResult& result, const Options& options) {
  if (result.facts.output_error != 0) {
    // The tally is the program's whole product; without it a run would only wear the disk.
    complain(std::string("cannot write the tally: ") + std::strerror(result.facts.output_error));
  }
  if (!result.facts.own_failure.empty()) complain(result.facts.own_failure);
  for (const BlockedWorker& worker : result.blocked) {
    complain("worker " + std::to_string(worker.worker) + " did not come back from its " +
             worker.step + " after the stop; its cycle is left out");
  }
  for (const std::string& line :
       failure_reasons(result, options.file, options.jobs, options.verbose)) {
    complain(line);
  }
}

CompareSettings compare_settings(const Options& options) {
  return {.max_slowdown = options.max_slowdown,
          .confidence = options.confidence,
          .load_of = load_options};
}

// --compare and --merge: they run nothing, and say what they found.
int finish_mode(const ModeResult& mode) {
  print(STDERR_FILENO, mode.errors);
  if (!mode.out.empty() && !print(STDOUT_FILENO, mode.out)) {
    complain("cannot write to standard output: " + os::describe(os::last_runtime_error()));
    return kUsageErrorStatus;
  }
  return mode.status;
}

bool bounded(const Options& options) {
  return options.cycles != kNoCycleLimit || options.duration.has_value();
}

// What the end of a run needs to write its summary and results.
struct RunReport {
  const Options& options;
  std::vector<std::string> arguments;           // as given, for the JSON document
  std::vector<std::string> expanded_arguments;  // with the names' placeholders filled in
  std::chrono::system_clock::time_point started;
  const RunSetup& setup;
  ResultFiles& results;
  const std::optional<RunDocument>& baseline;
};

// The summary, the JSON document (with the comparison against a baseline) and the trace's
// last word, as the run's facts call for; what fails among them is a fact of its own.
void write_results(const RunReport& run, StressResult& result) {
  RunFacts& facts = result.facts;
  const std::string end = ended_by(facts.stopped_by, facts.signal);
  const file_ops::DeleteReport deletion = file_ops::delete_report();
  if (!result.reporters_finished) {
    complain("no summary or results: a worker was caught in the middle of reporting");
    facts.results_failed = run.setup.stats() != nullptr || run.setup.trace() != nullptr;
  } else {
    if (run.options.stats) {
      print(STDERR_FILENO, format_summary(*run.setup.stats(), result, end,
                                          run.options.wait_free.has_value(), deletion));
    }
    if (ResultFile* json = run.results.json(); json != nullptr || run.baseline) {
      JsonRun about{.version = version_number(),
                    .arguments = run.arguments,
                    .expanded_arguments = run.expanded_arguments,
                    .label = run.options.label,
                    .platform = os::platform(),
                    .file_system = os::file_system_type("."),
                    .started = run.started,
                    .ended_by = end,
                    .waited_for_names = run.options.wait_free.has_value(),
                    .deletion = deletion};
      std::string document = json_report(about, *run.setup.stats(), result);
      if (run.baseline) {
        const BaselineCheck check =
            check_against_baseline(*run.baseline, document, compare_settings(run.options));
        print(STDERR_FILENO, check.table);
        facts.worse_than_baseline = check.worse;
      }
      if (json != nullptr && !run.results.write_json(document)) {
        complain("cannot write the JSON file '" + json->name +
                 "': " + os::describe(os::last_runtime_error()));
        facts.results_failed = true;
      }
    }
    if (const TraceWriter* trace = run.setup.trace(); trace != nullptr && trace->failed()) {
      complain("cannot write the trace '" + run.results.trace()->name +
               "': " + os::describe(trace->error()));
      facts.results_failed = true;
    }
  }
}

// A stop signal that came once the cycles had ended, while the summary, the JSON document, the
// trace's last lines or the baseline's table were written, let them be finished (a second
// would have ended the program at once); the program still ends by it, as by one that came
// during the run, so that a shell loop around it stops. The first signal is the one it ends
// by. From here on the program owes nothing, and a signal ends it where it stands.
void note_stop_after_the_cycles(RunFacts& facts) {
  const int signal = os::release_stop_signals();
  if (facts.signal == 0) facts.signal = signal;
}

int run(int argc, char* argv[]) {
  os::use_utf8_arguments(argc, argv);
  CommandLine command_line = parse_command_line(argc, argv);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The names' placeholders, which the parser only checked, are filled in before anything is
  // read or made; one that cannot be is refused as a wrong command line is.
  std::vector<std::string> expanded_arguments = arguments;
  if (command_line.command == Command::kRun || command_line.command == Command::kCompare ||
      command_line.command == Command::kMerge) {
    if (const std::string problem = fill_in_names(command_line, expanded_arguments);
        !problem.empty()) {
      print(STDERR_FILENO, usage_error_text(problem));
      return kUsageErrorStatus;
    }
  }
  switch (command_line.command) {
    case Command::kHelp:
      return print_or_fail(help_text());
    case Command::kVersion:
      return print_or_fail(version_text());
    case Command::kUsageError:
      print(STDERR_FILENO, command_line.error);
      return kUsageErrorStatus;
    case Command::kCompare:
      return finish_mode(compare_files(command_line.options.documents[0],
                                       command_line.options.documents[1], command_line.options.json,
                                       compare_settings(command_line.options)));
    case Command::kMerge:
      return finish_mode(merge_files(command_line.options.documents, command_line.options.json));
    case Command::kRun:
      break;
  }
  const Options& options = command_line.options;
  // The tally, a line a cycle, would break into the progress line on the same terminal, and
  // the line would be drawn between every two of its lines: neither would be readable.
  if (options.progress == true && os::same_terminal(STDOUT_FILENO, STDERR_FILENO)) {
    complain(
        "--progress: standard output is the terminal the progress line is drawn on; send the "
        "tally elsewhere (> tally.log), or leave --progress out");
    return kUsageErrorStatus;
  }
  // The run a baseline names is read before anything is touched: one that is no run's
  // document is refused as a wrong command line is.
  std::optional<RunDocument> baseline;
  if (!options.baseline.empty()) {
    std::string why;
    baseline = read_run_document(options.baseline, why);
    if (!baseline) {
      complain(why);
      return kUsageErrorStatus;
    }
  }
  os::ignore_file_size_limit();
  const auto started_utc = std::chrono::system_clock::now();

  // Everything the run needs that memory could refuse is had before anything is touched.
  // A terminal that takes no controls (an old Windows console) would show them as text.
  const bool progress =
      progress_wanted(options.progress, bounded(options), os::is_terminal(STDERR_FILENO),
                      os::is_terminal(STDOUT_FILENO)) &&
      (!os::is_terminal(STDERR_FILENO) || os::terminal_controls(STDERR_FILENO));
  RunSetup setup(options, STDERR_FILENO, progress ? STDERR_FILENO : -1);
  if (!setup.error().empty()) {
    complain(setup.error());
    return kFailureStatus;
  }
  ResultFiles results(options.json, options.trace, options.baseline);
  if (!options.directory.empty() && !os::change_directory(options.directory.c_str())) {
    const os::Error why = os::last_error();
    complain("cannot work in directory '" + options.directory + "': " + os::describe(why));
    return kUsageErrorStatus;
  }
  file_ops::set_delete_semantics(options.deletion);
  if (!file_ops::delete_semantics_granted()) {
    complain("--delete=posix: POSIX semantics are refused in the working directory: " +
             os::describe(os::last_error()) + "; --delete=platform falls back to the older way");
    return kFailureStatus;
  }
  // The results files are made and checked now, and emptied only once the workers have
  // started: a run refused on the way leaves an earlier result as it was.
  const std::vector<std::string> data_names = data_file_names(options.file, options.jobs);
  const std::size_t results_files = (results.json() ? 1 : 0) + (results.trace() ? 1 : 0);
  os::NameClaim claim;  // held until the program ends
  std::string refusal = names_in_use(data_names, claim);
  if (refusal.empty()) refusal = descriptor_shortfall(options.jobs, results_files);
  if (refusal.empty()) refusal = unusable_name(data_names);
  if (refusal.empty()) refusal = results.open();
  if (refusal.empty()) refusal = results.check(data_names);
  if (!refusal.empty()) {
    complain(refusal);
    return kUsageErrorStatus;
  }
  StressConfig& config = setup.config();
  config.ready = [&results, &setup, &refusal] {
    refusal = results.empty();
    if (!refusal.empty()) return false;
    if (results.trace()) setup.attach_trace(std::move(results.trace()->fd));
    return true;
  };
  // Only a run that owes something at its end handles signals: without these options the
  // stop signals end the program where it stands, as they always have. The progress line
  // owes its erasing, so that Ctrl-C leaves a clean terminal.
  if (setup.stats() != nullptr || setup.trace() != nullptr || options.interval || progress) {
    config.stop = &os::stop_requested;
    os::catch_stop_signals();
  }
  if (setup.stats() != nullptr || setup.trace() != nullptr || options.interval) {
    // A reader that leaves is then an output that failed, reported with the rest, not a
    // signal that takes the summary, the JSON and the trace's last lines with it.
    os::ignore_broken_pipe();
  }

  StressResult result = run_stress(STDOUT_FILENO, config);
  RunFacts& facts = result.facts;
  if (facts.stopped_by == StressEnd::kRefused) {
    complain(refusal);
    return kUsageErrorStatus;
  }
  report_failures(result, options);
  write_results(
      RunReport{options, arguments, expanded_arguments, started_utc, setup, results, baseline},
      result);
  note_stop_after_the_cycles(facts);
  const RunVerdict verdict = judge(facts, bounded(options));
  if (verdict.signal != 0) os::end_by_signal(verdict.signal);
  return verdict.status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before anything else: no file of the run may take the number of a closed standard
  // descriptor.
  if (!os::keep_standard_descriptors()) {
    complain("cannot open the null device: " + os::describe(os::last_error()));
    return kFailureStatus;
  }
  // Nothing may end the program with an exception: the one thing that can throw at all is
  // memory or a thread running out, and that is a failure to report like any other.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    complain(std::string("cannot allocate memory: ") + std::strerror(ENOMEM));
  } catch (const std::system_error& error) {
    // Only starting the workers throws this, before any cycle and before a results file was
    // emptied.
    complain("cannot start the workers: " + error.code().message());
  } catch (const std::exception& error) {
    complain(error.what());
  }
  return kFailureStatus;
}
