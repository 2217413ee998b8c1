#include "stress_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>

#include "file_ops.h"
#include "wipe.h"

namespace {

using Clock = CycleRecord::Clock;

constexpr std::size_t kPayloadSize = 1'000'000;
constexpr int kWipe = 1;
constexpr char kBadCreate[] = "bad creat\n";

// Zero for the whole run and never written; in zero-initialised static storage, so it costs
// no space in the binary. A larger file is written from it piece by piece, so memory does not
// grow with the file.
unsigned char payload[kPayloadSize];

// One complete line per write, so that a log cut short by a signal ends with a whole line and
// holds every line printed before it. False when the output has failed for good (a closed
// pipe, a full disk): a line that went out only in part is then taken back where it can be,
// so that no later reader finds half a line glued to the next.
bool print_line(int fd, const char* line, std::size_t size) {
  std::size_t written = 0;
  if (file_ops::write_all(fd, line, size, written)) return true;
  file_ops::take_back(fd, written);
  return false;
}

// Formats the tally line into `line`, which holds any pair of 64-bit counts, and returns its
// length. On the stack, so that a cycle allocates nothing for it.
constexpr std::size_t kTallyLineMax = 64;
std::size_t format_tally(const StressTally& tally, char (&line)[kTallyLineMax]) {
  const int size =
      std::snprintf(line, sizeof line, "ok=%" PRIu64 " bad=%" PRIu64 "\n", tally.ok, tally.bad);
  return static_cast<std::size_t>(size);
}

// Another process may create or delete the name between our steps; a few rounds settle it
// unless the name is being fought over, which then counts as a failed create.
constexpr int kCreateAttempts = 4;

// The cycle's first create: an empty regular file under `path`, as "wb" gives, but never by
// opening what another process may have put there. The name is removed first, which touches
// no content (a planted link's target, another hard link's file, a FIFO's reader all keep
// theirs), and a new file is created exclusively. Only when the name cannot be removed (a
// directory that forbids deletion, a file mounted onto the name) is the file there emptied in
// place, and then only while it is a sole regular file that the name still shows.
// Gives the file's identity, so that the wipe can insist on this very file.
UniqueFd create_file(const char* path, FileId& id) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const file_ops::Removal removal = file_ops::remove_name(path);
    if (removal == file_ops::Removal::kFailed) return UniqueFd();
    if (removal == file_ops::Removal::kRefused) {
      bool vanished = false;
      UniqueFd fd = file_ops::open_existing_emptied(path, vanished, id);
      if (fd || !vanished) return fd;
      continue;
    }
    bool taken = false;
    UniqueFd fd = file_ops::create_new(path, taken, &id);
    if (fd || !taken) return fd;
  }
  return UniqueFd();
}

// Writes `size` bytes of the payload: in one write for the usual size, from the fixed buffer
// again and again for a larger one.
bool write_payload(int fd, std::uint64_t size) {
  while (size > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPayloadSize));
    if (!file_ops::write_all(fd, payload, piece)) return false;
    size -= piece;
  }
  return true;
}

// Pauses between tries for a blocked name: short at first, since a scanner often lets go
// within microseconds, then doubling, so that a long hold costs few tries.
constexpr auto kFirstPause = std::chrono::microseconds(50);
constexpr auto kLongestPause = std::chrono::milliseconds(10);

// After a re-create found the name taken: tries again until a new file can be made under it,
// for up to `limit`. Where the wipe could not delete the file the cycle made (`ours_left`),
// each try first deletes that file again, and only that file; where it did delete it and the
// name is still pending, only the create is tried. Gives the time from `failed` until the
// create worked; nothing when it never did, failed for another reason than a taken name, or
// the run was asked to stop meanwhile (`stop`), which a wait of hours must not hold up.
std::optional<Clock::duration> wait_for_name(const char* path, const FileId& ours, bool ours_left,
                                             Clock::time_point failed, Clock::duration limit,
                                             const volatile std::sig_atomic_t* stop) {
  const Clock::time_point deadline = failed + limit;
  Clock::duration pause = kFirstPause;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline || (stop != nullptr && *stop != 0)) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    if (ours_left) (void)file_ops::remove_same(path, ours);
    bool taken = false;
    if (file_ops::create_new(path, taken)) return Clock::now() - failed;
    if (!taken) return std::nullopt;
  }
}

