#include "stress_loop.h"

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
// holds every line printed before it. A failed write to the console has no one to tell.
void print_line(int fd, const char* line, std::size_t size) {
  (void)file_ops::write_all(fd, line, size);
}

// Formats the tally line into `line`, which holds any pair of 64-bit counts, and returns its
// length. On the stack, so that a cycle allocates nothing for it.
constexpr std::size_t kTallyLineMax = 64;
std::size_t format_tally(const StressTally& tally, char (&line)[kTallyLineMax]) {
  const int size =
      std::snprintf(line, sizeof line, "ok=%" PRIu64 " bad=%" PRIu64 "\n", tally.ok, tally.bad);
  return static_cast<std::size_t>(size);
}

// Creates `path` empty for writing, or empties the sole regular file already there: "wb",
// minus what it would do through a link, to another hard link's content or to a FIFO.
// `probably_exists` only decides which way is tried first, to save a failed open.
UniqueFd create_file(const char* path, bool probably_exists) {
  // Another process may create or delete the name between two opens; a few rounds settle it
  // unless the name is being fought over, which then counts as a failed create.
  bool try_existing = probably_exists;
  for (int attempt = 0; attempt < 4; ++attempt, try_existing = !try_existing) {
    bool absent = false;
    bool present = false;
    UniqueFd fd = try_existing ? file_ops::open_existing_emptied(path, absent)
                               : file_ops::create_new(path, present);
    if (fd || !(absent || present)) return fd;
  }
  return UniqueFd();
}

}  // namespace

std::string tally_line(const StressTally& tally) {
  char line[kTallyLineMax];
  return std::string(line, format_tally(tally, line));
}

StressTally run_stress(int out_fd, std::uint64_t cycle_limit) {
  StressTally tally;
  for (std::uint64_t cycle = 0; cycle_limit == kNoCycleLimit || cycle < cycle_limit; ++cycle) {
    // The previous cycle's re-create normally left an empty file behind.
    UniqueFd data = create_file(kFileName, /*probably_exists=*/true);
    if (!data) {
      print_line(out_fd, kBadCreate, sizeof kBadCreate - 1);
      break;
    }
    // A failed payload write or close does not stop the cycle: the wipe and the re-create are
    // what is under test, and they run on whatever the file holds.
    (void)file_ops::write_all(data.get(), payload, sizeof payload);
    (void)data.close();

    // Its result is not the loop's to judge: the re-create below is what is counted.
    (void)wipe_and_delete(kFileName, kWipe);

    if (create_file(kFileName, /*probably_exists=*/false)) {
      ++tally.ok;
    } else {
      ++tally.bad;
    }
    char line[kTallyLineMax];
    print_line(out_fd, line, format_tally(tally, line));
  }
  return tally;
}
