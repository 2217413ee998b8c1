// The routine on real files under Windows (run here under Wine), under the conditions Windows
// itself has. The other processes that hold files open are stood in for by handles of our
// own: sharing is checked per handle. What is the same everywhere is in wipe_portable_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "test_files.h"
#include "wipe.h"
#include "wipe_fixture.h"

namespace {

using support::name_exists;
using support::read_file;
using support::write_file;

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Held = std::unique_ptr<void, HandleCloser>;

// Another opener of `path`, as a scanner or indexer would be.
Held hold(const std::string& path, DWORD access, DWORD share) {
  HANDLE h = ::CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return Held(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

TEST_F(WipeTest, FileWithAnotherHardLinkIsNotOverwritten) {
  const std::string other = dir_.file("other");
  write_file(path_, 5000, kOld);
  ASSERT_TRUE(::CreateHardLinkA(other.c_str(), path_.c_str(), nullptr));
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  EXPECT_EQ(read_file(path_), std::vector<unsigned char>(5000, kOld));
  EXPECT_EQ(read_file(other), std::vector<unsigned char>(5000, kOld));
}

TEST_F(WipeTest, SymbolicLinkIsNeverFollowed) {
  const std::string target = dir_.file("target");
  write_file(target, 5000, kOld);
  // Windows asks for a privilege or developer mode; Wine 8 reports success and creates none.
  if (!::CreateSymbolicLinkA(path_.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !name_exists(path_)) {
    GTEST_SKIP() << "cannot create symbolic links here";
  }
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  EXPECT_TRUE(name_exists(path_));
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 0), 0);
  EXPECT_FALSE(name_exists(path_));
  EXPECT_EQ(read_file(target), std::vector<unsigned char>(5000, kOld));
}

TEST_F(WipeTest, DirectoryIsLeftAlone) {
  ASSERT_TRUE(::CreateDirectoryA(path_.c_str(), nullptr));
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 1), 1);
  EXPECT_EQ(wipe_and_delete(path_.c_str(), 0), 1);
  EXPECT_TRUE(name_exists(path_));
}

// ---- Files that exist but cannot be opened, overwritten or deleted: 1, and the file stays.

enum class After {
  kUntouched,  // not a byte written
  kZeroed,     // overwritten, then not deleted
  kKept,       // still there at its length; the content depends on who runs the test
};

struct Obstacle {
  const char* name;
  int wipe;
  // What stands in the way while the routine runs.
  Held (*prepare)(const std::string& path);
  After after;
};

std::ostream& operator<<(std::ostream& out, const Obstacle& o) {
  return out << o.name;
}

Held make_read_only(const std::string& path) {
  ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
  return Held();
}

// A reader that shares reading only: no writing, no deleting.
Held hold_without_write_sharing(const std::string& path) {
  return hold(path, GENERIC_READ, FILE_SHARE_READ);
}

// An opener that shares reads and writes but not deletion: the file can be overwritten, not
// deleted.
Held hold_without_delete_sharing(const std::string& path) {
  return hold(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// No sharing at all: the file cannot even be read.
Held hold_exclusively(const std::string& path) {
  return hold(path, GENERIC_READ, 0);
}

class WipeObstacleTest : public WipeTest, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(WipeObstacleTest, ReportsAndKeepsTheFile) {
  const Obstacle& o = GetParam();
  write_file(path_, 3000, kOld);
  {
    const Held obstacle = o.prepare(path_);
    EXPECT_EQ(wipe_and_delete(path_.c_str(), o.wipe), 1);
  }
  ::SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
  const std::vector<unsigned char> content = read_file(path_);
  EXPECT_EQ(content.size(), 3000u);
  if (o.after != After::kKept) {
    EXPECT_EQ(content, std::vector<unsigned char>(3000, o.after == After::kUntouched ? kOld : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, WipeObstacleTest,
    ::testing::Values(
        // Windows refuses to open it for writing. Wine run by root maps the attribute to
        // permission bits, which do not stop root, and only the deletion fails.
        Obstacle{"read_only_wipe", 1, make_read_only, After::kKept},
        Obstacle{"read_only_delete", 0, make_read_only, After::kUntouched},
        Obstacle{"held_without_write_sharing", 1, hold_without_write_sharing, After::kUntouched},
        Obstacle{"held_without_delete_sharing", 1, hold_without_delete_sharing, After::kZeroed},
        Obstacle{"held_without_delete_sharing_delete", 0, hold_without_delete_sharing,
                 After::kUntouched},
        Obstacle{"held_exclusively_delete", 0, hold_exclusively, After::kUntouched}),
    support::CaseName());

}  // namespace
