// The routine beside hostile neighbours: processes that race it for the name or swap what its
// path goes through, a file mounted onto the name, an overlay of two file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "case_name.h"
#include "platform/unique_fd.h"
#include "races.h"
#include "test_support.h"
#include "wipe/wipe.h"

namespace {

using support::operator<<;  // prints a case as its name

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
      /*unprivileged=*/false, support::kHangBound,
      [this] { return fuse_ ? fuse_->describe() : std::string(); });
  EXPECT_EQ(rounds, 0);
  expect_precious_intact();
}

INSTANTIATE_TEST_SUITE_P(Races, WipeRaceTest, support::race_cases(), support::race_case_name);

// ---- A neighbour swaps what the path goes through while the routine runs: a directory on
// the path, or the file under the name. Whatever it returns, the routine deletes only the file
// it wiped, and only in the directory the path named when the call began; 0 means that file is
// gone.

struct PathSwap {
  const char* name;
  const char* path;                      // what the routine is called on, in the scratch directory
  const char* files[2];                  // where our two files are made, each round
  void (*swap)(const std::string& dir);  // one round of the neighbour, in the scratch directory
  // Each file sits in a directory of its own, and the routine must never remove a name in the
  // one it did not start in, whatever it returns.
  bool two_directories;
};

// Results are ignored: each step is tried blindly, as fast as it can go.
void swap_directory_link(const std::string& dir) {
  for (const char* target : {"../real", "../other"}) {
    (void)::symlink(target, (dir + "/a/fresh").c_str());
    (void)::rename((dir + "/a/fresh").c_str(), (dir + "/a/b").c_str());
  }
}

void exchange_names(const std::string& dir) {
  (void)::renameat2(AT_FDCWD, (dir + "/test.dat").c_str(), AT_FDCWD, (dir + "/z").c_str(),
                    RENAME_EXCHANGE);
}

constexpr std::size_t kSwapFileSize = 4096;
constexpr unsigned char kContent[2] = {0xA5, 0x5A};

class WipePathSwapTest : public ::testing::TestWithParam<PathSwap> {};

TEST_P(WipePathSwapTest, DeletesOnlyTheFileItWiped) {
  const PathSwap& p = GetParam();
  // On tmpfs, where a round costs microseconds rather than a disk's syncs.
  ScratchDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  for (const char* sub : {"a", "real", "other"}) {
    ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0755), 0);
  }
  ASSERT_EQ(::symlink("../real", dir.file("a/b").c_str()), 0);
  const support::Racer neighbour([&p, path = dir.path()] { p.swap(path); });

  int rounds = 0;
  int wrong = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (; std::chrono::steady_clock::now() < until && wrong < 10; ++rounds) {
    // The names are free at the start of each round, so the neighbour cannot swap in a file
    // from an earlier round: it only ever swaps these two.
    UniqueFd files[2];
    for (int i = 0; i < 2; ++i) {
      const std::string name = dir.file(p.files[i]);
      files[i] = UniqueFd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_TRUE(files[i]) << name;
      const std::vector<unsigned char> bytes(kSwapFileSize, kContent[i]);
      ASSERT_EQ(::write(files[i].get(), bytes.data(), bytes.size()),
                static_cast<ssize_t>(bytes.size()));
    }
    const int result = wipe_and_delete(dir.file(p.path).c_str(), 1);

    bool deleted[2] = {};
    bool intact[2] = {};
    for (int i = 0; i < 2; ++i) {
      struct stat st {};
      ASSERT_EQ(::fstat(files[i].get(), &st), 0);
      deleted[i] = st.st_nlink == 0;
      std::vector<unsigned char> bytes(kSwapFileSize);
      ASSERT_EQ(::pread(files[i].get(), bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(bytes.size()));
      intact[i] = bytes == std::vector<unsigned char>(kSwapFileSize, kContent[i]);
    }
    // One name alone cannot be swapped, so none comes back once both are gone.
    for (const char* name : p.files) (void)::unlink(dir.file(name).c_str());
    // A file lost its last name only if it was the one wiped: the other one is intact.
    const bool deleted_only_the_wiped = !(deleted[0] && !intact[1]) && !(deleted[1] && !intact[0]);
    const bool ok = result == 0 ? (deleted[0] != deleted[1] && deleted_only_the_wiped)
                                : (!p.two_directories || deleted_only_the_wiped);
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << "round " << rounds << ": returned " << result << "; first file "
                    << (deleted[0] ? "deleted" : "kept") << (intact[0] ? ", intact" : ", wiped")
                    << "; second file " << (deleted[1] ? "deleted" : "kept")
                    << (intact[1] ? ", intact" : ", wiped");
    }
  }
  EXPECT_GT(rounds, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, WipePathSwapTest,
    ::testing::Values(
        // A symbolic link on the path, swapped between two directories by renaming a fresh link
        // onto it.
        PathSwap{"directory_link",
                 "a/b/test.dat",
                 {"real/test.dat", "other/test.dat"},
                 swap_directory_link,
                 true},
        // The file under the name and another one beside it, exchanged in one step.
        PathSwap{"exchanged_file", "test.dat", {"test.dat", "z"}, exchange_names, false}),
    support::CaseName());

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

// ---- An overlay whose layers are on two file systems: the lower on the disk, the upper on a
// small tmpfs. Its files report the upper layer's device, not the merged directory's.

TEST(WipeMountTest, FileOnAnOverlayOfTwoFileSystemsIsWipedAndDeleted) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root to mount";
  ScratchDir dir;
  const std::string lower = dir.file("lower");
  const std::string upper_fs = dir.file("upper_fs");
  const std::string merged = dir.file("merged");
  for (const std::string& sub : {lower, upper_fs, merged}) {
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  }
  if (::mount("tmpfs", upper_fs.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const support::AtScopeExit unmount_upper([&] { ::umount2(upper_fs.c_str(), MNT_DETACH); });
  ASSERT_EQ(::mkdir((upper_fs + "/upper").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((upper_fs + "/work").c_str(), 0755), 0);
  const std::string layers =
      "lowerdir=" + lower + ",upperdir=" + upper_fs + "/upper,workdir=" + upper_fs + "/work";
  if (::mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount an overlay here";
  }
  const support::AtScopeExit unmount_overlay([&] { ::umount2(merged.c_str(), MNT_DETACH); });

  const std::string data = merged + "/test.dat";
  write_file(data, 5000, kPrecious);
  struct stat file_st {};
  struct stat dir_st {};
  ASSERT_EQ(::stat(data.c_str(), &file_st), 0);
  ASSERT_EQ(::stat(merged.c_str(), &dir_st), 0);
  EXPECT_NE(file_st.st_dev, dir_st.st_dev) << "the overlay does not show what it is here for";
  const UniqueFd view(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(view);

  EXPECT_EQ(wipe_and_delete(data.c_str(), 1), 0) << std::strerror(errno);
  EXPECT_FALSE(support::name_exists(data));
  std::vector<unsigned char> after(5000);
  ASSERT_EQ(::pread(view.get(), after.data(), after.size(), 0), 5000);
  EXPECT_EQ(after, std::vector<unsigned char>(5000, 0x00)) << "deleted without the wipe";
}

}  // namespace
