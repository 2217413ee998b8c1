// The progress line through the real program, on a real pseudo-terminal as its standard error
// while standard output goes to a file: shown, rewritten in place, erased at the end; never
// shown when it is turned off or when standard error is no terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "stress_process.h"
#include "test_support.h"

namespace {

struct TerminalRun {
  std::string terminal;  // everything the program wrote to its terminal
  int status = -1;
};

// Runs the program with `args` in `dir`, standard error on a pseudo-terminal, standard
// output into `out`, and reads the terminal until the program closes it. The bound only
// catches a hang.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& dir,
                            const std::string& out) {
  TerminalRun result;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  const std::string program = support::program_under_test();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(out_fd, 1) < 0 || ::dup2(slave, 2) < 0) {
      ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  const auto give_up = std::chrono::steady_clock::now() + support::kHangBound;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program, the last holder of the terminal, has gone
    result.terminal.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

struct TerminalCase {
  const char* name;
  std::vector<std::string> args;
  bool shown;
};

class ProgressTerminalTest : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ProgressTerminalTest, ShowsTheLineOnlyWhereItIsWanted) {
  const TerminalCase& c = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "a POSIX pseudo-terminal";
  support::ScratchDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  support::ScratchDir logs;
  const TerminalRun run = run_on_terminal(c.args, dir.path(), logs.file("out"));
  EXPECT_EQ(run.status, 0) << run.terminal;
  // The tally went to its file whole, whatever the terminal showed.
  const std::string out = support::read_text(logs.file("out"));
  EXPECT_TRUE(out.ends_with(" bad=0\n"))
      << out.substr(out.size() - std::min<std::size_t>(out.size(), 80));
  if (!c.shown) {
    EXPECT_EQ(run.terminal, "");
    return;
  }
  // At least the first line, each rewritten in place; the last thing written erases it.
  EXPECT_NE(run.terminal.find(" of 100000000 cycles, "), std::string::npos) << run.terminal;
  EXPECT_EQ(run.terminal.find('\n'), std::string::npos) << "the line was not rewritten in place";
  const std::string erase = "\r\x1b[K";
  ASSERT_GE(run.terminal.size(), erase.size());
  EXPECT_EQ(run.terminal.substr(run.terminal.size() - erase.size()), erase) << run.terminal;
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, ProgressTerminalTest,
    // Bounded in time too, so that the run outlasts the line's first quarter second however
    // fast the machine: the line is first drawn once a rate means something.
    ::testing::Values(
        TerminalCase{"bounded_run", {"-n", "100000000", "-t", "0.6"}, true},
        TerminalCase{"turned_off", {"-n", "100000000", "-t", "0.6", "--no-progress"}, false},
        TerminalCase{"forced_on", {"-n", "100000000", "-t", "0.6", "--progress"}, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
