#include "stress_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "file_ops.h"
#include "os.h"
#include "run_stats.h"
#include "wipe.h"

namespace {

constexpr const char* kFileName = "test.dat";
constexpr std::size_t kPayloadSize = 1'000'000;
constexpr int kWipe = 1;
constexpr char kBadCreate[] = "bad creat\n";

// Zero for the whole run and never written; in zero-initialised static storage, so it costs
// no space in the binary.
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

// The cycle's re-create: counts only if the name was free and a new file was made. A name
// still there means the deletion failed or another process took it; truncating that file
// would count a cycle as ok in which nothing was deleted.
UniqueFd recreate_file(const char* path) {
  bool taken = false;
  return file_ops::create_new(path, taken);
}

// With --verbose, one line for every failure. Only a failure pays for formatting it; the
// caller takes the reason at once, before any other call can change it.
class FailureLog {
 public:
  explicit FailureLog(int fd) : fd_(fd) {}
  explicit operator bool() const { return fd_ >= 0; }

  void report(std::uint64_t cycle, const char* step, os::Error reason) const {
    const std::string why = os::describe(reason);
    char line[512];
    const int size = std::snprintf(line, sizeof line, "wipe_stress: cycle %" PRIu64 ": %s: %s\n",
                                   cycle, step, why.c_str());
    if (size <= 0) return;
    // Standard error that cannot be written has no one to tell; the run goes on.
    (void)file_ops::write_all(fd_, line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
  }

 private:
  int fd_;
};

}  // namespace

std::string tally_line(const StressTally& tally) {
  char line[kTallyLineMax];
  return std::string(line, format_tally(tally, line));
}

StressResult run_stress(int out_fd, std::uint64_t cycle_limit) {
  return run_stress(out_fd, StressConfig{.cycle_limit = cycle_limit});
}

StressResult run_stress(int out_fd, const StressConfig& config) {
  using Clock = std::chrono::steady_clock;
  StressResult result;
  StressTally& tally = result.tally;
  const FailureLog failures(config.failure_fd);
  RunStats* const stats = config.stats;
  // Without --stats the clock is never read: a cycle costs what it did before.
  const auto now = [stats] { return stats != nullptr ? Clock::now() : Clock::time_point(); };
  Clock::time_point cycle_start = now();
  if (stats != nullptr) stats->start = cycle_start;

  for (std::uint64_t cycle = 1;; ++cycle) {
    // The boundary between cycles: the only place a run is stopped from outside.
    if (config.stop != nullptr && *config.stop != 0) {
      result.end = StressEnd::kStopped;
      break;
    }
    if (config.cycle_limit != kNoCycleLimit && cycle > config.cycle_limit) break;

    FileId made;
    UniqueFd data = create_file(kFileName, made);
    if (!data) {
      if (failures) failures.report(cycle, "create", os::last_error());
      result.end = StressEnd::kBadCreate;
      if (!print_line(out_fd, kBadCreate, sizeof kBadCreate - 1)) {
        result.end = StressEnd::kOutputFailed;
        result.output_error = errno;
      }
      break;
    }
    // A failed payload write or close does not stop the cycle: the wipe and the re-create are
    // what is under test, and they run on whatever the file holds. A failed close is reported
    // as the write's: it is where a file system tells of a write it could not finish.
    if (!file_ops::write_all(data.get(), payload, sizeof payload)) {
      if (failures) failures.report(cycle, "payload write", os::last_runtime_error());
      (void)data.close();
    } else if (!data.close() && failures) {
      failures.report(cycle, "payload write", os::last_runtime_error());
    }
    const Clock::time_point created = now();

    // Only the file just made is wiped: a neighbour who slipped a file of its own under the
    // name meanwhile keeps it intact. Its result is only reported, not counted: the re-create
    // below is what is counted.
    if (wipe_and_delete_same(kFileName, kWipe, made) != 0) {
      if (failures) failures.report(cycle, "wipe", os::last_error());
      if (stats != nullptr) ++stats->wipe_failures;
    }
    const Clock::time_point wiped = now();

    if (recreate_file(kFileName)) {
      ++tally.ok;
    } else {
      if (failures) failures.report(cycle, "re-create", os::last_error());
      ++tally.bad;
    }
    const Clock::time_point recreated = now();

    char line[kTallyLineMax];
    if (!print_line(out_fd, line, format_tally(tally, line))) {
      result.end = StressEnd::kOutputFailed;
      result.output_error = errno;
      break;
    }
    if (stats != nullptr) {
      const Clock::time_point cycle_end = Clock::now();
      stats->record(Step::kCreate, created - cycle_start);
      stats->record(Step::kWipe, wiped - created);
      stats->record(Step::kRecreate, recreated - wiped);
      stats->record(Step::kCycle, cycle_end - cycle_start);
      cycle_start = cycle_end;
    }
  }
  if (stats != nullptr) stats->end = Clock::now();
  return result;
}
