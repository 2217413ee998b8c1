// The routine on real files under Windows (run here under Wine): the same guarantees, under
// the conditions Windows itself has. The other processes that hold files open are stood in
// for by handles of our own: sharing is checked per handle.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wipe.h"

namespace {

namespace fs = std::filesystem;
constexpr unsigned char kOld = 0xA5;

void write_file(const std::string& path, std::size_t size, unsigned char byte) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::vector<char> bytes(size, static_cast<char>(byte));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool name_exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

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

class WipeWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = (fs::temp_directory_path() / ("wipe_stress_test." + std::to_string(random()))).string();
    fs::create_directory(dir_);
  }
  void TearDown() override {
    // Read-only attributes would stop the clean-up.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      ::SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string file(const std::string& name) const { return dir_ + "\\" + name; }

  std::string dir_;
};

class WipeWinLengthTest : public WipeWinTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WipeWinLengthTest, WipesAndDeletes) {
  const std::string path = file("victim");
  write_file(path, GetParam(), kOld);
  EXPECT_EQ(wipe_and_delete(path.c_str(), 1), 0);
  EXPECT_FALSE(name_exists(path));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WipeWinLengthTest,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 1'000'000));

TEST_F(WipeWinTest, MissingFileIsAlreadyGoneAndNothingIsCreated) {
  const std::string path = file("victim");
  for (const int wipe : {0, 1}) {
    EXPECT_EQ(wipe_and_delete(path.c_str(), wipe), 0) << "wipe=" << wipe;
    EXPECT_FALSE(name_exists(path));
  }
  EXPECT_EQ(wipe_and_delete(file("no_such_dir\\victim").c_str(), 1), 0);
}

TEST_F(WipeWinTest, DeleteWithoutWipeWritesNothing) {
  const std::string path = file("victim");
  const std::string other = file("other");
  write_file(path, 5000, kOld);
  ASSERT_TRUE(::CreateHardLinkA(other.c_str(), path.c_str(), nullptr));
  EXPECT_EQ(wipe_and_delete(path.c_str(), 0), 0);
  EXPECT_FALSE(name_exists(path));
  EXPECT_EQ(read_file(other), std::vector<unsigned char>(5000, kOld));
}

TEST_F(WipeWinTest, FileWithAnotherHardLinkIsNotOverwritten) {
  const std::string path = file("victim");
  const std::string other = file("other");
  write_file(path, 5000, kOld);
  ASSERT_TRUE(::CreateHardLinkA(other.c_str(), path.c_str(), nullptr));
  EXPECT_EQ(wipe_and_delete(path.c_str(), 1), 1);
  EXPECT_EQ(read_file(path), std::vector<unsigned char>(5000, kOld));
  EXPECT_EQ(read_file(other), std::vector<unsigned char>(5000, kOld));
}

TEST_F(WipeWinTest, SymbolicLinkIsNeverFollowed) {
  const std::string path = file("victim");
  const std::string target = file("target");
  write_file(target, 5000, kOld);
  // Windows asks for a privilege or developer mode; Wine 8 reports success and creates none.
  if (!::CreateSymbolicLinkA(path.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !name_exists(path)) {
    GTEST_SKIP() << "cannot create symbolic links here";
  }
  EXPECT_EQ(wipe_and_delete(path.c_str(), 1), 1);
  EXPECT_TRUE(name_exists(path));
  EXPECT_EQ(wipe_and_delete(path.c_str(), 0), 0);
  EXPECT_FALSE(name_exists(path));
  EXPECT_EQ(read_file(target), std::vector<unsigned char>(5000, kOld));
}

TEST_F(WipeWinTest, DirectoryIsLeftAlone) {
  const std::string path = file("victim");
  ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr));
  EXPECT_EQ(wipe_and_delete(path.c_str(), 1), 1);
  EXPECT_EQ(wipe_and_delete(path.c_str(), 0), 1);
  EXPECT_TRUE(name_exists(path));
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

class WipeWinObstacleTest : public WipeWinTest, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(WipeWinObstacleTest, ReportsAndKeepsTheFile) {
  const Obstacle& o = GetParam();
  const std::string path = file("victim");
  write_file(path, 3000, kOld);
  {
    const Held obstacle = o.prepare(path);
    EXPECT_EQ(wipe_and_delete(path.c_str(), o.wipe), 1);
  }
  ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  const std::vector<unsigned char> content = read_file(path);
  EXPECT_EQ(content.size(), 3000u);
  if (o.after != After::kKept) {
    EXPECT_EQ(content, std::vector<unsigned char>(3000, o.after == After::kUntouched ? kOld : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, WipeWinObstacleTest,
    ::testing::Values(
        // Windows refuses to open it for writing. Wine run by root maps the attribute to
        // permission bits, which do not stop root, and only the deletion fails.
        Obstacle{"read_only_wipe", 1,
                 [](const std::string& p) {
                   ::SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_READONLY);
                   return Held();
                 },
                 After::kKept},
        Obstacle{"read_only_delete", 0,
                 [](const std::string& p) {
                   ::SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_READONLY);
                   return Held();
                 },
                 After::kUntouched},
        // Held by a reader that shares reading only: no writing, no deleting.
        Obstacle{"held_without_write_sharing", 1,
                 [](const std::string& p) { return hold(p, GENERIC_READ, FILE_SHARE_READ); },
                 After::kUntouched},
        // Held by an opener that shares reads and writes but not deletion: the file can be
        // overwritten, not deleted.
        Obstacle{"held_without_delete_sharing", 1,
                 [](const std::string& p) {
                   return hold(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
                 },
                 After::kZeroed},
        Obstacle{"held_without_delete_sharing_delete", 0,
                 [](const std::string& p) {
                   return hold(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
                 },
                 After::kUntouched},
        // Held without any sharing: cannot even be read.
        Obstacle{"held_exclusively_delete", 0,
                 [](const std::string& p) { return hold(p, GENERIC_READ, 0); }, After::kUntouched}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- file_length

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class FileLengthWinTest : public WipeWinTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(FileLengthWinTest, MeasuresAndRewinds) {
  const std::string path = file("victim");
  write_file(path, 0, 0);
  fs::resize_file(path, static_cast<std::uintmax_t>(GetParam()));
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fseek(f.get(), 7, SEEK_SET), 0);
  EXPECT_EQ(file_length(f.get()), GetParam());
  EXPECT_EQ(_ftelli64(f.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FileLengthWinTest,
                         ::testing::Values(0, 1, 1'000'000, std::int64_t{5} << 30));

}  // namespace
