// The progress line, in-process with a made-up clock: when it is wanted, what it says for a
// bound and a pace, and what reaches the terminal (how often, in place, erased at the end).
#include "report/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"

namespace {

using namespace std::chrono_literals;
using Clock = ProgressLine::Clock;

// ---- When the line is shown.

struct Wanted {
  const char* name;
  // nullopt when neither --progress nor --no-progress was given; true or false then overrides
  // every other field, as the forced cases show.
  std::optional<bool> forced;
  // False for an endless run, which shows nothing unless forced.
  bool bounded;
  bool stderr_is_tty;
  bool stdout_is_tty;
  // Unforced, the line shows only for a bounded run whose standard error is a terminal and whose
  // standard output is not.
  bool shown;
};

class ProgressWantedTest : public ::testing::TestWithParam<Wanted> {};

TEST_P(ProgressWantedTest, ShownOnAWatchedTerminalWhileTheTallyGoesElsewhere) {
  const Wanted& w = GetParam();
  EXPECT_EQ(progress_wanted(w.forced, w.bounded, w.stderr_is_tty, w.stdout_is_tty), w.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ProgressWantedTest,
    ::testing::Values(Wanted{"tally_to_a_file_on_a_terminal", std::nullopt, true, true, false,
                             true},
                      Wanted{"tally_on_the_terminal_too", std::nullopt, true, true, true, false},
                      Wanted{"standard_error_to_a_file", std::nullopt, true, false, false, false},
                      Wanted{"nothing_a_terminal", std::nullopt, true, false, true, false},
                      Wanted{"an_endless_run", std::nullopt, false, true, false, false},
                      Wanted{"forced_on_without_a_terminal", true, true, false, false, true},
                      Wanted{"forced_on_for_an_endless_run", true, false, false, true, true},
                      Wanted{"forced_off_where_it_would_show", false, true, true, false, false}),
    support::CaseName());

// ---- What the line says.

struct Said {
  const char* name;
  // Either bound, both, or neither; with both, the bound nearer its end gives the share and the
  // time left.
  ProgressLine::Bound bound;
  Clock::duration elapsed;
  std::uint64_t done;
  std::uint64_t ok;
  std::uint64_t bad;
  const char* text;
};

class ProgressTextTest : public ::testing::TestWithParam<Said> {};

TEST_P(ProgressTextTest, SaysHowFarHowFastAndHowLongToGo) {
  const Said& s = GetParam();
  // A made-up start one hour past the clock's epoch; each case's elapsed time is added to it, so
  // only the difference reaches text().
  const Clock::time_point start{1h};
  // File descriptor -1: this test only asks text() for the words, which it returns rather than
  // writes.
  const ProgressLine line(-1, s.bound, start);
  EXPECT_EQ(line.text(s.done, s.ok, s.bad, start + s.elapsed), s.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressTextTest,
    ::testing::Values(
        Said{"cycles",
             {.cycles = 1000},
             2s,
             250,
             249,
             1,
             "250 of 1000 cycles (25%), 125 cycles/s, ok=249 bad=1, 6s left"},
        Said{"duration",
             {.duration = 60s},
             15s,
             4200,
             4200,
             0,
             "15s of 1m00s (25%), 4200 cycles, 280 cycles/s, ok=4200 bad=0, 45s left"},
        // With both, the bound nearest its end gives the share and the time left.
        Said{"cycles_end_first",
             {.cycles = 1000, .duration = 1h},
             9s,
             900,
             900,
             0,
             "900 of 1000 cycles, 9s of 1h00m (90%), 100 cycles/s, ok=900 bad=0, 1s left"},
        Said{"time_ends_first",
             {.cycles = 1'000'000, .duration = 10s},
             5s,
             500,
             500,
             0,
             "500 of 1000000 cycles, 5s of 10s (50%), 100 cycles/s, ok=500 bad=0, 5s left"},
        // Slow cycles (a big file, a slow disk): the pace with a decimal, the time left
        // rounded up.
        Said{"slow_cycles",
             {.cycles = 10},
             2s,
             3,
             3,
             0,
             "3 of 10 cycles (30%), 1.5 cycles/s, ok=3 bad=0, 5s left"},
        // Nothing done yet: no pace, and so no time left to guess.
        Said{"at_the_start", {.cycles = 100}, 0s, 0, 0, 0, "0 of 100 cycles (0%), ok=0 bad=0"},
        // The last cycle runs past the time asked for: never past 100%, never below 0 s.
        Said{"past_the_time",
             {.duration = 1s},
             1200ms,
             50,
             48,
             2,
             "1s of 1s (100%), 50 cycles, 42 cycles/s, ok=48 bad=2, 0s left"},
        Said{"minutes_left",
             {.cycles = 10'000'000},
             125s,
             1'000'000,
             999'990,
             10,
             "1000000 of 10000000 cycles (10%), 8000 cycles/s, ok=999990 bad=10, 18m45s left"},
        Said{"hours",
             {.duration = 3h},
             90min,
             5'400'000,
             5'400'000,
             0,
             "1h30m of 3h00m (50%), 5400000 cycles, 1000 cycles/s, ok=5400000 bad=0, 1h30m "
             "left"},
        Said{"no_bound", {}, 2s, 1234, 1234, 0, "1234 cycles, 617 cycles/s, ok=1234 bad=0"}),
    support::CaseName());

// ---- What reaches the terminal.

// The read end of a pipe that the line writes to, drained without waiting.
class Terminal {
 public:
  // Non-blocking, so take() stops at an empty pipe instead of waiting for more.
  Terminal() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Terminal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The write end, handed to ProgressLine. The Terminal still owns it and closes both ends when it
  // is destroyed.
  int fd() const { return fds_[1]; }
  // What was written since the last look.
  std::string take() {
    std::string text;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Each drawing returns to column 0, writes the text, then erases the rest of the row, so a shorter
// line leaves none of a longer one behind.
std::string drawn(const std::string& text) {
  return "\r" + text + "\x1b[K";
}

// Trace: at 100 ms nothing is drawn yet. At 250 ms, 2 cycles in 0.25 s is 8.0/s, and 8 to go take
// 1 s. At 400 ms, less than a quarter second has passed since the last drawing, so nothing. At 500
// ms, 4 in 0.5 s is 8.0/s, and 6 to go take 0.75 s, rounded up to 1s. After clear(), even an
// update at 5 s draws nothing.
TEST(ProgressLineTest, RewritesOneLineAtMostFourTimesASecondAndErasesItForGood) {
  Terminal terminal;
  const Clock::time_point start{1h};
  ProgressLine line(terminal.fd(), {.cycles = 10}, start);
  line.update(1, 1, 0, start + 100ms);
  EXPECT_EQ(terminal.take(), "") << "a run shorter than a quarter second shows nothing";
  line.update(2, 2, 0, start + 250ms);
  EXPECT_EQ(terminal.take(), drawn("2 of 10 cycles (20%), 8.0 cycles/s, ok=2 bad=0, 1s left"));
  line.update(3, 2, 1, start + 400ms);
  EXPECT_EQ(terminal.take(), "");
  line.update(4, 3, 1, start + 500ms);
  EXPECT_EQ(terminal.take(), drawn("4 of 10 cycles (40%), 8.0 cycles/s, ok=3 bad=1, 1s left"));
  line.clear();
  EXPECT_EQ(terminal.take(), "\r\x1b[K");
  line.update(9, 8, 1, start + 5s);
  EXPECT_EQ(terminal.take(), "") << "drawn again under the summary";
}

TEST(ProgressLineTest, ClearingWhatWasNeverDrawnWritesNothing) {
  Terminal terminal;
  const Clock::time_point start{1h};
  ProgressLine line(terminal.fd(), {.duration = 1s}, start);
  // At 10 ms the line is still within its first quarter second, so nothing is drawn and clear()
  // has nothing to erase.
  line.update(1, 1, 0, start + 10ms);
  line.clear();
  EXPECT_EQ(terminal.take(), "");
}

// Workers call it at once: each line reaches the terminal whole, never two interleaved.
TEST(ProgressLineTest, WorkersAtOnceDrawWholeLines) {
  Terminal terminal;
  const Clock::time_point start{1h};
  ProgressLine line(terminal.fd(), {.cycles = 40'000}, start);
  std::vector<std::thread> workers;
  // Four threads each count 1 to 10000 with i milliseconds, so the made-up times span 10 s and
  // arrive out of order across threads.
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&line, start] {
      for (std::uint64_t i = 1; i <= 10'000; ++i) {
        line.update(i, i, 0, start + std::chrono::milliseconds(i));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  line.clear();
  const std::string text = terminal.take();
  ASSERT_TRUE(text.ends_with("\r\x1b[K"));
  std::size_t lines = 0;
  // The final erase "\r\x1b[K" is 4 bytes: once `at` reaches it, at + 4 equals the size and the
  // loop stops, so the erase is not counted as a line.
  for (std::size_t at = 0; at + 4 < text.size(); ++lines) {
    ASSERT_EQ(text[at], '\r') << text.substr(at, 80);
    const std::size_t end = text.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos);
    const std::string body = text.substr(at + 1, end - at - 1);
    // A carriage return inside a body would mean two drawings interleaved.
    EXPECT_EQ(body.find('\r'), std::string::npos) << body;
    EXPECT_TRUE(body.find(" of 40000 cycles (") != std::string::npos) << body;
    // Skips the three bytes of ESC [ K to the next drawing's carriage return.
    at = end + 3;
  }
  // Ten seconds of made-up time, one line a quarter second at most.
  EXPECT_GE(lines, 1u);
  // Ten seconds at one drawing per quarter second is 40 drawings; the bound allows 41.
  EXPECT_LE(lines, 41u);
}

struct Span {
  const char* name;
  // Nanoseconds, so literals in h, min, s and ms all convert to it without a cast.
  std::chrono::nanoseconds span;
  const char* text;
};

class ProgressTimeTest : public ::testing::TestWithParam<Span> {};

// 60 s gives "1m00s": the second unit always has two digits. Hours go past 24 rather than turning
// into days. Parts of a second are dropped, and a negative span shows as 0s.
TEST_P(ProgressTimeTest, ShowsTheTwoLargestUnits) {
  EXPECT_EQ(progress_time(GetParam().span), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, ProgressTimeTest,
    ::testing::Values(Span{"none", 0s, "0s"}, Span{"below_a_second", 999ms, "0s"},
                      Span{"seconds", 59s, "59s"}, Span{"a_minute", 60s, "1m00s"},
                      Span{"minutes", 3599s, "59m59s"}, Span{"an_hour", 3600s, "1h00m"},
                      Span{"days_in_hours", 50h + 7min, "50h07m"},
                      Span{"negative_as_none", -5s, "0s"}),
    support::CaseName());

}  // namespace
