// The check after the deletion, on tmpfs and on a FUSE file system (bindfs), where a look at a
// file that lost its last name asks a daemon that may have forgotten it: a wipe that worked is
// reported as such, and a file swapped in under the name by renames is never taken for the one
// wiped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "mounts.h"
#include "platform/unique_fd.h"
#include "test_support.h"
#include "wipe/wipe.h"

namespace {

using support::ScratchDir;

constexpr std::size_t kSize = 64 * 1024;
constexpr unsigned char kContent[2] = {0xA5, 0x5A};

struct Place {
  const char* name;
  bool bindfs;
};

std::ostream& operator<<(std::ostream& out, const Place& p) {
  return out << p.name;
}

class WipeOnFuseTest : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    base_.emplace(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    dir_ = base_->path();
    if (!GetParam().bindfs) return;
    if (!support::have_program("bindfs")) GTEST_SKIP() << "bindfs is not installed";
    for (const char* sub : {"source", "mount"}) {
      ASSERT_EQ(::mkdir(base_->file(sub).c_str(), 0755), 0);
    }
    fuse_.emplace(
        std::vector<std::string>{"bindfs", "-f", base_->file("source"), base_->file("mount")},
        base_->file("mount"));
    ASSERT_TRUE(fuse_->mounted()) << fuse_->error();
    dir_ = base_->file("mount");
  }

  std::string file(const char* name) const { return dir_ + "/" + name; }

  UniqueFd make(const char* name, unsigned char byte) const {
    UniqueFd fd(::open(file(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const std::vector<unsigned char> bytes(kSize, byte);
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(kSize));
    return fd;
  }

  // Declared first, so that the mount goes only after what is in it.
  std::optional<ScratchDir> base_;
  std::optional<support::FuseMount> fuse_;
  std::string dir_;
};

TEST_P(WipeOnFuseTest, AWipeThatWorkedIsReportedSo) {
  for (int round = 0; round < 20; ++round) {
    const UniqueFd held = make("test.dat", kContent[0]);
    ASSERT_EQ(wipe_and_delete(file("test.dat").c_str(), 1), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(held.get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0U);
    std::vector<unsigned char> bytes(kSize);
    ASSERT_EQ(::pread(held.get(), bytes.data(), kSize, 0), static_cast<ssize_t>(kSize));
    EXPECT_EQ(bytes, std::vector<unsigned char>(kSize, 0x00));
  }
}

// A neighbour swaps test.dat and z by three renames, over and over, through the same mount.
// Whenever the routine says it deleted the file, exactly one of the two lost its name, and it
// is the one it wiped; the other keeps every byte.
TEST_P(WipeOnFuseTest, AFileSwappedInByRenamesIsNeverTakenForTheWipedOne) {
  int rounds = 0;
  int wrong = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (; std::chrono::steady_clock::now() < until && wrong < 10; ++rounds) {
    UniqueFd files[2] = {make("test.dat", kContent[0]), make("z", kContent[1])};
    int result = 0;
    {
      const support::Racer neighbour([data = file("test.dat"), z = file("z"), spare = file("y")] {
        (void)::rename(data.c_str(), spare.c_str());
        (void)::rename(z.c_str(), data.c_str());
        (void)::rename(spare.c_str(), z.c_str());
      });
      result = wipe_and_delete(file("test.dat").c_str(), 1);
    }
    bool deleted[2] = {};
    bool intact[2] = {};
    for (int i = 0; i < 2; ++i) {
      struct stat st {};
      ASSERT_EQ(::fstat(files[i].get(), &st), 0);
      deleted[i] = st.st_nlink == 0;
      std::vector<unsigned char> bytes(kSize);
      ASSERT_EQ(::pread(files[i].get(), bytes.data(), kSize, 0), static_cast<ssize_t>(kSize));
      intact[i] = bytes == std::vector<unsigned char>(kSize, kContent[i]);
    }
    // The neighbour is gone: nothing brings a name back into the next round.
    for (const char* name : {"test.dat", "z", "y"}) (void)::unlink(file(name).c_str());
    // 0 also when the name showed nothing at the look, mid-swap: then nothing was touched.
    const bool untouched = !deleted[0] && !deleted[1] && intact[0] && intact[1];
    const bool only_the_wiped = deleted[0] != deleted[1] &&
                                (deleted[0] ? !intact[0] && intact[1] : !intact[1] && intact[0]);
    if (result == 0 && !untouched && !only_the_wiped) {
      ++wrong;
      ADD_FAILURE() << "round " << rounds << ": reported deleted; first file "
                    << (deleted[0] ? "deleted" : "kept") << (intact[0] ? ", intact" : ", wiped")
                    << "; second file " << (deleted[1] ? "deleted" : "kept")
                    << (intact[1] ? ", intact" : ", wiped");
    }
  }
  EXPECT_GT(rounds, 0);
}

INSTANTIATE_TEST_SUITE_P(Places, WipeOnFuseTest,
                         ::testing::Values(Place{"tmpfs", false}, Place{"bindfs", true}),
                         support::CaseName());

}  // namespace
