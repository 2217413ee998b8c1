#include "stress_loop.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "file_ops.h"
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
    if (file_ops::remove_name(path) == file_ops::Removal::kRefused) {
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

}  // namespace

std::string tally_line(const StressTally& tally) {
  char line[kTallyLineMax];
  return std::string(line, format_tally(tally, line));
}

StressResult run_stress(int out_fd, std::uint64_t cycle_limit) {
  StressResult result;
  StressTally& tally = result.tally;
  // Once nothing can be reported any more, the run has no point: it stops at once.
  const auto output_failed = [&result] {
    result.end = StressEnd::kOutputFailed;
    result.output_error = errno;
    return result;
  };
  for (std::uint64_t cycle = 0; cycle_limit == kNoCycleLimit || cycle < cycle_limit; ++cycle) {
    FileId created;
    UniqueFd data = create_file(kFileName, created);
    if (!data) {
      if (!print_line(out_fd, kBadCreate, sizeof kBadCreate - 1)) return output_failed();
      result.end = StressEnd::kBadCreate;
      return result;
    }
    // A failed payload write or close does not stop the cycle: the wipe and the re-create are
    // what is under test, and they run on whatever the file holds.
    (void)file_ops::write_all(data.get(), payload, sizeof payload);
    (void)data.close();

    // Only the file just made is wiped: a neighbour who slipped a file of its own under the
    // name meanwhile keeps it intact. The result is not the loop's to judge: the re-create
    // below is what is counted.
    (void)wipe_and_delete_same(kFileName, kWipe, created);

    if (recreate_file(kFileName)) {
      ++tally.ok;
    } else {
      ++tally.bad;
    }
    char line[kTallyLineMax];
    if (!print_line(out_fd, line, format_tally(tally, line))) return output_failed();
  }
  return result;
}
