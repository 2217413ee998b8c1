// wipe_stress: writes, wipes, deletes and re-creates "test.dat", cycle after cycle, printing
// how many re-creates succeeded and failed. Without options it works in the current directory
// and runs until the file cannot be created, or until stopped; the options bound the run,
// move it, and report on it (options.h).
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "file_ops.h"
#include "options.h"
#include "os.h"
#include "run_stats.h"
#include "stress_loop.h"

namespace {

constexpr int kFailureStatus = 1;

bool print(int fd, const std::string& text) {
  return file_ops::write_all(fd, text.data(), text.size());
}

// Help and version go to standard output; one that cannot take them is an error, as in the
// GNU tools, so that `wipe_stress --help > full-disk` does not pass for success.
int print_or_fail(const std::string& text) {
  if (print(STDOUT_FILENO, text)) return 0;
  print(STDERR_FILENO, "wipe_stress: cannot write to standard output: " +
                           os::describe(os::last_runtime_error()) + "\n");
  return kFailureStatus;
}

std::string ended_by(StressEnd end, int signal) {
  switch (end) {
    case StressEnd::kCycleLimit:
      return "cycle limit";
    case StressEnd::kBadCreate:
      return "bad creat";
    case StressEnd::kOutputFailed:
      return "output failure";
    case StressEnd::kStopped:
      break;
  }
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

}  // namespace

int main(int argc, char* argv[]) {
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

  if (!options.directory.empty() && !os::change_directory(options.directory.c_str())) {
    const os::Error why = os::last_error();
    print(STDERR_FILENO, "wipe_stress: cannot work in directory '" + options.directory +
                             "': " + os::describe(why) + "\n");
    return kUsageErrorStatus;
  }

  StressConfig config{.cycle_limit = options.cycles};
  if (options.verbose) config.failure_fd = STDERR_FILENO;
  // Only a run that owes a summary handles signals: without --stats, SIGINT and SIGTERM end
  // the program where it stands, as they always have.
  std::optional<RunStats> stats;
  if (options.stats) {
    stats.emplace();
    config.stats = &*stats;
    config.stop = &os::stop_requested;
    os::catch_stop_signals();
  }

  const StressResult result = run_stress(STDOUT_FILENO, config);
  if (result.end == StressEnd::kOutputFailed) {
    // The tally is the program's whole product; without it a run would only wear the disk.
    print(STDERR_FILENO, std::string("wipe_stress: cannot write the tally: ") +
                             std::strerror(result.output_error) + "\n");
  }
  if (stats) {
    print(STDERR_FILENO, format_summary(*stats, result.tally.ok, result.tally.bad,
                                        ended_by(result.end, os::stop_requested)));
  }
  if (result.end == StressEnd::kStopped) os::end_by_signal(os::stop_requested);
  if (result.end == StressEnd::kOutputFailed) return kFailureStatus;
  // An endless run ends normally at "bad creat". A bounded one is judged: every cycle ran,
  // and every one was ok.
  if (options.cycles == kNoCycleLimit) return 0;
  return result.tally.ok == options.cycles ? 0 : kFailureStatus;
}
