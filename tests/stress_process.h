// Runs the real wipe_stress program in a scratch directory and always stops it: a running
// program is killed when its handle goes out of scope.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace support {

// The program under test: the native wipe_stress, or the one named by WIPE_STRESS_PROGRAM,
// run through WIPE_STRESS_EMULATOR when that is set (a Windows build under Wine).
std::string program_under_test();
bool program_is_emulated();

// Text as the program printed it, with Windows line ends made plain.
std::string plain_lines(std::string text);

// A tally line as the program prints it, without its newline.
std::string tally(std::uint64_t ok, std::uint64_t bad);
// `text` cut into lines, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
// The names in directory `dir`, sorted.
std::vector<std::string> entries(const std::string& dir);

struct StressOptions {
  std::string program = program_under_test();
  std::vector<std::string> args = {};
  std::string directory = {};                                 // the program's working directory
  std::vector<std::pair<std::string, std::string>> env = {};  // added to the environment
  std::string stdout_file = {};     // standard output goes here when set, else to a pipe we read
  std::string stderr_file = {};     // standard error goes here when set, else where ours goes
  bool close_stdout = false;        // start the program with no standard output at all
  bool close_stdin = false;         // ... no standard input
  bool close_stderr = false;        // ... no standard error
  bool nonblocking_stdout = false;  // the pipe's write end in non-blocking mode
  bool small_pipe = false;          // a pipe of one page, so that it fills after a few lines
  bool ignore_sigpipe = false;      // start the program with SIGPIPE ignored
  // Signals ignored when the program starts, as a shell ignores SIGINT for a script's
  // background job and nohup ignores SIGHUP.
  std::vector<int> ignored_signals = {};
  bool unprivileged = false;
  bool fault_shim = false;  // preload the shim that fails chosen creates and deletions
  // Resource limits set in the child before the program starts (resource, soft = hard limit).
  std::vector<std::pair<int, rlim_t>> limits = {};
};

class StressProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StressProcess(const StressOptions& options);
  ~StressProcess();
  StressProcess(const StressProcess&) = delete;
  StressProcess& operator=(const StressProcess&) = delete;

  // The timeouts below catch a hang (kHangBound); a test passes a shorter one only to show
  // that something does not happen.
  // The next line from the pipe, without its newline; nullopt at end of output or when
  // nothing more came for `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kHangBound);
  // Everything left on the pipe until the program closes it; cut short only when nothing came
  // for `quiet`, however long the whole takes.
  std::string read_rest(std::chrono::milliseconds quiet = kHangBound);
  // The exit status once the program has exited by itself; nullopt on a signal or timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kHangBound);
  // The signal that ended the program; nullopt when it exited or did not end in time.
  std::optional<int> wait_signaled(std::chrono::milliseconds timeout = kHangBound);
  // Sends `signal` and returns at once.
  void send(int signal);
  // Sends `signal` and waits for the program to end; kills it if it has not within kHangBound.
  void stop(int signal);
  // Closes our end of the pipe, as a reader that leaves does.
  void close_output();
  // Bytes the program has written that are still in the pipe.
  std::size_t unread_output() const;
  // Waits, reading nothing, until the one-page pipe of `small_pipe` has no room left for a
  // tally line, so that the program's next line waits. False when the program stopped
  // writing before that (no progress for a minute, however slow the build).
  bool wait_for_full_pipe();
  // The process the program runs in.
  pid_t pid() const { return pid_; }

 private:
  bool wait(std::chrono::milliseconds timeout);
  // Appends what the program wrote next; false at end of output or at the deadline.
  bool read_more(Clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string pending_;
};

}  // namespace support
