#include "report/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/file_ops.h"
#include "platform/os.h"

namespace {

using Clock = ProgressLine::Clock;

// The terminal's controls: back to the start of the line, and erase from there to its end.
constexpr char kReturn[] = "\r";
constexpr char kEraseToEnd[] = "\x1b[K";
// Erase from the cursor to the end of the screen.
constexpr char kEraseBelow[] = "\x1b[J";

double seconds(Clock::duration span) {
  return std::chrono::duration<double>(span).count();
}

std::string whole_percent(double share) {
  const double clamped = std::clamp(share, 0.0, 1.0);
  std::string text = std::to_string(static_cast<int>(std::floor(clamped * 100.0)));
  text += '%';
  return text;
}

// Cycles a second: whole numbers from 10 up, one decimal below, where a slow disk or a big
// file lives.
std::string rate_text(double rate) {
  char text[32];
  if (rate >= 10.0) {
    std::snprintf(text, sizeof text, "%.0f", rate);
  } else {
    std::snprintf(text, sizeof text, "%.1f", rate);
  }
  return text;
}

}  // namespace

bool progress_wanted(std::optional<bool> forced, bool bounded, bool stderr_is_tty,
                     bool stdout_is_tty) {
  if (forced) return *forced;
  return bounded && stderr_is_tty && !stdout_is_tty;
}

std::string progress_time(std::chrono::nanoseconds span) {
  const long long total =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(span).count());
  char text[48];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%llds", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", total / 3600, total % 3600 / 60);
  }
  return text;
}

ProgressLine::ProgressLine(int fd, Bound bound, Clock::time_point start)
    : fd_(fd), bound_(bound), start_(start), next_due_((start + kGap).time_since_epoch().count()) {}

std::string ProgressLine::text(std::uint64_t done, std::uint64_t ok, std::uint64_t bad,
                               Clock::time_point now, int width) const {
  const Clock::duration elapsed = std::max(Clock::duration::zero(), now - start_);
  const double rate = elapsed > Clock::duration::zero() ? double(done) / seconds(elapsed) : 0.0;

  // The pieces, each built by appending only: at -O3, GCC 12 warns wrongly about a literal
  // put before a std::string.
  std::string count;     // how far, in the bounds' own terms
  std::string done_too;  // the cycles done, where no cycle bound counts them
  std::string percent;   // of the bound nearest its end; empty with no bound
  double share = -1;
  std::optional<double> left_s;
  if (bound_.cycles != 0) {
    count += std::to_string(done);
    count += " of ";
    count += std::to_string(bound_.cycles);
    count += " cycles";
    share = double(done) / double(bound_.cycles);
    if (rate > 0) left_s = double(bound_.cycles - std::min(done, bound_.cycles)) / rate;
  } else {
    done_too += std::to_string(done);
    done_too += " cycles";
  }
  if (bound_.duration) {
    if (!count.empty()) count += ", ";
    count += progress_time(elapsed);
    count += " of ";
    count += progress_time(*bound_.duration);
    share = std::max(share, seconds(elapsed) / seconds(*bound_.duration));
    const double time_left = std::max(0.0, seconds(*bound_.duration - elapsed));
    left_s = left_s ? std::min(*left_s, time_left) : time_left;
  }
  if (share >= 0) percent = whole_percent(share);
  const std::string pace = rate > 0 ? rate_text(rate) : std::string();
  std::string tally = "ok=";
  tally += std::to_string(ok);
  tally += " bad=";
  tally += std::to_string(bad);
  // Rounded up: a run with a fraction of a second to go has not 0 s left.
  const std::string left =
      left_s ? progress_time(std::chrono::seconds(static_cast<long long>(std::ceil(*left_s))))
             : std::string();

  // The line as long as it can be, then shorter and shorter: the first that fits is shown.
  const auto join = [](std::initializer_list<std::pair<std::string_view, std::string_view>> pieces,
                       std::string_view between) {
    std::string line;
    for (const auto& [piece, after] : pieces) {
      if (piece.empty()) continue;
      if (!line.empty()) line += between;
      line += piece;
      line += after;
    }
    return line;
  };
  std::string whole = count;
  if (!percent.empty()) {
    whole += " (";
    whole += percent;
    whole += ")";
  }
  const std::string full =
      join({{whole, ""}, {done_too, ""}, {pace, " cycles/s"}, {tally, ""}, {left, " left"}}, ", ");
  if (width <= 0) return full;
  // Past the count, the share stands for it; with no bound to share, the cycles done.
  const std::string& lead = percent.empty() ? done_too : percent;
  const std::string shorter[] = {
      full,
      join({{whole, ""}, {done_too, ""}, {pace, " cycles/s"}, {left, " left"}}, ", "),
      join({{lead, ""}, {pace, " cycles/s"}, {left, " left"}}, ", "),
      join({{lead, ""}, {pace, "/s"}, {left, " left"}}, " "),
      join({{lead, ""}, {pace, "/s"}, {left, ""}}, " "),
      join({{lead, ""}, {left, " left"}}, " "),
  };
  const std::size_t room = static_cast<std::size_t>(std::max(0, width - 2));
  for (const std::string& line : shorter) {
    if (line.size() <= room) return line;
  }
  // Whole words of the shortest, as many as fit.
  const std::string& last = shorter[std::size(shorter) - 1];
  const std::size_t cut = last.rfind(' ', room);
  return last.substr(0, cut == std::string::npos ? room : cut);
}

std::string ProgressLine::back_to_start(int width) const {
  std::string controls = kReturn;
  const auto columns = static_cast<std::size_t>(width);
  if (width > 0 && shown_ > columns) {
    // The cursor stands after the line's last character, on the last of the rows it was
    // wrapped into. A terminal that cut the line instead (xterm) loses the rows above it.
    controls += "\x1b[";
    controls += std::to_string((shown_ - 1) / columns);
    controls += "A";
    controls += kEraseBelow;
  }
  return controls;
}

void ProgressLine::update(std::uint64_t done, std::uint64_t ok, std::uint64_t bad,
                          Clock::time_point now) {
  const Clock::rep ticks = now.time_since_epoch().count();
  if (ticks < next_due_.load(std::memory_order_relaxed)) return;
  const std::unique_lock<std::mutex> lock(writing_, std::try_to_lock);
  if (!lock.owns_lock() || ticks < next_due_.load(std::memory_order_relaxed)) return;
  next_due_.store((now + kGap).time_since_epoch().count(), std::memory_order_relaxed);
  // Measured at every line, a quarter second apart: a resized window is met at the next.
  const int width = os::terminal_width(fd_);
  const std::string body = text(done, ok, bad, now, width);
  std::string line = back_to_start(width);
  line += body;
  line += kEraseToEnd;
  // A terminal that cannot take the line has no one to tell; the run goes on.
  (void)file_ops::write_all(fd_, line.data(), line.size());
  shown_ = body.size();
}

void ProgressLine::clear() {
  const std::lock_guard<std::mutex> lock(writing_);
  // For good: a late update from a worker must not draw the line again under the summary.
  next_due_.store(std::numeric_limits<Clock::rep>::max(), std::memory_order_relaxed);
  if (shown_ == 0) return;
  std::string erase = back_to_start(os::terminal_width(fd_));
  erase += kEraseToEnd;
  (void)file_ops::write_all(fd_, erase.data(), erase.size());
  shown_ = 0;
}
