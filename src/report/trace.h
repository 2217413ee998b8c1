// --trace: one CSV line per cycle, gathered in a buffer of its own and written in large
// pieces, never a write per cycle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "loop/cycle_record.h"
#include "platform/os.h"
#include "platform/unique_fd.h"

class TraceWriter : public Reporter {
 public:
  // The header line is the first thing written. `fd` is the open trace file.
  explicit TraceWriter(UniqueFd fd);

  // Whether the buffer could be had; a writer without it is refused before the run.
  bool allocated() const { return buffer_ != nullptr; }
  // Gives the writer its file, when it was made without one: the buffer is had first, so that
  // a run that cannot have it is refused before the trace file is touched.
  void attach(UniqueFd fd) { fd_ = std::move(fd); }

  void started(Clock::time_point when) override;
  void record(const CycleRecord& cycle) override;
  // Writes out what is left and closes the file.
  void finished(Clock::time_point when) override;

  // Once a write has failed the trace stops, and the run goes on; this tells why.
  bool failed() const { return failed_; }
  // The trace file, open until finished().
  int fd() const { return fd_.get(); }
  os::Error error() const { return error_; }

  // Bytes gathered before they are written: some thousands of lines.
  static constexpr std::size_t kBufferSize = 256 * 1024;

 private:
  void append(const char* text, std::size_t size);
  void flush();

  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  Clock::time_point start_;
  bool failed_ = false;
  os::Error error_;
};

// The trace's first line.
inline constexpr char kTraceHeader[] =
    "worker,cycle,start_s,create_us,wipe_us,recreate_us,name_blocked_us,outcome,failed_step,"
    "reason\n";
