// The tally line's counts, on every build: 64-bit counts printed in full, with no 32-bit
// format or conversion on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "loop/stress_loop.h"

namespace {

// The static_assert pins both counts to 64 bits, so the rows below test the format's full width.
// 4'294'967'301 is 2^32 + 5, which a 32-bit conversion would print as 5. 2'147'483'648 is 2^31,
// which a signed 32-bit format would print as negative. UINT64_MAX is the widest count, at 20
// digits.
TEST(TallyLineTest, CountsPastThirtyTwoBits) {
  static_assert(std::is_same_v<decltype(StressTally::ok), std::uint64_t> &&
                std::is_same_v<decltype(StressTally::bad), std::uint64_t>);
  EXPECT_EQ(tally_line({0, 0}), "ok=0 bad=0\n");
  EXPECT_EQ(tally_line({4'294'967'301u, 2'147'483'648u}), "ok=4294967301 bad=2147483648\n");
  EXPECT_EQ(tally_line({UINT64_MAX, UINT64_MAX}),
            "ok=18446744073709551615 bad=18446744073709551615\n");
}

// One row: the data file's name, the worker's number, and the name expected for that worker.
struct WorkerName {
  const char* name;
  unsigned worker;
  const char* expected;
};

class WorkerNameTest : public ::testing::TestWithParam<WorkerName> {};

TEST_P(WorkerNameTest, PutsTheWorkerBeforeTheLastExtension) {
  EXPECT_EQ(worker_file_name(GetParam().name, GetParam().worker), GetParam().expected);
}

// The number goes after a dash, before the last dot only: "data" has no dot and takes it at the
// end. A leading dot alone does not start an extension, so ".hidden" becomes ".hidden-4". A
// trailing dot stays after the number.
INSTANTIATE_TEST_SUITE_P(Names, WorkerNameTest,
                         ::testing::Values(WorkerName{"test.dat", 1, "test-1.dat"},
                                           WorkerName{"test.dat", 256, "test-256.dat"},
                                           WorkerName{"data", 2, "data-2"},
                                           WorkerName{"a.tar.gz", 3, "a.tar-3.gz"},
                                           WorkerName{".hidden", 4, ".hidden-4"},
                                           WorkerName{".hidden.txt", 5, ".hidden-5.txt"},
                                           WorkerName{"trailing.", 6, "trailing-6."}));

}  // namespace
