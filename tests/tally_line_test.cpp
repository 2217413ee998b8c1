// The tally line's counts, on every build: 64-bit counts printed in full, with no 32-bit
// format or conversion on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "stress_loop.h"

namespace {

TEST(TallyLineTest, CountsPastThirtyTwoBits) {
  static_assert(std::is_same_v<decltype(StressTally::ok), std::uint64_t> &&
                std::is_same_v<decltype(StressTally::bad), std::uint64_t>);
  EXPECT_EQ(tally_line({0, 0}), "ok=0 bad=0\n");
  EXPECT_EQ(tally_line({4'294'967'301u, 2'147'483'648u}), "ok=4294967301 bad=2147483648\n");
  EXPECT_EQ(tally_line({UINT64_MAX, UINT64_MAX}),
            "ok=18446744073709551615 bad=18446744073709551615\n");
}

}  // namespace
