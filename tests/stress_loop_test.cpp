// The stress loop in-process, for what the program cannot show from outside.
#include "loop/stress_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

// Runs in the scratch directory and comes back, whatever happens.
class StressLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(home_); }

  support::ScratchDir dir_;
  std::filesystem::path home_;
};

TEST_F(StressLoopTest, ManyCyclesLeakNoDescriptorsAndLeaveAnEmptyFile) {
  constexpr std::uint64_t kCycles = 500;
  const int out = ::open(dir_.file("out.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  const std::size_t fds_before = support::count_open_fds();

  const StressResult result = run_stress(out, kCycles);
  const StressTally& tally = result.tally;

  EXPECT_EQ(support::count_open_fds(), fds_before);
  ::close(out);
  EXPECT_EQ(tally.ok, kCycles);
  EXPECT_EQ(tally.bad, 0u);
  // Between cycles, after a successful re-create, the file is there and empty.
  EXPECT_TRUE(support::name_exists("test.dat"));
  EXPECT_EQ(std::filesystem::file_size("test.dat"), 0u);
  const std::string log = support::read_text(dir_.file("out.log"));
  EXPECT_EQ(log.substr(log.size() - tally_line(tally).size()), tally_line(tally));
}

}  // namespace
