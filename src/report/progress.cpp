#include "report/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/file_ops.h"

namespace {

using Clock = ProgressLine::Clock;

// The terminal's controls: back to the start of the line, and erase from there to its end.
constexpr char kReturn[] = "\r";
constexpr char kEraseToEnd[] = "\x1b[K";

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
                               Clock::time_point now) const {
  const Clock::duration elapsed = std::max(Clock::duration::zero(), now - start_);
  const double rate = elapsed > Clock::duration::zero() ? double(done) / seconds(elapsed) : 0.0;

  // Built piece by piece, appending only: at -O3, GCC 12 warns wrongly about a literal put
  // before a std::string.
  std::string line;
  double share = -1;  // of the bound that is nearest its end; below 0 with no bound
  std::optional<double> left_s;
  if (bound_.cycles != 0) {
    line += std::to_string(done);
    line += " of ";
    line += std::to_string(bound_.cycles);
    line += " cycles";
    share = double(done) / double(bound_.cycles);
    if (rate > 0) left_s = double(bound_.cycles - std::min(done, bound_.cycles)) / rate;
  }
  if (bound_.duration) {
    if (!line.empty()) line += ", ";
    line += progress_time(elapsed);
    line += " of ";
    line += progress_time(*bound_.duration);
    share = std::max(share, seconds(elapsed) / seconds(*bound_.duration));
    const double time_left = std::max(0.0, seconds(*bound_.duration - elapsed));
    left_s = left_s ? std::min(*left_s, time_left) : time_left;
  }
  if (share >= 0) {
    line += " (";
    line += whole_percent(share);
    line += ")";
  }
  if (bound_.cycles == 0) {
    if (!line.empty()) line += ", ";
    line += std::to_string(done);
    line += " cycles";
  }
  if (rate > 0) {
    line += ", ";
    line += rate_text(rate);
    line += " cycles/s";
  }
  line += ", ok=";
  line += std::to_string(ok);
  line += " bad=";
  line += std::to_string(bad);
  if (left_s) {
    // Rounded up: a run with a fraction of a second to go has not 0 s left.
    line += ", ";
    line += progress_time(std::chrono::seconds(static_cast<long long>(std::ceil(*left_s))));
    line += " left";
  }
  return line;
}

void ProgressLine::update(std::uint64_t done, std::uint64_t ok, std::uint64_t bad,
                          Clock::time_point now) {
  const Clock::rep ticks = now.time_since_epoch().count();
  if (ticks < next_due_.load(std::memory_order_relaxed)) return;
  const std::unique_lock<std::mutex> lock(writing_, std::try_to_lock);
  if (!lock.owns_lock() || ticks < next_due_.load(std::memory_order_relaxed)) return;
  next_due_.store((now + kGap).time_since_epoch().count(), std::memory_order_relaxed);
  std::string line = kReturn;
  line += text(done, ok, bad, now);
  line += kEraseToEnd;
  // A terminal that cannot take the line has no one to tell; the run goes on.
  (void)file_ops::write_all(fd_, line.data(), line.size());
  shown_ = true;
}

void ProgressLine::clear() {
  const std::lock_guard<std::mutex> lock(writing_);
  // For good: a late update from a worker must not draw the line again under the summary.
  next_due_.store(std::numeric_limits<Clock::rep>::max(), std::memory_order_relaxed);
  if (!shown_) return;
  constexpr char kErase[] = "\r\x1b[K";
  (void)file_ops::write_all(fd_, kErase, sizeof kErase - 1);
  shown_ = false;
}
