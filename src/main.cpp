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

#include "file_ops.h"
#include "json_report.h"
#include "options.h"
#include "os.h"
#include "run_setup.h"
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
  if (signal == SIGHUP) return "SIGHUP";
#endif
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
// one of its own.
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
  return true;
}

// Empties an accepted results file, open on `fd`, once nothing else can refuse the run: a run
// refused before it leaves an earlier result as it was.
bool empty_file(const std::optional<ResultFile>& file, int fd, const char* what) {
  if (!file || file_ops::empty_output(fd)) return true;
  complain(std::string("cannot empty the ") + what + " '" + file->name +
           "': " + os::describe(os::last_runtime_error()));
  return false;
}

// Takes away the results files that this run created: a refused run leaves nothing behind.
void remove_made(std::optional<ResultFile>& json, std::optional<ResultFile>& trace) {
  // Both closed first: Windows deletes no file that is still open.
  for (std::optional<ResultFile>* file : {&json, &trace}) {
    if (*file) (void)(*file)->fd.close();
  }
  for (std::optional<ResultFile>* file : {&json, &trace}) {
    if (*file && (*file)->made) (void)file_ops::remove_name((*file)->path.c_str());
  }
}

// accept_files(), and on a refusal the files it created are taken away again.
bool accept(std::optional<ResultFile>& json, std::optional<ResultFile>& trace,
            const Options& options) {
  if (accept_files(json, trace, options)) return true;
  remove_made(json, trace);
  return false;
}

// The program's own failures, each in a line; the cycles' are in the tally and the summary.
void report_failures(const StressResult& result) {
  if (result.facts.output_error != 0) {
    // The tally is the program's whole product; without it a run would only wear the disk.
    complain(std::string("cannot write the tally: ") + std::strerror(result.facts.output_error));
  }
  if (!result.facts.own_failure.empty()) complain(result.facts.own_failure);
  for (const BlockedWorker& worker : result.blocked) {
    complain("worker " + std::to_string(worker.worker) + " did not come back from its " +
             worker.step + " after the stop; its cycle is left out");
  }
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

  std::optional<ResultFile> json = absolute(options.json);
  std::optional<ResultFile> trace_file = absolute(options.trace);
  if (!options.directory.empty() && !os::change_directory(options.directory.c_str())) {
    const os::Error why = os::last_error();
    complain("cannot work in directory '" + options.directory + "': " + os::describe(why));
    return kUsageErrorStatus;
  }
  if (!accept(json, trace_file, options)) return kUsageErrorStatus;

  // Everything the run needs that memory could refuse is had before anything is touched.
  RunSetup setup(options, trace_file ? std::move(trace_file->fd) : UniqueFd(), STDERR_FILENO);
  if (!setup.error().empty()) {
    complain(setup.error());
    setup.drop_trace();
    remove_made(json, trace_file);
    return kFailureStatus;
  }
  StressConfig& config = setup.config();
  // Only a run that owes something at its end handles signals: without these options SIGINT
  // and SIGTERM end the program where it stands, as they always have.
  if (setup.stats() != nullptr || setup.trace() != nullptr || options.interval) {
    config.stop = &os::stop_requested;
    os::catch_stop_signals();
    // A reader that leaves is then an output that failed, reported with the rest, not a
    // signal that takes the summary, the JSON and the trace's last lines with it.
    os::ignore_broken_pipe();
  }
  // The workers have started when this is asked; only then are earlier results emptied.
  config.ready = [&json, &trace_file, &setup] {
    return empty_file(json, json ? json->fd.get() : -1, "JSON file") &&
           empty_file(trace_file, setup.trace() ? setup.trace()->fd() : -1, "trace");
  };

  StressResult result;
  try {
    result = run_stress(STDOUT_FILENO, config);
  } catch (const std::system_error& error) {
    complain("cannot start the workers: " + error.code().message());
    setup.drop_trace();
    remove_made(json, trace_file);
    return kFailureStatus;
  }
  RunFacts& facts = result.facts;
  if (facts.stopped_by == StressEnd::kRefused) {
    setup.drop_trace();
    remove_made(json, trace_file);
    return kUsageErrorStatus;
  }
  report_failures(result);
  const std::string end = ended_by(facts.stopped_by, facts.signal);
  if (!result.reporters_finished) {
    complain("no summary or results: a worker was caught in the middle of reporting");
    facts.results_failed = setup.stats() != nullptr || setup.trace() != nullptr;
  } else {
    if (options.stats) {
      print(STDERR_FILENO,
            format_summary(*setup.stats(), result, end, options.wait_free.has_value()));
    }
    if (json) {
      JsonRun about{.version = version_number(),
                    .arguments = std::vector<std::string>(argv + 1, argv + argc),
                    .platform = os::platform(),
                    .file_system = os::file_system_type("."),
                    .started = started_utc,
                    .ended_by = end,
                    .waited_for_names = options.wait_free.has_value()};
      if (!print(json->fd.get(), json_report(about, *setup.stats(), result)) || !json->fd.close()) {
        complain("cannot write the JSON file '" + json->name +
                 "': " + os::describe(os::last_runtime_error()));
        facts.results_failed = true;
      }
    }
    if (const TraceWriter* trace = setup.trace(); trace != nullptr && trace->failed()) {
      complain("cannot write the trace '" + trace_file->name +
               "': " + os::describe(trace->error()));
      facts.results_failed = true;
    }
  }
  const Verdict verdict = judge(facts, bounded(options));
  if (verdict.signal != 0) os::end_by_signal(verdict.signal);
  return verdict.status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Nothing may end the program with an exception: the one thing that can throw at all is
  // memory or a thread running out, and that is a failure to report like any other.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    complain(std::string("cannot allocate memory: ") + std::strerror(ENOMEM));
  } catch (const std::exception& error) {
    complain(error.what());
  }
  return kFailureStatus;
}
