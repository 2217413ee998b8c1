#include "stress_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "posix_file.h"
#include "wipe.h"

namespace {

constexpr const char* kFileName = "test.dat";
constexpr std::size_t kPayloadSize = 1'000'000;
constexpr int kWipe = 1;
constexpr char kBadCreate[] = "bad creat\n";

// Zero for the whole run and never written; in zero-initialised static storage, so it costs
// no space in the binary.
unsigned char payload[kPayloadSize];

// Writes all of [data, data + size), resuming after interrupted and partial writes. Returns
// false on the first error.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// One complete line per write, so that a log cut short by a signal ends with a whole line and
// holds every line printed before it. A failed write to the console has no one to tell.
void print_line(int fd, const char* line, std::size_t size) {
  (void)write_all(fd, line, size);
}

// Opens an existing `path` for writing and empties it, but only when it is a regular file with
// a single link: never through a symbolic link, never the content of another hard link, and
// never blocking on a FIFO or device. Sets `vanished` when nothing was there to open.
UniqueFd truncate_existing(const char* path, bool& vanished) {
  UniqueFd fd(::open(path, O_WRONLY | kSafeOpenFlags));
  vanished = !fd && errno == ENOENT;
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_sole_regular_file(st) || !make_blocking(fd.get()) ||
      (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)) {
    return UniqueFd();
  }
  return fd;
}

// Creates `path` empty for writing, or empties the regular file already there: "wb", minus
// what it would do through a link or to a FIFO. Either way may be tried first; the guess only
// saves a failed open.
UniqueFd create_file(const char* path, bool probably_exists) {
  // Another process may create or delete the name between two opens; a few rounds settle it
  // unless the name is being fought over, which then counts as a failed create.
  bool try_existing = probably_exists;
  for (int attempt = 0; attempt < 4; ++attempt, try_existing = !try_existing) {
    if (try_existing) {
      bool vanished = false;
      UniqueFd fd = truncate_existing(path, vanished);
      if (!vanished) return fd;
    } else {
      // O_EXCL never follows a symbolic link, and a file it creates is regular with one link.
      UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
      if (fd || errno != EEXIST) return fd;
    }
  }
  return UniqueFd();
}

}  // namespace

std::string tally_line(const StressTally& tally) {
  char line[64];
  const int size =
      std::snprintf(line, sizeof line, "ok=%" PRIu64 " bad=%" PRIu64 "\n", tally.ok, tally.bad);
  return std::string(line, static_cast<std::size_t>(size));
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
    (void)write_all(data.get(), payload, sizeof payload);
    (void)data.close();

    // Its result is not the loop's to judge: the re-create below is what is counted.
    (void)wipe_and_delete(kFileName, kWipe);

    if (create_file(kFileName, /*probably_exists=*/false)) {
      ++tally.ok;
    } else {
      ++tally.bad;
    }
    const std::string line = tally_line(tally);
    print_line(out_fd, line.data(), line.size());
  }
  return tally;
}
