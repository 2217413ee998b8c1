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
    UniqueFd data = file_ops::create_file(kFileName, /*probably_exists=*/true);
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

    if (file_ops::create_file(kFileName, /*probably_exists=*/false)) {
      ++tally.ok;
    } else {
      ++tally.bad;
    }
    const std::string line = tally_line(tally);
    print_line(out_fd, line.data(), line.size());
  }
  return tally;
}
