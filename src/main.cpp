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

#include "file_ops.h"
#include "json_report.h"
#include "options.h"
#include "os.h"
#include "result_files.h"
#include "run_checks.h"
#include "run_stats.h"
#include "stress_loop.h"
#include "trace.h"

namespace {

constexpr int kFailureStatus = 1;

bool print(int fd, const std::string& text) {
  return file_ops::write_all(fd, text.data(), text.size());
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

bool bounded(const Options& options) {
  return options.cycles != kNoCycleLimit || options.duration.has_value();
}

int run(int argc, char* argv[]) {
  os::use_utf8_arguments(argc, argv);
  const CommandLine command_line = parse_command_line(argc, argv);
  switch (command_line.command) {
    case Command::kHelp:
      return print_or_fail(help_text());
    case Command::kVersion:
      return print_or_fail(version_text());
    case Command::kUsageError:
      print(STDERR_FILENO, command_line.error);
      return kUsageErrorStatus;
    case Command::kRun:
      break;
  }
  const Options& options = command_line.options;
  os::ignore_file_size_limit();
  const auto started_utc = std::chrono::system_clock::now();

  // Everything the run needs that memory could refuse is had before anything is touched.
  const bool measured = options.stats || !options.json.empty();
  std::unique_ptr<RunStats[]> stats;
  if (measured) {
    stats = allocate_run_stats(options.jobs);
    if (!stats) {
      complain("cannot allocate the statistics: " + std::string(std::strerror(ENOMEM)));
      return kFailureStatus;
    }
  }
  // Declared before the trace, which is given the trace's file once the files are accepted:
  // whatever holds a file is gone before a refused run takes away the files it made.
  ResultFiles results(options.json, options.trace);
  std::optional<TraceWriter> trace;
  if (results.trace()) {
    trace.emplace(UniqueFd());
    if (!trace->allocated()) {
      complain("cannot allocate the trace's buffer: " + std::string(std::strerror(ENOMEM)));
      return kFailureStatus;
    }
  }

  if (!options.directory.empty() && !os::change_directory(options.directory.c_str())) {
    const os::Error why = os::last_error();
    complain("cannot work in directory '" + options.directory + "': " + os::describe(why));
    return kUsageErrorStatus;
  }
  // The results files are made, checked and only then emptied: a run refused on the way
  // leaves an earlier result as it was.
  const std::vector<std::string> data_names = data_file_names(options.file, options.jobs);
  const std::size_t results_files = (results.json() ? 1 : 0) + (results.trace() ? 1 : 0);
  std::string refusal = descriptor_shortfall(options.jobs, results_files);
  if (refusal.empty()) refusal = unusable_name(data_names);
  if (refusal.empty()) refusal = results.open();
  if (refusal.empty()) refusal = results.check(data_names);
  // Last, once nothing else can refuse the run before its first cycle.
  if (refusal.empty()) refusal = results.empty();
  if (!refusal.empty()) {
    complain(refusal);
    return kUsageErrorStatus;
  }
  if (trace) trace->attach(std::move(results.trace()->fd));

  StressConfig config{.file_name = options.file,
                      .file_size = options.size,
                      .jobs = options.jobs,
                      .cycle_limit = options.cycles,
                      .time_limit = options.duration,
                      .interval = options.interval,
                      .wait_free = options.wait_free};
  if (options.verbose) config.failure_fd = STDERR_FILENO;
  config.timed = measured || trace.has_value();
  if (stats) {
    for (unsigned worker = 0; worker < options.jobs; ++worker) {
      config.worker_sinks.push_back(&stats[worker]);
    }
  }
  if (trace) config.run_sink = &*trace;
  // Only a run that owes something at its end handles signals: without these options the
  // stop signals end the program where it stands, as they always have.
  if (measured || trace || options.interval) {
    config.stop = &os::stop_requested;
    os::catch_stop_signals();
    // A reader that leaves is then an output that failed, reported with the rest, not a
    // signal that takes the summary, the JSON and the trace's last lines with it.
    os::ignore_broken_pipe();
  }

  const StressResult result = run_stress(STDOUT_FILENO, config);
  int status = 0;
  if (result.end == StressEnd::kOutputFailed) {
    // The tally is the program's whole product; without it a run would only wear the disk.
    complain(std::string("cannot write the tally: ") + std::strerror(result.output_error));
    status = kFailureStatus;
  }
  const std::string end = ended_by(result.end, os::stop_requested);
  if (stats) {
    for (unsigned worker = 1; worker < options.jobs; ++worker) stats[0].merge(stats[worker]);
  }
  if (options.stats) {
    print(STDERR_FILENO, format_summary(stats[0], result, end, options.wait_free.has_value()));
  }
  if (ResultFile* json = results.json()) {
    JsonRun about{.version = version_number(),
                  .arguments = std::vector<std::string>(argv + 1, argv + argc),
                  .platform = os::platform(),
                  .file_system = os::file_system_type("."),
                  .started = started_utc,
                  .ended_by = end,
                  .waited_for_names = options.wait_free.has_value()};
    if (!write_whole(json->fd.get(), json_report(about, stats[0], result)) || !json->fd.close()) {
      complain("cannot write the JSON file '" + json->name +
               "': " + os::describe(os::last_runtime_error()));
      status = kFailureStatus;
    }
  }
  if (trace && trace->failed()) {
    complain("cannot write the trace '" + results.trace()->name +
             "': " + os::describe(trace->error()));
    status = kFailureStatus;
  }
  if (result.end == StressEnd::kStopped) os::end_by_signal(os::stop_requested);
  if (status != 0 || !bounded(options)) return status;
  // An endless run ends normally at "bad creat". A bounded one is judged on every step: it
  // ran to its bound, every cycle was ok, and no payload write or wipe failed.
  const bool reached_bound =
      result.end == StressEnd::kCycleLimit || result.end == StressEnd::kTimeLimit;
  return reached_bound && result.tally.bad == 0 && result.payload_failures == 0 &&
                 result.wipe_failures == 0
             ? 0
             : kFailureStatus;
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
    // Only starting the workers throws this.
    complain("cannot start the workers: " + error.code().message());
  } catch (const std::exception& error) {
    complain(error.what());
  }
  return kFailureStatus;
}