struct CycleSettings {
  const char* path;
  std::uint64_t size;
  bool timed;
  std::optional<Clock::duration> wait_free;
  const volatile std::sig_atomic_t* stop;
};

void fail(CycleRecord& record, CycleStep step, os::Error reason) {
  record.failed[static_cast<std::size_t>(step)] = true;
  record.reason[static_cast<std::size_t>(step)] = reason;
}

// One cycle: create and fill the file, wipe and delete it, create it again. Records what
// happened; false when the create failed, which ends the run.
bool run_cycle(const CycleSettings& settings, CycleRecord& record) {
  const auto now = [&settings] { return settings.timed ? Clock::now() : Clock::time_point(); };
  record.start = now();
  FileId made;
  UniqueFd data = create_file(settings.path, made);
  if (!data) {
    fail(record, CycleStep::kCreate, os::last_error());
    return false;
  }
  // A failed payload write or close does not stop the cycle: the wipe and the re-create are
  // what is under test, and they run on whatever the file holds. A failed close is reported
  // as the write's: it is where a file system tells of a write it could not finish.
  if (!write_payload(data.get(), settings.size)) {
    fail(record, CycleStep::kPayloadWrite, os::last_runtime_error());
    (void)data.close();
  } else if (!data.close()) {
    fail(record, CycleStep::kPayloadWrite, os::last_runtime_error());
  }
  const Clock::time_point created = now();

  // Only the file just made is wiped: a neighbour who slipped a file of its own under the
  // name meanwhile keeps it intact.
  const bool wiped_ok = wipe_and_delete_same(settings.path, kWipe, made) == 0;
  if (!wiped_ok) fail(record, CycleStep::kWipe, os::last_error());
  const Clock::time_point wiped = now();

  // Counts only if the name was free and a new file was made. A name still there means the
  // deletion failed or another process took it; truncating that file would count a cycle as
  // ok in which nothing was deleted.
  bool taken = false;
  record.ok = static_cast<bool>(file_ops::create_new(settings.path, taken));
  if (!record.ok) fail(record, CycleStep::kRecreate, os::last_error());
  const bool blocked = taken && settings.wait_free;
  const Clock::time_point recreated =
      settings.timed || blocked ? Clock::now() : Clock::time_point();

  if (settings.timed) {
    record.create = created - record.start;
    record.wipe = wiped - created;
    record.recreate = recreated - wiped;
  }
  if (blocked) {
    record.name_blocked = wait_for_name(settings.path, made, !wiped_ok, recreated,
                                        *settings.wait_free, settings.stop);
    record.never_free = !record.name_blocked;
  }
  return true;
}

// With --verbose, one line for every failure. Only a failure pays for formatting it.
class FailureLog {
 public:
  FailureLog(int fd, bool name_workers) : fd_(fd), name_workers_(name_workers) {}

  void report(const CycleRecord& record) const {
    if (fd_ < 0) return;
    for (std::size_t step = 0; step < kCycleSteps; ++step) {
      if (!record.failed[step]) continue;
      const std::string why = os::describe(record.reason[step]);
      char worker[32] = "";
      if (name_workers_) std::snprintf(worker, sizeof worker, "worker %u: ", record.worker);
      char line[512];
      const int size =
          std::snprintf(line, sizeof line, "wipe_stress: %scycle %" PRIu64 ": %s: %s\n", worker,
                        record.cycle, step_name(static_cast<CycleStep>(step)), why.c_str());
      if (size <= 0) continue;
      // Standard error that cannot be written has no one to tell; the run goes on.
      (void)file_ops::write_all(fd_, line,
                                std::min(static_cast<std::size_t>(size), sizeof line - 1));
    }
  }

 private:
  int fd_;
  bool name_workers_;
};

// Holds the workers back until it is opened, once.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    opened_.wait(hold, [this] { return open_; });
  }
  void open() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// What the workers share: the tally and its output under the one lock, the cycle numbers,
