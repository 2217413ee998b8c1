// The progress line: one line on a terminal, rewritten in place while a bounded run goes on,
// with how far it has come, how fast, its tally and the time left; erased before the summary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "loop/cycle_record.h"

// Whether a run shows the progress line. --progress and --no-progress decide when given
// (`forced`); otherwise a bounded run shows it when standard error is a terminal that someone
// watches and standard output is not, so that it never mixes into the tally on a screen, and a
// tally taken by a file or a pipe leaves the terminal quiet without it.
bool progress_wanted(std::optional<bool> forced, bool bounded, bool stderr_is_tty,
                     bool stdout_is_tty);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // What the run is bounded by: -n, -t, both (whichever comes first ends it), or neither.
  struct Bound {
    std::uint64_t cycles = 0;  // 0: none
    std::optional<Clock::duration> duration = {};
  };

  // The line goes to `fd` (standard error); `start` is when the run began, by the run's own
  // clock, from which the pace and the time left are had.
  ProgressLine(int fd, Bound bound, Clock::time_point start);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Called by the run as often as it likes, from any thread: rewrites the line only when at
  // least kGap has passed since it last did, and otherwise costs one atomic load.
  void update(std::uint64_t done, std::uint64_t ok, std::uint64_t bad, Clock::time_point now);
  // Erases the line, if one was written, so that what follows starts on a clean line.
  void clear();

  // The line's text for these figures, without the carriage return and the erase, fitted
  // into a terminal `width` columns wide (0: whole). A carriage return goes back only to the
  // last row of a wrapped line, so it never wraps: it leaves the last column free, where some
  // terminals wrap at once, and one more for the "^C" a terminal echoes after it on Ctrl-C.
  // Narrower, ok and bad go first, then the count, then the words: at 20 columns it still
  // says "40% 1500/s 1s left"; below that it keeps what whole words fit.
  std::string text(std::uint64_t done, std::uint64_t ok, std::uint64_t bad, Clock::time_point now,
                   int width = 0) const;

  // Four lines a second: lively to watch, and a write the run never notices.
  static constexpr Clock::duration kGap = std::chrono::milliseconds(250);

 private:
  const int fd_;
  const Bound bound_;
  const Clock::time_point start_;
  // When the line may be written next, as ticks of Clock since its epoch.
  std::atomic<Clock::rep> next_due_;
  std::mutex writing_;  // one writer at a time; the others skip their turn
  // Under writing_: the columns of the line that stands on the terminal (0: none), written
  // from the start of a row.
  std::size_t shown_ = 0;

  // Back to the start of the line that stands: a carriage return, and, where the window was
  // narrowed below it since and the terminal wrapped it anew (as most do), up over the rows
  // it now takes, erasing them. Under writing_.
  std::string back_to_start(int width) const;
};

// A span of time as the line shows it: "42s", "3m05s", "2h07m".
std::string progress_time(std::chrono::nanoseconds span);

// The progress line fed from the records: cycles done, ok and bad, as the tally counts them.
// Erased when the run finishes, before anything else is written to the terminal.
class ProgressReporter : public Reporter {
 public:
  ProgressReporter(int fd, ProgressLine::Bound bound) : fd_(fd), bound_(bound) {}
  void started(Clock::time_point when) override { line_.emplace(fd_, bound_, when); }
  void record(const CycleRecord& cycle) override {
    if (!cycle.created) return;
    ++(cycle.ok ? ok_ : bad_);
    line_->update(ok_ + bad_, ok_, bad_, Clock::now());
  }
  void finished(Clock::time_point /*when*/) override {
    if (line_) line_->clear();  // a run refused before it started has no line
  }

 private:
  int fd_;
  ProgressLine::Bound bound_;
  std::optional<ProgressLine> line_;
  std::uint64_t ok_ = 0;
  std::uint64_t bad_ = 0;
};
