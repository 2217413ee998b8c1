// The payload's length as --size asks for it, seen where it counts: at each of the wipe's
// syncs, the file holds exactly that many bytes. A seam around the routine's own sync
// (--wrap; see CMakeLists.txt) looks at the file there. Built for every platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "case_name.h"
#include "loop/stress_loop.h"
#include "sync_seam.h"
#include "test_files.h"

namespace {

std::vector<std::int64_t> sizes_at_sync;

std::int64_t size_of(std::FILE* stream) {
#if defined(_WIN32)
  return ::_filelengthi64(::_fileno(stream));
#else
  struct stat st {};
  return ::fstat(::fileno(stream), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
#endif
}

}  // namespace

extern "C" {
bool WIPE_SYNC_SYMBOL(__wrap_)(std::FILE* stream) {
  sizes_at_sync.push_back(size_of(stream));
  return WIPE_SYNC_SYMBOL(__real_)(stream);
}
}

namespace {

struct SizeCase {
  const char* name;
  std::uint64_t size;
};

class PayloadSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PayloadSizeTest, EveryPassOfEveryCycleSeesTheWholeSize) {
  const SizeCase& c = GetParam();
  support::ScratchDir dir;
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const support::AtScopeExit back([&home] { std::filesystem::current_path(home); });
#if defined(_WIN32)
  const char* kNowhere = "NUL";
#else
  const char* kNowhere = "/dev/null";
#endif
  std::FILE* out = std::fopen(kNowhere, "wb");
  ASSERT_NE(out, nullptr);
  sizes_at_sync.clear();
  constexpr std::uint64_t kCycles = 3;
  const StressResult result =
      run_stress(::fileno(out),
                 StressConfig{.file_name = "big.bin", .file_size = c.size, .cycle_limit = kCycles});
  std::fclose(out);
  EXPECT_EQ(result.tally.ok, kCycles);
  EXPECT_EQ(result.facts.payload_failures, 0u);
  EXPECT_EQ(result.facts.wipe_failures, 0u);
  // Two passes a cycle, each synced.
  EXPECT_EQ(sizes_at_sync,
            std::vector<std::int64_t>(2 * kCycles, static_cast<std::int64_t>(c.size)));
  EXPECT_EQ(std::filesystem::file_size("big.bin"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PayloadSizeTest,
                         ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                                           SizeCase{"one_kib_and_one", 1025},
                                           SizeCase{"as_by_default", 1'000'000},
                                           // Written from the 1,000,000-byte payload buffer four
                                           // times, the last in part.
                                           SizeCase{"three_mib_and_three", 3 * 1024 * 1024 + 3}),
                         support::CaseName());

}  // namespace