// and the word to stop.
class Run {
 public:
  Run(int out_fd, const StressConfig& config)
      : out_fd_(out_fd),
        config_(config),
        failures_(config.failure_fd, config.jobs > 1),
        start_(config.timed || config.time_limit || config.interval ? Clock::now()
                                                                    : Clock::time_point()),
        next_print_(config.interval ? start_ + *config.interval : start_) {
    result_.workers.resize(config.jobs);
  }

  void work(unsigned worker) {
    const std::string name =
        config_.jobs > 1 ? worker_file_name(config_.file_name, worker) : config_.file_name;
    const CycleSettings settings{name.c_str(), config_.file_size, config_.timed, config_.wait_free,
                                 config_.stop};
    CycleSink* const sink =
        worker <= config_.worker_sinks.size() ? config_.worker_sinks[worker - 1] : nullptr;
    StressTally& mine = result_.workers[worker - 1];
    std::uint64_t payload_failures = 0;
    std::uint64_t wipe_failures = 0;
    for (bool first = true;; first = false) {
      const std::optional<StressEnd> end = boundary(first);
      if (end) {
        finish(*end);
        break;
      }
      // A worker that comes to its first boundary late (a busy machine) still runs its cycle
      // when the run ended by time alone: every worker runs one.
      if (halt_.load(std::memory_order_relaxed) && !(first && ended_by_time())) break;
      CycleRecord record;
      record.worker = worker;
      record.cycle = next_cycle_.fetch_add(1, std::memory_order_relaxed);
      if (config_.cycle_limit != kNoCycleLimit && record.cycle > config_.cycle_limit) {
        finish(StressEnd::kCycleLimit);
        break;
      }
      const bool created = run_cycle(settings, record);
      failures_.report(record);
      if (!created) {
        if (sink != nullptr) sink->record(record);
        finish(StressEnd::kBadCreate);
        break;
      }
      payload_failures += record.failed_at(CycleStep::kPayloadWrite) ? 1 : 0;
      wipe_failures += record.failed_at(CycleStep::kWipe) ? 1 : 0;
      ++(record.ok ? mine.ok : mine.bad);
      if (!count(record)) break;
      if (sink != nullptr) sink->record(record);
    }
    const std::lock_guard<std::mutex> hold(lock_);
    result_.payload_failures += payload_failures;
    result_.wipe_failures += wipe_failures;
  }

  StressResult finish_run() {
    const Clock::time_point end = config_.timed ? Clock::now() : Clock::time_point();
    // With an interval, the tally as it ended, unless the last line already shows it.
    if (config_.interval && result_.end != StressEnd::kOutputFailed &&
        (printed_.ok != result_.tally.ok || printed_.bad != result_.tally.bad)) {
      print_tally();
    }
    if (result_.end == StressEnd::kBadCreate &&
        !print_line(out_fd_, kBadCreate, sizeof kBadCreate - 1)) {
      result_.end = StressEnd::kOutputFailed;
      result_.output_error = errno;
    }
    for (CycleSink* sink : config_.worker_sinks) {
      if (sink != nullptr) sink->finished(end);
    }
    if (config_.run_sink != nullptr) config_.run_sink->finished(end);
    return std::move(result_);
  }

  // Stops every worker at its next cycle boundary.
  void halt() { halt_.store(true, std::memory_order_relaxed); }

  void start_sinks() {
    for (CycleSink* sink : config_.worker_sinks) {
      if (sink != nullptr) sink->started(start_);
    }
    if (config_.run_sink != nullptr) config_.run_sink->started(start_);
  }

 private:
  // Why the run ends at this cycle boundary, if it does.
  // Every worker runs at least one cycle of a run bounded in time, so that a bound shorter
  // than starting the workers still tests something rather than passing on nothing.
  std::optional<StressEnd> boundary(bool first) const {
    // The boundary between cycles: the only place a run is stopped from outside.
    if (config_.stop != nullptr && *config_.stop != 0) return StressEnd::kStopped;
    if (!first && config_.time_limit && Clock::now() - start_ >= *config_.time_limit) {
      return StressEnd::kTimeLimit;
    }
    return std::nullopt;
  }

