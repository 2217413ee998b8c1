// The progress line as one sees it: the real program in a tmux pane of 20, 40 or 80 columns,
// one narrowed during the run, with the tally sent to a file. tmux keeps the pane's screen as
// a terminal shows it (a line too long for it wrapped, a row left behind, text glued onto
// another), and capture-pane reads it back while the run goes on and once it has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "case_name.h"
#include "stress_process.h"
#include "test_files.h"
#include "test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs `argv` (a program looked up on PATH) and gives its standard output, or nullopt when it
// could not start, failed, or hung.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  bool hung = false;
  if (spawned == 0) {
    const auto give_up = Clock::now() + support::kHangBound;
    char buffer[4096];
    for (;;) {
      if (Clock::now() >= give_up) {
        hung = true;
        ::kill(pid, SIGKILL);
        break;
      }
      pollfd ready{fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || hung || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

// A tmux server of the test's own, on a socket in a scratch folder and with no user's
// configuration, holding one pane that runs a command. The pane stays when the command ends,
// so that its last screen can be read; the server is killed at the end of the scope, however
// the test went.
class TmuxPane {
 public:
  TmuxPane(const support::ScratchDir& dir, int columns, const std::vector<std::string>& command)
      : socket_(dir.file("tmux.socket")), config_(dir.file("tmux.conf")) {
    write_text(config_, "set -g remain-on-exit on\nset -g status off\n");
    std::vector<std::string> args{"new-session", "-d", "-x", std::to_string(columns),
                                  "-y",          "12", "--"};
    args.insert(args.end(), command.begin(), command.end());
    started_ = tmux(args).has_value();
  }
  ~TmuxPane() { (void)tmux({"kill-server"}); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return started_; }

  std::optional<std::string> tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"tmux", "-S", socket_, "-f", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    return output_of(argv);
  }

  // The pane's rows as they stand, each without the blanks at its end; tmux's own word that
  // the command has ended ("Pane is dead") left out.
  // `options`: capture-pane's, for more than the visible rows.
  std::vector<std::string> screen(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> capture{"capture-pane", "-p"};
    capture.insert(capture.end(), options.begin(), options.end());
    std::vector<std::string> rows;
    for (const std::string& row : support::lines_of(tmux(capture).value_or(""))) {
      if (row.starts_with("Pane is dead")) continue;
      rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
    }
    return rows;
  }
  // The rows that show anything.
  // `options`: as for screen().
  std::vector<std::string> shown(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> rows;
    for (const std::string& row : screen(options)) {
      if (!row.empty()) rows.push_back(row);
    }
    return rows;
  }

  void resize(int columns) const { (void)tmux({"resize-window", "-x", std::to_string(columns)}); }
  // A user's Ctrl-C at the keyboard: through the terminal, as the program's SIGINT.
  void press_ctrl_c() const { (void)tmux({"send-keys", "C-c"}); }

  // How the pane's command ended, once it has: its exit status, or the signal that ended it.
  struct End {
    int status = -1;
    int signal = 0;
    bool operator==(const End&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const End& end) {
      return out << "status " << end.status << ", signal " << end.signal;
    }
  };
  std::optional<End> wait_dead() const {
    const auto give_up = Clock::now() + support::kHangBound;
    while (Clock::now() < give_up) {
      // The pane is dead once its terminal is closed; how it ended comes a moment later.
      const std::string state =
          tmux({"display-message", "-p", "#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}"})
              .value_or("");
      End end;
      if (std::sscanf(state.c_str(), "1:%d:", &end.status) == 1) return end;
      end.status = -1;
      if (std::sscanf(state.c_str(), "1::%d", &end.signal) == 1) return end;
      // On a busy machine tmux 3.3's server can miss the SIGCHLD of a pane's command: the
      // pane is dead, its command a zombie that it never reaps, and how it ended never comes.
      // Another SIGCHLD has it reap its children; the end is still tmux's own word.
      if (state.starts_with("1:")) nudge_server();
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the pane's command never ended";
    return std::nullopt;
  }

 private:
  void nudge_server() const {
    int server = 0;
    if (std::sscanf(tmux({"display-message", "-p", "#{pid}"}).value_or("").c_str(), "%d",
                    &server) == 1 &&
        server > 1) {
      (void)::kill(server, SIGCHLD);
    }
  }
  static void write_text(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::string socket_;
  std::string config_;
  bool started_ = false;
};

bool tmux_present() {
  return output_of({"tmux", "-V"}).has_value();
}

// The cycles the tally file counts so far: its last whole line's ok and bad.
std::uint64_t counted(const std::string& tally_file) {
  const std::string text = support::read_text(tally_file);
  const std::size_t end = text.rfind('\n');
  if (end == std::string::npos || end == 0) return 0;
  const std::size_t start = text.rfind('\n', end - 1);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  const std::string line = text.substr(from, end - from);
  unsigned long long ok = 0;
  unsigned long long bad = 0;
  if (std::sscanf(line.c_str(), "ok=%llu bad=%llu", &ok, &bad) != 2) return 0;
  return ok + bad;
}

// What a row of progress says: the pace, and the time left.
struct Said {
  double rate = 0;
  double left_s = -1;
};

// A span as the line shows it ("42s", "3m05s", "2h07m") in seconds; nullopt when it is none.
std::optional<double> span_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t digits = at;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      ++digits;
    }
    if (digits == at || digits == text.size()) return std::nullopt;
    const char unit = text[digits];
    if (unit != 'h' && unit != 'm' && unit != 's') return std::nullopt;
    seconds += std::stod(text.substr(at, digits - at)) * (unit == 'h'   ? 3600
                                                          : unit == 'm' ? 60
                                                                        : 1);
    at = digits + 1;
  }
  return seconds;
}

std::optional<Said> read_row(const std::string& row) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : row + " ") {
    if (c == ' ' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  Said said;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].ends_with("/s")) continue;
    const std::string number =
        words[i] == "cycles/s" && i > 0 ? words[i - 1] : words[i].substr(0, words[i].size() - 2);
    said.rate = std::strtod(number.c_str(), nullptr);
  }
  if (words.empty() || said.rate <= 0) return std::nullopt;
  const std::size_t last = words.size() - 1;
  const std::optional<double> left =
      words[last] == "left" && last > 0 ? span_of(words[last - 1]) : span_of(words[last]);
  if (!left) return std::nullopt;
  said.left_s = *left;
  return said;
}

