/*
 * Starts the program under test in a forked child, with its standard streams, signals, limits and
 * environment set as StressOptions asks, then lets a test read its standard output and wait for it
 * or signal it. The constructor makes either a pipe, whose read end the handle keeps, or an output
 * file, then forks and closes the child's ends in the parent; the child never returns from
 * exec_program. read_line and read_rest share pending_, which read_more fills with raw bytes, so a
 * partial line carries over from one call to the next. wait stores status_ and sets pid_ to -1,
 * after which send, stop and the destructor leave the process alone.
 */
#include "stress_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support {
namespace {

using Clock = StressProcess::Clock;

// Gives poll its timeout, clamped at 0 so that a deadline already passed polls once without
// waiting.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// An unset variable and an empty one are treated alike: both give null.
const char* env_or_null(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Runs in the forked child: never returns.
[[noreturn]] void exec_program(const StressOptions& options, int out_fd, int err_fd) {
  // Exit status 126 marks a failed setup step in the child, apart from 127, which means execv
  // itself failed.
  if (::chdir(options.directory.c_str()) != 0) ::_exit(126);
  if (options.close_stdout) {
    ::close(STDOUT_FILENO);
  } else if (::dup2(out_fd, STDOUT_FILENO) < 0) {
    ::_exit(126);
  }
  // With err_fd at -1, standard error stays where the parent's goes.
  if (err_fd >= 0 && ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(126);
  if (options.close_stdin) ::close(STDIN_FILENO);
  // This runs after the dup2 above, so close_stderr wins over stderr_file.
  if (options.close_stderr) ::close(STDERR_FILENO);
  // An ignored signal stays ignored across exec, as it does for a program started from a
  // shell or service that ignores it.
  if (options.ignore_sigpipe) ::signal(SIGPIPE, SIG_IGN);
  for (const int signal : options.ignored_signals) ::signal(signal, SIG_IGN);
  for (const auto& [resource, value] : options.limits) {
    // The soft and hard limits get the same value.
    const rlimit limit{value, value};
    if (::setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) ::_exit(126);
  }
  for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
  if (options.fault_shim) {
    ::setenv("LD_PRELOAD", WIPE_STRESS_FAULT_SHIM, 1);
    // The sanitizer runtime wants to be first in line; the shim only wraps three calls.
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  }
  if (options.unprivileged && !drop_privileges()) ::_exit(126);
  std::vector<const char*> argv;
  // With an emulator set, argv[0] is the emulator and the program becomes its first argument, so
  // execv starts the emulator.
  if (const char* emulator = env_or_null("WIPE_STRESS_EMULATOR")) argv.push_back(emulator);
  argv.push_back(options.program.c_str());
  for (const std::string& arg : options.args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  ::execv(argv[0], const_cast<char* const*>(argv.data()));
  ::_exit(127);
}

}  // namespace

std::string program_under_test() {
  const char* program = env_or_null("WIPE_STRESS_PROGRAM");
  return program != nullptr ? program : WIPE_STRESS_EXE;
}

bool program_is_emulated() {
  return env_or_null("WIPE_STRESS_EMULATOR") != nullptr;
}

std::string plain_lines(std::string text) {
  if (!program_is_emulated()) return text;
  std::string plain;
  // Drops each '\r' that comes right before a '\n' and keeps a lone one: "a\r\nb\r" becomes
  // "a\nb\r".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  }
  return plain;
}

std::string tally(std::uint64_t ok, std::uint64_t bad) {
  return "ok=" + std::to_string(ok) + " bad=" + std::to_string(bad);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A last line with no newline is still returned; empty text gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

StressProcess::StressProcess(const StressOptions& options) {
  int pipe_fds[2] = {-1, -1};
  int out_fd = -1;
  if (options.stdout_file.empty()) {
    // O_CLOEXEC keeps the pipe's own descriptors out of the program; the copy that dup2 puts on
    // standard output does not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    out_ = pipe_fds[0];
    out_fd = pipe_fds[1];
    if (options.small_pipe && ::fcntl(out_fd, F_SETPIPE_SZ, 4096) < 0) {
      throw std::runtime_error("cannot shrink the pipe");
    }
    // The flag belongs to the pipe's open file, which the program shares with us.
    if (options.nonblocking_stdout && ::fcntl(out_fd, F_SETFL, O_NONBLOCK) != 0) {
      throw std::runtime_error("cannot make the pipe non-blocking");
    }
  } else {
    out_fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_fd < 0) throw std::runtime_error("cannot open " + options.stdout_file);
  }
  int err_fd = -1;
  if (!options.stderr_file.empty()) {
    err_fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err_fd < 0) throw std::runtime_error("cannot open " + options.stderr_file);
  }
  pid_ = ::fork();
  if (pid_ == 0) exec_program(options, out_fd, err_fd);
  ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

StressProcess::~StressProcess() {
  // Kills a program that is still running and reaps it.
  if (pid_ > 0) stop(SIGKILL);
  if (out_ >= 0) ::close(out_);
}

bool StressProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  const auto deadline = Clock::now() + timeout;
  // waitpid has no timeout, so this polls every 2 ms; any nonzero return, including -1, ends the
  // loop and marks the process gone.
  while (::waitpid(pid_, &status_, WNOHANG) == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  return true;
}

std::optional<int> StressProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!wait(timeout) || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::optional<int> StressProcess::wait_signaled(std::chrono::milliseconds timeout) {
  if (!wait(timeout) || !WIFSIGNALED(status_)) return std::nullopt;
  return WTERMSIG(status_);
}

void StressProcess::send(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void StressProcess::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  // A signal other than SIGKILL gets kHangBound to end the program before SIGKILL follows; the
  // last wait reaps it, or returns at once if the first wait already did.
  if (signal != SIGKILL && !wait(kHangBound)) ::kill(pid_, SIGKILL);
  wait(kHangBound);
}

void StressProcess::close_output() {
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

std::size_t StressProcess::unread_output() const {
  int bytes = 0;
  // Reports 0 when our end is closed or the FIONREAD query fails.
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &bytes) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

bool StressProcess::wait_for_full_pipe() {
  constexpr std::size_t kPipe = 4096;  // small_pipe's one page
  // The line that finds the page full is at least "ok=100 bad=0\n": lines 1 to 99 fill less
  // than a third of it. Twelve bytes of room can be left while that line waits.
  constexpr std::size_t kShortestLine = 13;
  std::size_t unread = 0;
  auto progress = Clock::now();
  // Stops once fewer than 13 bytes of room remain: 4084 unread leaves 12 and ends the loop, while
  // 4083 leaves 13 and keeps waiting.
  while (unread + kShortestLine <= kPipe) {
    const std::size_t now = unread_output();
    if (now != unread) progress = Clock::now();
    unread = now;
    // The minute counts from the last change in the unread count, not from the start.
    if (Clock::now() - progress > std::chrono::minutes(1)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool StressProcess::read_more(Clock::time_point deadline) {
  if (out_ < 0) return false;
  pollfd pfd{out_, POLLIN, 0};
  // A timeout (0) and an error (negative) both give false; a hang-up with no data passes poll, and
  // the read below then returns 0.
  if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> StressProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t newline = 0;
  // Bytes read past the newline stay in pending_ for the next call.
  while ((newline = pending_.find('\n')) == std::string::npos) {
    if (!read_more(deadline)) return std::nullopt;
  }
  // plain_lines runs before pop_back, so "ok=1 bad=0\r\n" becomes "ok=1 bad=0\n" and pop_back
  // removes only the '\n'.
  std::string line = plain_lines(pending_.substr(0, newline + 1));
  pending_.erase(0, newline + 1);
  line.pop_back();
  return line;
}

std::string StressProcess::read_rest(std::chrono::milliseconds quiet) {
  // Each read that succeeds starts a new quiet window, so the whole call has no time limit while
  // output keeps coming.
  while (read_more(Clock::now() + quiet)) {
  }
  // Empties pending_ and also returns a trailing partial line.
  return plain_lines(std::exchange(pending_, {}));
}

}  // namespace support