  bool ended_by_time() {
    const std::lock_guard<std::mutex> hold(lock_);
    return ended_ && result_.end == StressEnd::kTimeLimit;
  }

  // The first reason to end is the run's; every other worker stops at its next boundary.
  void finish(StressEnd end) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!ended_) {
      ended_ = true;
      result_.end = end;
    }
    halt_.store(true, std::memory_order_relaxed);
  }

  // Counts a finished cycle and prints the tally, under the one lock. False when the output
  // failed for good, which ends the run.
  bool count(CycleRecord& record) {
    const std::lock_guard<std::mutex> hold(lock_);
    ++(record.ok ? result_.tally.ok : result_.tally.bad);
    bool printed = true;
    if (!config_.interval) {
      printed = print_tally();
    } else if (const Clock::time_point now = Clock::now(); now >= next_print_) {
      printed = print_tally();
      // The next whole interval after now, in one step however many were missed.
      next_print_ += *config_.interval * ((now - next_print_) / *config_.interval + 1);
    }
    if (config_.timed) record.total = Clock::now() - record.start;
    if (config_.run_sink != nullptr) config_.run_sink->record(record);
    if (printed) return true;
    if (!ended_) {
      ended_ = true;
      result_.end = StressEnd::kOutputFailed;
      result_.output_error = errno;
    }
    halt_.store(true, std::memory_order_relaxed);
    return false;
  }

  bool print_tally() {
    char line[kTallyLineMax];
    printed_ = result_.tally;
    return print_line(out_fd_, line, format_tally(result_.tally, line));
  }

  const int out_fd_;
  const StressConfig& config_;
  const FailureLog failures_;
  const Clock::time_point start_;
  std::atomic<std::uint64_t> next_cycle_{1};
  std::atomic<bool> halt_{false};
  std::mutex lock_;  // the one lock: the tally, its output, the run sink, the end
  StressResult result_;
  bool ended_ = false;
  StressTally printed_;
  Clock::time_point next_print_;
};

}  // namespace

const char* step_name(CycleStep step) {
  switch (step) {
    case CycleStep::kCreate:
      return "create";
    case CycleStep::kPayloadWrite:
      return "payload write";
    case CycleStep::kWipe:
      return "wipe";
    case CycleStep::kRecreate:
      break;
  }
  return "re-create";
}

std::string worker_file_name(const std::string& name, unsigned worker) {
  // A leading dot starts a hidden name, not an extension.
  const std::size_t dot = name.rfind('.');
  const std::size_t stem = dot == std::string::npos || dot == 0 ? name.size() : dot;
  // Built piece by piece: at -O3, GCC 12 warns wrongly (-Wrestrict) about "-" + std::string.
  std::string result(name, 0, stem);
  result += '-';
  result += std::to_string(worker);
  result.append(name, stem);
  return result;
}

std::string tally_line(const StressTally& tally) {
  char line[kTallyLineMax];
  return std::string(line, format_tally(tally, line));
}

StressResult run_stress(int out_fd, std::uint64_t cycle_limit) {
  return run_stress(out_fd, StressConfig{.cycle_limit = cycle_limit});
}

StressResult run_stress(int out_fd, const StressConfig& config) {
  Run run(out_fd, config);
  run.start_sinks();
  if (config.jobs <= 1) {
    run.work(1);
    return run.finish_run();
  }
  // The workers wait at a gate until every one of them has been started: a thread the system
  // refuses then ends the run before any cycle has touched a file. (A mutex and a condition
  // rather than std::latch, whose wait GCC 12 builds on its atomic waits, which can miss a
  // wake-up on targets without futexes, Windows among them.)
  Gate gate;
  std::vector<std::thread> workers;
  try {
    workers.reserve(config.jobs);
    for (unsigned worker = 1; worker <= config.jobs; ++worker) {
      workers.emplace_back([&run, &gate, worker] {
        gate.wait();
        run.work(worker);
      });
    }
  } catch (...) {
    // The caller hears why; those already started stop at once.
    run.halt();
    gate.open();
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  gate.open();
  for (std::thread& worker : workers) worker.join();
  return run.finish_run();
}
