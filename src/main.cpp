// wipe_stress: writes, wipes, deletes and re-creates "test.dat", cycle after cycle, printing
// how many re-creates succeeded and failed. Without options it works in the current directory
// and runs until the file cannot be created, or until stopped; the options aim the file, shape
// the load, bound the run, and report on it (options.h).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "compare.h"
#include "file_ops.h"
#include "json_report.h"
#include "options.h"
#include "os.h"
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
#ifdef SIGBREAK
  if (signal == SIGBREAK) return "SIGBREAK";  // Ctrl+Break in a Windows console
#endif
  return "signal " + std::to_string(signal);
}

// A results file the user named: made absolute before -C moves the run, so that a relative
// name means where the user typed it; created before the run, so that one that cannot be is
// refused before anything is touched.
struct ResultFile {
  std::string name;  // as given
  std::string path;  // absolute
  UniqueFd fd;
  bool made = false;  // created by us: removed again if the run is refused
};

std::optional<ResultFile> absolute(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(name, error);
  return ResultFile{name, error ? name : path.string(), UniqueFd()};
}

// What `path` shows now, without following a final link and without opening it.
file_ops::NameInfo look_at(const char* path) {
  file_ops::Entry entry(path);
  return entry.look();
}

bool create(ResultFile& file, const char* what) {
  file.made = look_at(file.path.c_str()).kind == file_ops::Name::kNothing;
  file.fd = file_ops::create_output(file.path.c_str());
  if (file.fd) return true;
  complain(std::string("cannot create the ") + what + " '" + file.name +
           "': " + os::describe(os::last_runtime_error()));
  return false;
}

// Why `file` may not take the run's results, or empty when it may: a results file that is
// also a file the cycles delete and re-create would be lost without a word, and one file
// taking both the JSON and the trace would hold neither whole.
std::string clash(const ResultFile& file, const std::vector<std::string>& data_names,
                  const std::optional<ResultFile>& other) {
  FileId id;
  if (!file_ops::identity(file.fd.get(), id)) return "";
  for (const std::string& data : data_names) {
    const file_ops::NameInfo seen = look_at(data.c_str());
    const bool a_file =
        seen.kind == file_ops::Name::kSoleRegularFile || seen.kind == file_ops::Name::kRegularFile;
    if (a_file && seen.id == id) return "it is the run's data file '" + data + "'";
  }
  FileId other_id;
  if (other && other->fd && file_ops::identity(other->fd.get(), other_id) && other_id == id) {
    return "it is the file given for both the JSON and the trace";
  }
  return "";
}

// The results files, created (not yet emptied) before anything else is touched: each must be
// one of its own, and only then is it emptied.
bool accept_files(std::optional<ResultFile>& json, std::optional<ResultFile>& trace,
                  const Options& options) {
  if ((json && !create(*json, "JSON file")) || (trace && !create(*trace, "trace"))) return false;
  std::vector<std::string> data_names;
  for (unsigned worker = 1; worker <= options.jobs; ++worker) {
    data_names.push_back(options.jobs > 1 ? worker_file_name(options.file, worker) : options.file);
  }
  for (auto [file, what, other] :
       {std::tuple{&json, "JSON file", &trace}, std::tuple{&trace, "trace", &json}}) {
    if (!*file) continue;
    const std::string why = clash(**file, data_names, *other);
    if (!why.empty()) {
      complain(std::string("cannot write the ") + what + " to '" + (*file)->name + "': " + why);
      return false;
    }
  }
  for (auto [file, what] : {std::pair{&json, "JSON file"}, std::pair{&trace, "trace"}}) {
    if (*file && !file_ops::empty_output((*file)->fd.get())) {
      complain(std::string("cannot empty the ") + what + " '" + (*file)->name +
               "': " + os::describe(os::last_runtime_error()));
      return false;
    }
  }
  return true;
}

// accept_files(), and on a refusal the files it created are taken away again: a refused run
// leaves nothing behind.
bool accept(std::optional<ResultFile>& json, std::optional<ResultFile>& trace,
            const Options& options) {
  if (accept_files(json, trace, options)) return true;
  // Both closed first: Windows deletes no file that is still open.
  for (std::optional<ResultFile>* file : {&json, &trace}) {
    if (*file) (void)(*file)->fd.close();
  }
  for (std::optional<ResultFile>* file : {&json, &trace}) {
    if (*file && (*file)->made) (void)file_ops::remove_name((*file)->path.c_str());
  }
  return false;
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
  const bool measured = options.stats || !options.json.empty() || baseline.has_value();
  std::unique_ptr<RunStats[]> stats;
  if (measured) {
    stats = allocate_run_stats(options.jobs);
    if (!stats) {
      complain("cannot allocate the statistics: " + std::string(std::strerror(ENOMEM)));
      return kFailureStatus;
    }
  }
  std::optional<ResultFile> json = absolute(options.json);
  std::optional<ResultFile> trace_file = absolute(options.trace);

  if (!options.directory.empty() && !os::change_directory(options.directory.c_str())) {
    const os::Error why = os::last_error();
    complain("cannot work in directory '" + options.directory + "': " + os::describe(why));
    return kUsageErrorStatus;
  }
  if (!accept(json, trace_file, options)) return kUsageErrorStatus;
  std::optional<TraceWriter> trace;
  if (trace_file) {
    trace.emplace(std::move(trace_file->fd));
    if (!trace->allocated()) {
      complain("cannot allocate the trace's buffer: " + std::string(std::strerror(ENOMEM)));
      return kFailureStatus;
    }
  }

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
  // Only a run that owes something at its end handles signals: without these options SIGINT
  // and SIGTERM end the program where it stands, as they always have.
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
  bool slower_than_baseline = false;
  if (json || baseline) {
    JsonRun about{.version = version_number(),
                  .arguments = std::vector<std::string>(argv + 1, argv + argc),
                  .platform = os::platform(),
                  .file_system = os::file_system_type("."),
                  .started = started_utc,
                  .ended_by = end,
                  .waited_for_names = options.wait_free.has_value()};
    std::string document = json_report(about, stats[0], result);
    if (baseline) {
      const BaselineCheck check =
          check_against_baseline(*baseline, document, compare_settings(options));
      print(STDERR_FILENO, check.table);
      slower_than_baseline = check.worse;
    }
    if (json && (!print(json->fd.get(), document) || !json->fd.close())) {
      complain("cannot write the JSON file '" + json->name +
               "': " + os::describe(os::last_runtime_error()));
      status = kFailureStatus;
    }
  }
  if (trace && trace->failed()) {
    complain("cannot write the trace '" + trace_file->name + "': " + os::describe(trace->error()));
    status = kFailureStatus;
  }
  if (result.end == StressEnd::kStopped) os::end_by_signal(os::stop_requested);
  if (slower_than_baseline && bounded(options)) status = kFailureStatus;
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
