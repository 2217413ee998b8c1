// The routine beside hostile neighbours: processes that race it for the name, a file mounted
// onto the name, a process that appends while it wipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "races.h"
#include "test_support.h"
#include "wipe.h"

namespace {

using support::read_file;
using support::ScratchDir;
using support::write_file;

constexpr unsigned char kPrecious = 0x5A;

// ---- Racing processes: the neighbour's file never loses a byte.

class WipeRaceTest : public support::RaceTest {};

TEST_P(WipeRaceTest, NeverWritesTheNeighboursFile) {
  const auto neighbours = start_neighbours(1);
  // Our side: a file of our own under the name, wiped and deleted, again and again.
  const int rounds = support::run_in_child(
      [&] {
        const std::vector<unsigned char> ours(64 * 1024, 0xA5);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        int n = 0;
        for (; std::chrono::steady_clock::now() < until; ++n) {
          const int fd = ::open(data_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd >= 0) {
            (void)!::write(fd, ours.data(), ours.size());
            ::close(fd);
          }
          (void)wipe_and_delete(data_.c_str(), 1);
        }
        return n > 0 ? 0 : 1;
      },
      /*unprivileged=*/false, std::chrono::seconds(30));
  EXPECT_EQ(rounds, 0);
  expect_precious_intact();
}

INSTANTIATE_TEST_SUITE_P(Races, WipeRaceTest, support::race_cases(), support::race_case_name);

// ---- A file mounted onto the name: another name for the same content.

TEST(WipeMountTest, BindMountedFileIsRefusedAndKeepsItsContent) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root to mount";
  ScratchDir dir;
  const std::string precious = dir.file("precious");
  const std::string data = dir.file("test.dat");
  write_file(precious, 4096, kPrecious);
  write_file(data, 0, 0);
  if (::mount(precious.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here";
  }
  const int result = wipe_and_delete(data.c_str(), 1);
  const int error = errno;
  ::umount2(data.c_str(), MNT_DETACH);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(read_file(precious), std::vector<unsigned char>(4096, kPrecious));
}

}  // namespace
