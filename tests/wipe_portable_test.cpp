// The routine's behaviour that is the same on every platform, on real files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/unique_fd.h"
#include "test_files.h"
#include "wipe/wipe.h"
#include "wipe_fixture.h"

namespace {

using support::name_exists;
using support::read_file;
using support::write_file;

// ---- Lengths: both passes, then the name is gone.

class WipeLengthTest : public WipeTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WipeLengthTest, WipesAndDeletes) {
  write_file(path_, GetParam(), kOld);
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 0);
  EXPECT_FALSE(name_exists(path_));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WipeLengthTest,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 1'000'000));

// ---- Names that name nothing are "already gone", and nothing is created for them.

TEST_F(WipeTest, MissingFileIsAlreadyGoneAndNothingIsCreated) {
  for (const int wipe : {0, 1}) {
    EXPECT_EQ(wipe_and_delete(path_.c_str(), wipe), 0) << "wipe=" << wipe;
    EXPECT_FALSE(name_exists(path_));
  }
  EXPECT_EQ(wipe_and_delete(dir_.file("no_such_dir/victim").c_str(), 1), 0);
  const std::string under_a_file = path_ + "/child";
  write_file(path_, 10, kOld);
  EXPECT_EQ(wipe_and_delete(under_a_file.c_str(), 1), 0);
  EXPECT_EQ(read_file(path_).size(), 10u);
}

// ---- A caller that made the file itself is owed its wipe: a name that shows nothing (the file
// was renamed away) or another file is a failure, and every file keeps its name and content.

class WipeSameTest : public WipeTest {
 protected:
  // Makes the caller's file at `path_`, as the stress loop does, and gives its identity.
  FileId make_own_file() {
    bool exists = false;
    FileId id;
    UniqueFd fd = file_ops::create_new(path_.c_str(), exists, &id);
    EXPECT_TRUE(fd);
    const std::vector<unsigned char> bytes(3000, kOld);
    EXPECT_TRUE(file_ops::write_all(fd.get(), bytes.data(), bytes.size()));
    EXPECT_TRUE(fd.close());
    return id;
  }
};

TEST_F(WipeSameTest, FileRenamedAwayIsAFailureNotAlreadyGone) {
  const FileId own = make_own_file();
  const std::string away = dir_.file("away");
  std::filesystem::rename(path_, away);
  for (const int wipe : {1, 0}) {
    EXPECT_EQ(wipe_and_delete_same(path_.c_str(), wipe, own), 1) << "wipe=" << wipe;
  }
  EXPECT_EQ(read_file(away), std::vector<unsigned char>(3000, kOld));
}

TEST_F(WipeSameTest, AnotherFileUnderTheNameIsNeitherWrittenNorDeleted) {
  const FileId own = make_own_file();
  std::filesystem::rename(path_, dir_.file("away"));
  write_file(path_, 2000, 0x5A);
  for (const int wipe : {1, 0}) {
    EXPECT_EQ(wipe_and_delete_same(path_.c_str(), wipe, own), 1) << "wipe=" << wipe;
  }
  EXPECT_EQ(read_file(path_), std::vector<unsigned char>(2000, 0x5A));
}

TEST_F(WipeTest, DeleteWithoutWipeWritesNothing) {
  // A second hard link shows the content as it is after the call.
  write_file(path_, 5000, kOld);
  const std::string other = dir_.file("other");
  std::filesystem::create_hard_link(path_, other);
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 0), 0);
  EXPECT_FALSE(name_exists(path_));
  EXPECT_EQ(read_file(other), std::vector<unsigned char>(5000, kOld));
}

// ---- file_length

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class FileLengthTest : public WipeTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(FileLengthTest, MeasuresAndRewinds) {
  // Sparse where the file system allows, so that lengths past 4 GiB cost nothing.
  write_file(path_, 0, 0);
  std::filesystem::resize_file(path_, static_cast<std::uintmax_t>(GetParam()));
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path_.c_str(), "rb"));
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fseek(f.get(), 7, SEEK_SET), 0);
  EXPECT_EQ(file_length(f.get()), GetParam());
  // Back at the start: the next read gets the first byte.
  EXPECT_EQ(std::ftell(f.get()), 0);
}

// Past 2 GiB a 32-bit signed length has turned negative, past 4 GiB an unsigned one has
// wrapped.
INSTANTIATE_TEST_SUITE_P(Lengths, FileLengthTest,
                         ::testing::Values(0, 1, 1'000'000, (std::int64_t{1} << 31) + 1,
                                           (std::int64_t{1} << 32) + 5));

}  // namespace
