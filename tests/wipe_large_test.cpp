// The wipe on files past 2 GiB and past 4 GiB, on every build: where a length or an offset is
// held in 32 bits (a long on Windows, a size_t or DWORD on a 32-bit build), the first length
// turns negative and the second wraps to 5, and a pass then stops short or never starts.
//
// Marker bytes, none of them 0xFF or 0x00, sit at sample points on both sides of 2^31 and
// 2^32 and on the last byte; the rest of the file is holes. A pass that covers the exact length
// has replaced every marker and left the length alone.
//
// What the first pass wrote is gone once the second has run, and nothing outside the routine
// can see the file between the two. So this program is linked with a seam around the routine's
// own platform call file_ops::sync_to_storage (--wrap; see CMakeLists.txt): at each sync it
// reads the sample points through a view of the file that never stands in the way of the
// overwrite or the deletion, and that still shows the content once the name is deleted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sync_seam.h"
#include "test_files.h"
#include "wipe/wipe.h"
#include "wipe_fixture.h"

namespace {

std::function<void()> on_sync;

}  // namespace

extern "C" {
bool WIPE_SYNC_SYMBOL(__wrap_)(std::FILE* stream) {
  const bool synced = WIPE_SYNC_SYMBOL(__real_)(stream);
  if (on_sync) on_sync();
  return synced;
}
}

namespace {

using support::FileView;
using support::name_exists;

constexpr std::int64_t k2GiB = std::int64_t{1} << 31;
constexpr std::int64_t k4GiB = std::int64_t{1} << 32;

using Samples = std::vector<std::pair<std::int64_t, unsigned char>>;

// Where the markers go in a file of `length` bytes, each with its own value.
Samples samples_for(std::int64_t length) {
  Samples samples;
  unsigned char marker = 0x11;
  for (const std::int64_t offset :
       {std::int64_t{0}, std::int64_t{1024}, length / 3, k2GiB - 1, k2GiB, k4GiB - 1, k4GiB}) {
    if (offset < length - 1) samples.emplace_back(offset, marker++);
  }
  samples.emplace_back(length - 1, marker);
  return samples;
}

// The file's length and the bytes at the sample points, as the view shows them.
struct Seen {
  std::int64_t size = -1;
  std::vector<int> bytes;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  out << "size " << seen.size << ", bytes";
  for (const int byte : seen.bytes) out << ' ' << byte;
  return out;
}

Seen look(const FileView& view, const Samples& samples) {
  Seen seen{view.size(), {}};
  for (const auto& sample : samples) seen.bytes.push_back(view.byte_at(sample.first));
  return seen;
}

// The file at its length, holding `byte` at every sample point.
Seen filled(std::int64_t length, std::size_t samples, int byte) {
  return Seen{length, std::vector<int>(samples, byte)};
}

class LargeFileWipeTest : public WipeTest, public ::testing::WithParamInterface<std::int64_t> {
 protected:
  void TearDown() override {
    on_sync = nullptr;
    WipeTest::TearDown();
  }
};

TEST_P(LargeFileWipeTest, BothPassesCoverTheExactLength) {
  const std::int64_t length = GetParam();
  // The passes fill the holes: without room for all of it the wipe fails for want of space.
  const std::uintmax_t available = std::filesystem::space(dir_.path()).available;
  ASSERT_GE(available, static_cast<std::uintmax_t>(length))
      << "too little free space for the test in " << dir_.path();
  const Samples samples = samples_for(length);
  support::write_bytes_at(path_, samples);
  FileView view(path_);
  ASSERT_TRUE(view.is_open());
  Seen before{length, {}};
  for (const auto& sample : samples) before.bytes.push_back(sample.second);
  ASSERT_EQ(look(view, samples), before);

  std::vector<Seen> at_sync;
  on_sync = [&] { at_sync.push_back(look(view, samples)); };
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 0);
  on_sync = nullptr;

  ASSERT_EQ(at_sync.size(), 2u);
  EXPECT_EQ(at_sync[0], filled(length, samples.size(), 0xFF)) << "at the first pass's sync";
  EXPECT_EQ(at_sync[1], filled(length, samples.size(), 0x00)) << "at the second pass's sync";
  // What the deletion left behind, still readable through the view.
  EXPECT_EQ(look(view, samples), filled(length, samples.size(), 0x00)) << "after the deletion";
  view.close();
  EXPECT_FALSE(name_exists(path_));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LargeFileWipeTest, ::testing::Values(k2GiB + 1, k4GiB + 5),
                         [](const auto& case_info) {
                           return case_info.param == k2GiB + 1 ? std::string("2GiB_plus_1")
                                                               : std::string("4GiB_plus_5");
                         });

}  // namespace