// The pane with one row of progress on it, once the run has counted `cycles`; it is read
// between two looks at the tally, the test's own count of the cycles and of the time since
// it started the run (`launched`), with which the row's pace and time left are compared.
void expect_one_true_row(const TmuxPane& pane, int columns, const std::string& tally_file,
                         std::uint64_t bound, std::uint64_t cycles, Clock::time_point launched) {
  std::vector<std::string> rows;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  double seconds_before = 0;
  double seconds_after = 0;
  // Only a hang ends this wait: a row that never comes right fails at the bound.
  const auto give_up = Clock::now() + support::kHangBound;
  while (Clock::now() < give_up) {
    seconds_before = std::chrono::duration<double>(Clock::now() - launched).count();
    before = counted(tally_file);
    rows = pane.shown();
    after = counted(tally_file);
    seconds_after = std::chrono::duration<double>(Clock::now() - launched).count();
    // Right after a resize the terminal shows the old line wrapped, until the next is drawn.
    if (before >= cycles && rows.size() == 1 && rows[0].size() + 2 <= std::size_t(columns)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_LT(after, bound) << "the run ended before it was looked at";
  ASSERT_EQ(rows.size(), 1u) << testing::PrintToString(rows);
  const std::string& row = rows[0];
  EXPECT_LE(row.size() + 2, std::size_t(columns)) << row;
  EXPECT_NE(row.find('%'), std::string::npos) << row;
  const std::optional<Said> said = read_row(row);
  ASSERT_TRUE(said) << "no pace or time left in: " << row;
  // The pace so far, by the test's own count and clock: at the least, fewer cycles over more
  // time; at the most, more cycles over less.
  const double slowest = double(before) / seconds_after;
  const double fastest = double(after) / seconds_before;
  EXPECT_GE(said->rate, slowest / 2)
      << row << " (" << before << " cycles in " << seconds_after << " s)";
  EXPECT_LE(said->rate, fastest * 2)
      << row << " (" << after << " cycles in " << seconds_before << " s)";
  // The time left at those paces, in the whole seconds the row shows.
  const double longest = double(bound - before) / slowest;
  const double shortest = double(bound - after) / fastest;
  EXPECT_GE(said->left_s, std::floor(shortest / 2)) << row;
  EXPECT_LE(said->left_s, std::ceil(longest * 2)) << row;
}

// What the screen shows once the run has ended: nothing. The history too: tmux writes its
// "Pane is dead" on a new line at the bottom, which scrolls the top row, where the line
// stood, out of the visible rows.
// A pane narrowed during the run reflows the wrapped line's rows into the history, where no
// terminal control reaches: there only the visible rows are checked (`resized`).
void expect_clean(const TmuxPane& pane, bool resized = false) {
  const std::vector<std::string> history{"-S", "-"};
  EXPECT_EQ(pane.shown(resized ? std::vector<std::string>{} : history), std::vector<std::string>{})
      << "left on the screen";
}

// The screen is what these cases check, which the sanitized suite covers; under
// ThreadSanitizer tmux's server does not see the pane's program end, and the line's threads
// are checked in-process (progress_test).
constexpr const char* kNotUnderTsan = "a terminal's screen, checked in the sanitized suite";

constexpr std::uint64_t kBound = 20'000;  // far more than the test waits for

struct PaneCase {
  const char* name;
  int columns;
  int narrowed_to;  // 0: never resized
};

std::ostream& operator<<(std::ostream& out, const PaneCase& c) {
  return out << c.name;
}

class ProgressPaneTest : public ::testing::TestWithParam<PaneCase> {};

// With the tally in a file, as the line is shown by default: one row, fitted to the pane, with
// a true pace and time left; then Ctrl-C, which leaves the screen clean.
TEST_P(ProgressPaneTest, OneTrueRowThatLeavesNothingBehind) {
  const PaneCase& c = GetParam();
  if (support::program_is_emulated()) GTEST_SKIP() << "a POSIX terminal";
  if (!tmux_present()) GTEST_SKIP() << "tmux is not installed (scripts/run-tests installs it)";
  if (support::kThreadSanitizer) GTEST_SKIP() << kNotUnderTsan;
  support::ScratchDir data(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  support::ScratchDir dir;
  const std::string tally = dir.file("tally.log");
  const Clock::time_point launched = Clock::now();
  const TmuxPane pane(
      dir, c.columns,
      {"sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", tally,
       support::program_under_test(), "-C", data.path(), "-n", std::to_string(kBound)});
  ASSERT_TRUE(pane.started());
  expect_one_true_row(pane, c.columns, tally, kBound, kBound / 20, launched);
  if (c.narrowed_to != 0) {
    pane.resize(c.narrowed_to);
    expect_one_true_row(pane, c.narrowed_to, tally, kBound, kBound / 10, launched);
    pane.resize(c.narrowed_to / 2);  // and at once the end, on a line wrapped anew
  }
  pane.press_ctrl_c();
  EXPECT_EQ(pane.wait_dead(), (TmuxPane::End{.signal = SIGINT})) << "ended by the signal";
  expect_clean(pane, c.narrowed_to != 0);
  const std::string out = support::read_text(tally);
  EXPECT_TRUE(out.ends_with("\n")) << "the tally ends with a whole line";
}

INSTANTIATE_TEST_SUITE_P(Panes, ProgressPaneTest,
                         ::testing::Values(PaneCase{"twenty_columns", 20, 0},
                                           PaneCase{"forty_columns", 40, 0},
                                           PaneCase{"eighty_columns", 80, 0},
                                           PaneCase{"narrowed_during_the_run", 80, 30}),
                         support::CaseName());

// A run that reaches its bound in a narrow pane erases its line as it ends.
TEST(ProgressPaneEndTest, ARunThatEndsLeavesNoRowBehind) {
  if (support::program_is_emulated()) GTEST_SKIP() << "a POSIX terminal";
  if (!tmux_present()) GTEST_SKIP() << "tmux is not installed (scripts/run-tests installs it)";
  if (support::kThreadSanitizer) GTEST_SKIP() << kNotUnderTsan;
  support::ScratchDir data(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  support::ScratchDir dir;
  const std::string tally = dir.file("tally.log");
  const TmuxPane pane(dir, 40,
                      {"sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", tally,
                       support::program_under_test(), "-C", data.path(), "-n", "1000"});
  ASSERT_TRUE(pane.started());
  // The line is up before the end: the erase has something to erase.
  const auto give_up = Clock::now() + support::kHangBound;
  bool seen = false;
  while (!seen && Clock::now() < give_up && counted(tally) < 1000) {
    for (const std::string& row : pane.shown()) seen = seen || row.find('%') != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pane.wait_dead(), TmuxPane::End{.status = 0});
  expect_clean(pane);
  EXPECT_TRUE(support::read_text(tally).ends_with("ok=1000 bad=0\n"));
  if (!seen) GTEST_SKIP() << "the run ended before its line was seen";
}

// With the tally on the same terminal, --progress is refused before anything runs: the tally
// would break into the line, and the line come between every two of its lines.
TEST(ProgressPaneEndTest, ForcedOntoTheTallysTerminalIsRefused) {
  if (support::program_is_emulated()) GTEST_SKIP() << "a POSIX terminal";
  if (!tmux_present()) GTEST_SKIP() << "tmux is not installed (scripts/run-tests installs it)";
  if (support::kThreadSanitizer) GTEST_SKIP() << kNotUnderTsan;
  support::ScratchDir data;
  support::ScratchDir dir;
  const TmuxPane pane(
      dir, 80, {support::program_under_test(), "-C", data.path(), "-n", "100", "--progress"});
  ASSERT_TRUE(pane.started());
  EXPECT_EQ(pane.wait_dead(), TmuxPane::End{.status = 2});
  // Its rows, and those that went up into the pane's history, as one text. On a busy machine
  // tmux may tell of the end before its screen shows the last words (seen once in a CI run of
  // eight cores), so the screen is read again until they show, or a hang bound passes.
  constexpr std::string_view kRefusal = "wipe_stress: --progress: standard output is the terminal";
  std::string text;
  for (const auto give_up = Clock::now() + support::kHangBound;;) {
    text.clear();
    for (const std::string& row : pane.screen({"-J", "-S", "-"})) text += row;
    if (text.find(kRefusal) != std::string::npos || Clock::now() >= give_up) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(text.find(kRefusal), std::string::npos) << text;
  EXPECT_EQ(text.find("ok="), std::string::npos) << text;
  EXPECT_EQ(support::entries(data.path()), std::vector<std::string>{}) << "nothing was touched";
}

}  // namespace
