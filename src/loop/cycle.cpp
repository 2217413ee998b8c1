#include "loop/cycle.h"

#include <algorithm>
#include <cstddef>
#include <thread>

#include "loop/defaults.h"
#include "platform/file_ops.h"
#include "wipe/wipe.h"

namespace stress_cycle {

namespace {

// As long as the default file, which is then written in one piece.
constexpr std::size_t kPayloadSize = kDefaultFileSize;
constexpr int kWipe = 1;

// Zero for the whole run and never written; in zero-initialised static storage, so it costs
// no space in the binary. A larger file is written from it piece by piece, so memory does not
// grow with the file.
unsigned char payload[kPayloadSize];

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
// for up to `limit`. Where the wipe overwrote the file the cycle made but could not delete it
// (`delete_again`), each try first deletes that file again, and only that file; where it did
// delete it and the name is still pending, only the create is tried. Gives the time from
// `failed` until the create worked; nothing when it never did, failed for another reason than
// a taken name, or the run was asked to stop meanwhile (`stop`), which a wait of hours must
// not hold up.
std::optional<Clock::duration> wait_for_name(const char* path, const FileId& ours,
                                             bool delete_again, Clock::time_point failed,
                                             Clock::duration limit, const std::atomic<int>* stop) {
  const Clock::time_point deadline = deadline_after(failed, limit);
  Clock::duration pause = kFirstPause;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline || (stop != nullptr && stop->load(std::memory_order_relaxed) != 0)) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    if (delete_again) (void)file_ops::remove_same(path, ours);
    bool taken = false;
    if (file_ops::create_new(path, taken)) return Clock::now() - failed;
    if (!taken) return std::nullopt;
  }
}

void fail(CycleRecord& record, Step step, os::Error reason) {
  record.failed[static_cast<std::size_t>(step)] = true;
  record.reason[static_cast<std::size_t>(step)] = reason;
}

}  // namespace

Clock::time_point deadline_after(Clock::time_point from, Clock::duration after) {
  if (after <= Clock::duration::zero()) return from;
  if (after >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + after;
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::kCreating:
      return "create";
    case Phase::kWiping:
      return "wipe";
    case Phase::kRecreating:
      return "re-create";
    case Phase::kWaitingForName:
      return "wait for the name";
    case Phase::kTally:
      return "tally";
    case Phase::kReporting:
      return "reporting";
    case Phase::kQueued:
    case Phase::kIdle:
      break;
  }
  return "between cycles";
}

void run_cycle(const CycleSettings& settings, CycleRecord& record, std::atomic<Phase>& phase) {
  const auto now = [&settings] { return settings.timed ? Clock::now() : Clock::time_point(); };
  record.start = now();
  phase.store(Phase::kCreating, std::memory_order_relaxed);
  FileId made;
  UniqueFd data = create_file(settings.path, made);
  if (!data) {
    fail(record, Step::kCreate, os::last_error());
    record.created = false;
    return;
  }
  // A failed payload write or close does not stop the cycle: the wipe and the re-create are
  // what is under test, and they run on whatever the file holds. A failed close is reported
  // as the write's: it is where a file system tells of a write it could not finish.
  if (!write_payload(data.get(), settings.size)) {
    fail(record, Step::kPayloadWrite, os::last_runtime_error());
    (void)data.close();
  } else if (!data.close()) {
    fail(record, Step::kPayloadWrite, os::last_runtime_error());
  }
  const Clock::time_point created = now();

  // Only the file just made is wiped: a neighbour who slipped a file of its own under the
  // name meanwhile keeps it intact.
  phase.store(Phase::kWiping, std::memory_order_relaxed);
  bool overwritten = false;
  const bool wiped_ok = wipe_and_delete_same(settings.path, kWipe, made, &overwritten) == 0;
  if (!wiped_ok) fail(record, Step::kWipe, os::last_error());
  const Clock::time_point wiped = now();

  // Counts only if the name was free and a new file was made. A name still there means the
  // deletion failed or another process took it; truncating that file would count a cycle as
  // ok in which nothing was deleted.
  phase.store(Phase::kRecreating, std::memory_order_relaxed);
  bool taken = false;
  record.ok = static_cast<bool>(file_ops::create_new(settings.path, taken));
  if (!record.ok) fail(record, Step::kRecreate, os::last_error());
  // A name is blocked only where the cycle let go of it: the wipe deleted the file, or
  // overwrote it and had its deletion refused. A wipe that never wrote (a scanner refused its
  // open) leaves the file in place, unwiped; deleting it now would destroy content nobody
  // overwrote, and the wait would time the program's own deletion. The next create clears it.
  const bool blocked = taken && settings.wait_free && (wiped_ok || overwritten);
  const Clock::time_point recreated =
      settings.timed || blocked ? Clock::now() : Clock::time_point();

  if (settings.timed) {
    record.create = created - record.start;
    record.wipe = wiped - created;
    record.recreate = recreated - wiped;
  }
  if (blocked) {
    phase.store(Phase::kWaitingForName, std::memory_order_relaxed);
    record.name_blocked = wait_for_name(settings.path, made, !wiped_ok, recreated,
                                        *settings.wait_free, settings.stop);
    record.never_free = !record.name_blocked;
  }
}

std::optional<Step> out_of_descriptors(const CycleRecord& record) {
  for (std::size_t step = 0; step < kCycleSteps; ++step) {
    if (record.failed[step] && os::out_of_descriptors(record.reason[step])) {
      return static_cast<Step>(step);
    }
  }
  return std::nullopt;
}

}  // namespace stress_cycle
