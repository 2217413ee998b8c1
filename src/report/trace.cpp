#include "report/trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/file_ops.h"

namespace {

double microseconds(Reporter::Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// A reason as one CSV field: quoted, with quotes doubled, since the system's words may hold
// commas.
std::string csv_field(const std::string& text) {
  std::string field = "\"";
  for (const char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + "\"";
}

}  // namespace

TraceWriter::TraceWriter(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(new (std::nothrow) char[kBufferSize]) {}

void TraceWriter::started(Clock::time_point when) {
  start_ = when;
  append(kTraceHeader, sizeof kTraceHeader - 1);
}

void TraceWriter::record(const CycleRecord& cycle) {
  // One line per cycle that counted: a create that failed ended the run without a tally line.
  if (!cycle.created) return;
  // The first step that failed explains the cycle: a wipe that could not delete is why the
  // re-create then found the name taken.
  std::size_t first = kCycleSteps;
  for (std::size_t step = 0; step < kCycleSteps && first == kCycleSteps; ++step) {
    if (cycle.failed[step]) first = step;
  }
  char blocked[32] = "";
  if (cycle.name_blocked) {
    std::snprintf(blocked, sizeof blocked, "%.1f", microseconds(*cycle.name_blocked));
  }
  const std::string reason =
      first == kCycleSteps ? std::string() : csv_field(os::describe_with_code(cycle.reason[first]));
  char line[1024];
  const int size = std::snprintf(
      line, sizeof line, "%u,%" PRIu64 ",%.6f,%.1f,%.1f,%.1f,%s,%s,%s,%s\n", cycle.worker,
      cycle.cycle, std::chrono::duration<double>(cycle.start - start_).count(),
      microseconds(cycle.create), microseconds(cycle.wipe), microseconds(cycle.recreate), blocked,
      cycle.ok ? "ok" : "bad", first == kCycleSteps ? "" : step_name(static_cast<Step>(first)),
      reason.c_str());
  if (size > 0) append(line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
}

void TraceWriter::finished(Clock::time_point /*when*/) {
  flush();
  if (!failed_ && !fd_.close()) {
    failed_ = true;
    error_ = os::last_runtime_error();
  }
}

void TraceWriter::append(const char* text, std::size_t size) {
  if (failed_) return;
  if (kBufferSize - used_ < size) flush();
  if (failed_) return;
  std::memcpy(buffer_.get() + used_, text, size);
  used_ += size;
}

void TraceWriter::flush() {
  if (failed_ || used_ == 0) return;
  std::size_t written = 0;
  if (!file_ops::write_all(fd_.get(), buffer_.get(), used_, written)) {
    failed_ = true;
    error_ = os::last_runtime_error();
    // The buffer holds whole lines; a line the file took only in part is taken back, so that
    // the trace ends with a whole one, as the tally does.
    std::size_t whole = written;
    while (whole > 0 && buffer_[whole - 1] != '\n') --whole;
    file_ops::take_back(fd_.get(), written - whole);
  }
  used_ = 0;
}
